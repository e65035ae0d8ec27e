// ZevReportView.h - the read-only report box: a bordered frame with a
// vertical scroll bar around a view that shows Windows-1252 text in the
// desktop's monospace font, wrapped at the box's width.
//
// The view keeps its own copy of the text and draws only the rows in
// sight, so a report of tens of megabytes costs a line index and the rows on
// screen, not a laid-out document. The index is built in pieces from idle
// callbacks: the window is up and the message loop runs while it grows.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>

// The box (the widget to place); its view is the accessible "text" object.
GtkWidget *ZevReportViewNew(const char *name);
// Shows a copy of `length` bytes of Windows-1252 text (taken at once; the
// caller's block may go away afterwards).
void ZevReportViewSetText(GtkWidget *box, const char *text, uint32_t length);

// Windows-1252 bytes as UTF-8 for GTK, through UTF-16 like the platform's
// ANSI controls; the five bytes the code page leaves undefined become the C1
// codes of the same value. The caller frees the result with KMemFree.
char *ZevCp1252ToUtf8(const char *text, uint32_t length);
