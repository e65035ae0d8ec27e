// ZevClientArea.h - a GTK container that places each child at a rectangle
// of its own, like child windows in a client area: no child pushes the
// window's size, and a size change is reported before the children are
// placed so the owner can lay them out again.
#pragma once

#include <gtk/gtk.h>

// Called with the client area's new width and height whenever its size
// changes (the owner's size handler).
typedef void (*ZEV_CLIENT_SIZE_HANDLER)(GtkWidget *area, int width, int height);

GtkWidget *ZevClientAreaNew(ZEV_CLIENT_SIZE_HANDLER onSize);
// Adds a child at the rectangle, in client coordinates.
void ZevClientAreaPut(GtkWidget *area, GtkWidget *child, int x, int y, int width, int height);
// Moves a child (MoveWindow without repaint); a rectangle without area hides it.
void ZevClientAreaMove(GtkWidget *area, GtkWidget *child, int x, int y, int width, int height);
