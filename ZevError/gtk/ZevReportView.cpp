// ZevReportView.cpp - the report box: a view that draws only the rows in
// sight from a line index over its own copy of the text.
//
// A crash report is columns of registers, addresses and bytes, so the view
// uses the desktop's monospace font and wraps each line at a whole number of
// character cells (ZevReportLines.h): the rows a line takes follow from its
// cell count alone, without laying out any text, and a change of width
// recounts rows in a pass over the index, not over the text.
//
// Scrolling counts rows, never pixels, so no coordinate grows with the
// report (a laid-out document of 50 MB is taller than the drawing library's
// coordinates reach, and it draws black). The accessible object offers the
// text with one character per byte, as the platform's edit control does.
// Text is selected with the mouse (or all of it with Ctrl+A) and copied with
// Ctrl+C, as from a read-only edit.
#include "ZevReportView.h"

#include "ZevReportLines.h"

#include "KMem.h"
#include "KStr.h"

#include <gtk/gtk-a11y.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kZevIndexPiece = 2u << 20;  // bytes indexed per idle call: a few milliseconds
constexpr int kZevMargin = 2;                  // pixels between the frame and the text
// Rows for one wheel notch, and the factor for the fractional deltas of smooth scrolling.
constexpr double kZevWheelRows = 3.0;

// The state of one view, hung on the drawing area as object data and freed by FreeReport with it.
// Font, cell width and row height stay unset until MeasureFont runs; a row height of 0 means they
// must be measured before rows can be drawn or hit.
struct ZevReport {
  ZevReportLines lines;
  bool sized = false;  // the columns follow the view's width
  // Id of the idle call that is still indexing, 0 when none is pending.
  guint indexSource = 0;
  GtkAdjustment *adjustment = nullptr;
  PangoFontDescription *font = nullptr;
  int cellWidth = 0;  // Pango units
  int rowHeight = 0;  // pixels
  // Part of a row left over from smooth scrolling, kept for the next event.
  double wheelRows = 0;
  // The selection: the bytes between the anchor (where the button went
  // down) and the cursor (where it is now), in either order.
  uint32_t anchor = 0, cursor = 0;
  bool selecting = false;
};

}  // namespace

// Returns a NUL-terminated string that the caller must release with KMemFree, not g_free.
char *ZevCp1252ToUtf8(const char *text, uint32_t length) {
  uint16_t *wide = static_cast<uint16_t *>(KMemAlloc((length + 1) * sizeof(uint16_t), __FILE__, __LINE__, 0));
  KStrCp1252ToUtf16(wide, text, length);
  wide[length] = 0;
  // A unit the conversion left at 0xFFFF takes the value of its byte, so a byte 0x81 marked that
  // way becomes U+0081. The cast to unsigned keeps a signed char from turning it into 0xFF81.
  for (uint32_t i = 0; i < length; ++i)
    if (wide[i] == 0xFFFF) wide[i] = static_cast<unsigned char>(text[i]);
  // One UTF-16 unit needs at most three UTF-8 bytes, as the euro sign does, plus one byte for the
  // NUL: 10 bytes of text reserve 31.
  uint32_t size = length * 3 + 1;
  char *utf8 = static_cast<char *>(KMemAlloc(size, __FILE__, __LINE__, 0));
  uint32_t written = 0, consumed = 0;
  KStrUtf16ToUtf8(utf8, size, wide, KSTR_UNBOUNDED, &written, &consumed);
  utf8[size - 1] = '\0';
  KMemFree(wide, __FILE__, __LINE__, 0);
  return utf8;
}

// --- the widget -------------------------------------------------------------------

static GType ZevReportAreaGetType();
static GType ZevReportAccessibleGetType();

// Null until ZevReportViewNew has attached the report. GTK can call the widget's handlers before
// that, so most of them test for it.
static ZevReport *ReportOf(GtkWidget *area) {
  return static_cast<ZevReport *>(g_object_get_data(G_OBJECT(area), "zev-report"));
}

static void FreeReport(gpointer data) {
  ZevReport *report = static_cast<ZevReport *>(data);
  // The idle call holds a bare pointer to the area, so it must not outlive the report.
  if (report->indexSource) g_source_remove(report->indexSource);
  if (report->font) pango_font_description_free(report->font);
  if (report->adjustment) g_object_unref(report->adjustment);
  delete report;
}

// The desktop's monospace font when the desktop names one, otherwise the
// toolkit's font in the family the font configuration calls "Monospace".
static PangoFontDescription *MonospaceFont(GtkWidget *widget) {
  PangoFontDescription *font = nullptr;
  GSettingsSchemaSource *source = g_settings_schema_source_get_default();
  GSettingsSchema *schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
  // Schema and key are looked up first because GSettings ends the program when asked for one that
  // is not installed.
  if (schema && g_settings_schema_has_key(schema, "monospace-font-name")) {
    GSettings *settings = g_settings_new("org.gnome.desktop.interface");
    gchar *name = g_settings_get_string(settings, "monospace-font-name");
    if (name && *name) font = pango_font_description_from_string(name);
    g_free(name);
    g_object_unref(settings);
  }
  if (schema) g_settings_schema_unref(schema);
  if (!font) {
    GtkStyleContext *style = gtk_widget_get_style_context(widget);
    // The style context hands out a copy, so changing the family here leaves the toolkit's font as
    // it was. The caller owns the result on either path.
    gtk_style_context_get(style, gtk_style_context_get_state(style), GTK_STYLE_PROPERTY_FONT, &font, nullptr);
    if (!font) font = pango_font_description_new();
    pango_font_description_set_family(font, "Monospace");
  }
  return font;
}

// Whole rows only: a height of 205 with rows of 20 gives 10, and the half row below them is not
// counted. At least 1, so page sizes never reach 0.
static int VisibleRows(const ZevReport &report, GtkWidget *area) {
  int height = gtk_widget_get_allocated_height(area);
  return report.rowHeight > 0 ? std::max(1, height / report.rowHeight) : 1;
}

static void UpdateScrollRange(ZevReport &report, GtkWidget *area, double value) {
  double visible = VisibleRows(report, area);
  // The upper end is never below one page, which keeps the clamp's bounds in order. 1000 rows with
  // 40 in sight allow values from 0 to 960; 10 rows give an upper end of 40 and leave only 0.
  double upper = std::max<double>(static_cast<double>(report.lines.Rows()), visible);
  value = std::clamp(value, 0.0, upper - visible);
  gtk_adjustment_configure(report.adjustment, value, 0, upper, 1, std::max(1.0, visible - 1), visible);
}

static void MeasureFont(ZevReport &report, GtkWidget *area) {
  if (!report.font) report.font = MonospaceFont(area);
  // Ten characters are measured in Pango units and divided, so a fraction of a pixel in the cell
  // width is kept and does not add up to an error across a long row. Both results are at least 1
  // because they are divisors elsewhere.
  PangoLayout *layout = gtk_widget_create_pango_layout(area, "MMMMMMMMMM");
  pango_layout_set_font_description(layout, report.font);
  int width = 0, height = 0;
  pango_layout_get_size(layout, &width, nullptr);
  pango_layout_get_pixel_size(layout, nullptr, &height);
  g_object_unref(layout);
  report.cellWidth = std::max(1, width / 10);
  report.rowHeight = std::max(1, height);
}

// A new width may change the columns: every line's rows are recounted and
// the line at the top stays at the top.
static void FitToWidth(ZevReport &report, GtkWidget *area) {
  if (report.rowHeight == 0) MeasureFont(report, area);
  int width = gtk_widget_get_allocated_width(area) - 2 * kZevMargin;
  // Both sides are in Pango units: 800 usable pixels times 1024, over a cell of 8192, give 100
  // columns. A view narrower than its margins still gets one column.
  uint32_t columns = static_cast<uint32_t>(std::max(1, width * PANGO_SCALE / report.cellWidth));
  double value = gtk_adjustment_get_value(report.adjustment);
  if (!report.sized || columns != report.lines.Columns()) {
    uint32_t topLine = report.lines.LineOfRow(static_cast<uint64_t>(value));
    report.lines.SetColumns(columns);
    report.sized = true;
    value = report.lines.Lines() ? static_cast<double>(report.lines.FirstRowOf(topLine)) : 0;
  }
  UpdateScrollRange(report, area, value);
}

// Indexes one piece per call and lets the main loop handle events in between, so the scroll range
// grows while the report can already be read.
static gboolean OnIndexIdle(gpointer data) {
  GtkWidget *area = static_cast<GtkWidget *>(data);
  ZevReport &report = *ReportOf(area);
  double rowsBefore = static_cast<double>(report.lines.Rows());
  bool loaded = report.lines.IndexSome(kZevIndexPiece);
  UpdateScrollRange(report, area, gtk_adjustment_get_value(report.adjustment));
  double top = gtk_adjustment_get_value(report.adjustment);
  // Rows added below the view need no redraw. With 40 rows in sight from the top, the first piece
  // (0 < 41) draws and later ones, once 41 rows exist, do not; the extra 1 covers the row cut off
  // at the bottom edge.
  if (rowsBefore < top + VisibleRows(report, area) + 1) gtk_widget_queue_draw(area);
  if (!loaded) return G_SOURCE_CONTINUE;
  // GLib drops the source on return, so the id must be forgotten, or SetText and FreeReport would
  // try to remove a source that is gone.
  report.indexSource = 0;
  return G_SOURCE_REMOVE;
}

// The selected characters of a row (those whose byte lies in [from, to))
// drawn as selected text.
static void MarkSelection(PangoLayout *layout, const std::string &row, const std::vector<uint32_t> &offsets,
                          uint32_t cells, uint32_t from, uint32_t to) {
  // Pango wants byte positions in the UTF-8 row while the offsets count per cell, so the loop
  // walks both. In "a€b" with only the euro sign selected, first is 1 and last is 4, just past its
  // three bytes.
  guint first = 0, last = 0;
  bool any = false;
  uint32_t cell = 0;
  for (size_t byte = 0; byte < row.size() && cell < cells; ++byte) {
    if ((static_cast<unsigned char>(row[byte]) & 0xC0) == 0x80) continue;  // inside a character
    if (offsets[cell] >= from && offsets[cell] < to) {
      if (!any) first = static_cast<guint>(byte);
      any = true;
      last = static_cast<guint>(byte) + 1;
      while (last < row.size() && (static_cast<unsigned char>(row[last]) & 0xC0) == 0x80) ++last;
    }
    ++cell;
  }
  if (!any) return;
  PangoAttrList *attributes = pango_attr_list_new();
  PangoAttribute *background = pango_attr_background_new(0x3500, 0x8400, 0xe400);
  PangoAttribute *foreground = pango_attr_foreground_new(0xffff, 0xffff, 0xffff);
  background->start_index = foreground->start_index = first;
  background->end_index = foreground->end_index = last;
  // The list takes ownership of both attributes, and the layout keeps its own reference to the
  // list, so only the list is released here.
  pango_attr_list_insert(attributes, background);
  pango_attr_list_insert(attributes, foreground);
  pango_layout_set_attributes(layout, attributes);
  pango_attr_list_unref(attributes);
}

// Cost depends on the rows in sight, not on the report's length: each is fetched by number and
// drawn through the one layout.
static gboolean AreaDraw(GtkWidget *area, cairo_t *cr) {
  ZevReport *report = ReportOf(area);
  GtkStyleContext *style = gtk_widget_get_style_context(area);
  int width = gtk_widget_get_allocated_width(area), height = gtk_widget_get_allocated_height(area);
  gtk_render_background(style, cr, 0, 0, width, height);
  if (!report || report->lines.Rows() == 0 || report->rowHeight == 0) return FALSE;
  GdkRGBA colour;
  gtk_style_context_get_color(style, gtk_style_context_get_state(style), &colour);
  gdk_cairo_set_source_rgba(cr, &colour);
  PangoLayout *layout = gtk_widget_create_pango_layout(area, nullptr);
  pango_layout_set_font_description(layout, report->font);
  // A dragged scrollbar can leave a fraction in the value; cutting it off puts a full row at the
  // top edge, and OffsetAt arrives at the same row.
  uint64_t top = static_cast<uint64_t>(gtk_adjustment_get_value(report->adjustment));
  uint32_t from = std::min(report->anchor, report->cursor), to = std::max(report->anchor, report->cursor);
  std::string row;
  std::vector<uint32_t> offsets;
  // Counts by pixels, not by VisibleRows, so the row cut off at the bottom is drawn too: a height
  // of 205 with rows of 20 draws 11.
  for (int i = 0; i * report->rowHeight < height && top + static_cast<uint64_t>(i) < report->lines.Rows(); ++i) {
    uint32_t cells = report->lines.RowText(top + static_cast<uint64_t>(i), row, &offsets);
    pango_layout_set_text(layout, row.data(), static_cast<int>(row.size()));
    // The marks of the row before must go, since their byte positions belong to another text.
    pango_layout_set_attributes(layout, nullptr);
    if (from < to) MarkSelection(layout, row, offsets, cells, from, to);
    cairo_move_to(cr, kZevMargin, i * report->rowHeight);
    pango_cairo_show_layout(cr, layout);
  }
  g_object_unref(layout);
  return FALSE;
}

static GtkWidgetClass *g_areaParentClass;

static void AreaSizeAllocate(GtkWidget *area, GtkAllocation *allocation) {
  // The parent stores the allocation first; FitToWidth reads the width back from the widget.
  g_areaParentClass->size_allocate(area, allocation);
  if (ZevReport *report = ReportOf(area)) FitToWidth(*report, area);
}

static void AreaStyleUpdated(GtkWidget *area) {
  g_areaParentClass->style_updated(area);
  ZevReport *report = ReportOf(area);
  if (!report) return;
  // Clearing both makes the next FitToWidth measure again and recount the rows even if the number
  // of columns comes out the same. Before the widget is realized, that is left to its first size
  // allocation.
  report->rowHeight = 0;
  report->sized = false;
  if (gtk_widget_get_realized(area)) FitToWidth(*report, area);
}

// Moves by rows and stops at either end, so callers may pass more than the report holds. The
// adjustment's value-changed signal then brings the redraw through OnScrolled.
static void ScrollBy(GtkWidget *area, double rows) {
  ZevReport *report = ReportOf(area);
  if (!report) return;
  GtkAdjustment *adjustment = report->adjustment;
  double upper = gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment);
  gtk_adjustment_set_value(adjustment, std::clamp(gtk_adjustment_get_value(adjustment) + rows, 0.0, upper));
}

static gboolean AreaScroll(GtkWidget *area, GdkEventScroll *event) {
  ZevReport *report = ReportOf(area);
  if (!report) return FALSE;
  double rows = 0;
  switch (event->direction) {
  case GDK_SCROLL_UP: rows = -kZevWheelRows; break;
  case GDK_SCROLL_DOWN: rows = kZevWheelRows; break;
  case GDK_SCROLL_SMOOTH:
    // Small deltas add up until they make a whole row: two of 0.2 give 0.6 and then 1.2, which
    // scrolls one row and keeps 0.2. The cast cuts towards zero, so this works the same upwards.
    report->wheelRows += event->delta_y * kZevWheelRows;
    rows = static_cast<int>(report->wheelRows);
    report->wheelRows -= rows;
    break;
  default: return FALSE;
  }
  ScrollBy(area, rows);
  return TRUE;
}

// Copies from the report's bytes, not from the drawn rows, so wrapping adds no line breaks. An
// empty selection leaves the clipboard as it was.
static void CopySelection(ZevReport &report) {
  uint32_t from = std::min(report.anchor, report.cursor), to = std::max(report.anchor, report.cursor);
  if (from >= to) return;
  char *utf8 = ZevCp1252ToUtf8(report.lines.Text() + from, to - from);
  // The clipboard makes its own copy, so the buffer can be released right after.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), utf8, -1);
  KMemFree(utf8, __FILE__, __LINE__, 0);
}

static gboolean AreaKeyPress(GtkWidget *area, GdkEventKey *event) {
  ZevReport *report = ReportOf(area);
  if (!report) return FALSE;
  if (event->state & GDK_CONTROL_MASK) {
    // Lower case, so Shift or Caps Lock makes no difference. Other keys held with Ctrl go on to
    // the switch below, where Ctrl+Home acts like Home.
    switch (gdk_keyval_to_lower(event->keyval)) {
    case GDK_KEY_a:
      report->anchor = 0;
      report->cursor = report->lines.Length();
      gtk_widget_queue_draw(area);
      return TRUE;
    case GDK_KEY_c: case GDK_KEY_Insert: CopySelection(*report); return TRUE;
    default: break;
    }
  }
  // One row less than a page, so the last row read stays in sight: 40 visible rows move by 39.
  double page = std::max(1, VisibleRows(*report, area) - 1);
  switch (event->keyval) {
  case GDK_KEY_Up: case GDK_KEY_KP_Up: ScrollBy(area, -1); return TRUE;
  case GDK_KEY_Down: case GDK_KEY_KP_Down: ScrollBy(area, 1); return TRUE;
  case GDK_KEY_Page_Up: case GDK_KEY_KP_Page_Up: ScrollBy(area, -page); return TRUE;
  case GDK_KEY_Page_Down: case GDK_KEY_KP_Page_Down: ScrollBy(area, page); return TRUE;
  // Far beyond any row count; ScrollBy cuts it to the first or last position.
  case GDK_KEY_Home: case GDK_KEY_KP_Home: ScrollBy(area, -1e12); return TRUE;
  case GDK_KEY_End: case GDK_KEY_KP_End: ScrollBy(area, 1e12); return TRUE;
  default: return FALSE;
  }
}

// The byte a point of the view stands for: the character under it (its
// left half; the right half stands for the next one), or the end of the
// row's text to the right of its last character.
static uint32_t OffsetAt(const ZevReport &report, double x, double y) {
  if (report.rowHeight == 0 || report.lines.Rows() == 0) return 0;
  double top = gtk_adjustment_get_value(report.adjustment);
  double last = static_cast<double>(report.lines.Rows() - 1);
  // Points above or below the text fall on the nearest existing row, which a drag outside the view
  // relies on.
  double row = std::clamp(top + std::floor(y / report.rowHeight), 0.0, last);
  std::string text;
  std::vector<uint32_t> offsets;
  uint32_t cells = report.lines.RowText(static_cast<uint64_t>(row), text, &offsets);
  // Adding half a cell before rounding down finds the nearest gap between characters. With cells 8
  // pixels wide, x = 13 gives 1.875 and so cell 1, while x = 15 gives 2.125 and so cell 2.
  double cell = std::floor((x - kZevMargin) * PANGO_SCALE / report.cellWidth + 0.5);
  // The index may equal the number of cells: RowText has to supply one more offset, for the end of
  // the row.
  return offsets[static_cast<size_t>(std::clamp(cell, 0.0, static_cast<double>(cells)))];
}

static gboolean AreaButtonPress(GtkWidget *area, GdkEventButton *event) {
  // Any button takes the focus, since the copy and scroll keys reach only the focused widget.
  gtk_widget_grab_focus(area);
  ZevReport *report = ReportOf(area);
  if (!report || event->button != GDK_BUTTON_PRIMARY || event->type != GDK_BUTTON_PRESS) return FALSE;
  // Both ends on the same byte make an empty selection, so a plain click clears the old one. The
  // extra events GDK sends for double and triple clicks were turned away above.
  report->anchor = report->cursor = OffsetAt(*report, event->x, event->y);
  report->selecting = true;
  gtk_widget_queue_draw(area);
  return TRUE;
}

static gboolean AreaMotion(GtkWidget *area, GdkEventMotion *event) {
  ZevReport *report = ReportOf(area);
  if (!report || !report->selecting) return FALSE;
  // Dragging past the top or the bottom scrolls a row at a time.
  if (event->y < 0) ScrollBy(area, -1);
  else if (event->y > gtk_widget_get_allocated_height(area)) ScrollBy(area, 1);
  // Read after scrolling, so the selection reaches into the row that has just come into view.
  report->cursor = OffsetAt(*report, event->x, event->y);
  gtk_widget_queue_draw(area);
  return TRUE;
}

static gboolean AreaButtonRelease(GtkWidget *area, GdkEventButton *event) {
  ZevReport *report = ReportOf(area);
  if (!report || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  // Only the drag ends; anchor and cursor stay, so the selection remains for Ctrl+C.
  report->selecting = false;
  return TRUE;
}

static void AreaClassInit(gpointer klass, gpointer) {
  // Must be set before any instance exists, because the size and style handlers call through it.
  g_areaParentClass = GTK_WIDGET_CLASS(g_type_class_peek_parent(klass));
  GtkWidgetClass *widgetClass = GTK_WIDGET_CLASS(klass);
  widgetClass->draw = AreaDraw;
  widgetClass->size_allocate = AreaSizeAllocate;
  widgetClass->style_updated = AreaStyleUpdated;
  widgetClass->scroll_event = AreaScroll;
  widgetClass->key_press_event = AreaKeyPress;
  widgetClass->button_press_event = AreaButtonPress;
  widgetClass->button_release_event = AreaButtonRelease;
  widgetClass->motion_notify_event = AreaMotion;
  // The accessible type has to derive from the parent widget's accessible type, which
  // ZevReportAccessible does through GtkWidgetAccessible.
  gtk_widget_class_set_accessible_type(widgetClass, ZevReportAccessibleGetType());
  gtk_widget_class_set_accessible_role(widgetClass, ATK_ROLE_TEXT);
}

static void AreaInstanceInit(GTypeInstance *instance, gpointer) {
  GtkWidget *area = GTK_WIDGET(instance);
  gtk_widget_set_can_focus(area, TRUE);
  // A drawing area receives no input events it has not asked for. Motion is asked for only while
  // the primary button is down, which is all a drag needs.
  gtk_widget_add_events(area, GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_BUTTON_PRESS_MASK |
                                  GDK_BUTTON_RELEASE_MASK | GDK_BUTTON1_MOTION_MASK | GDK_KEY_PRESS_MASK);
  gtk_style_context_add_class(gtk_widget_get_style_context(area), GTK_STYLE_CLASS_VIEW);
}

// The sizes are those of GtkDrawingArea itself: the type adds no fields, as its state is in the
// attached ZevReport.
static GType ZevReportAreaGetType() {
  static GType type;
  if (type == 0) {
    GTypeInfo info = {};
    info.class_size = sizeof(GtkDrawingAreaClass);
    info.class_init = AreaClassInit;
    info.instance_size = sizeof(GtkDrawingArea);
    info.instance_init = AreaInstanceInit;
    type = g_type_register_static(GTK_TYPE_DRAWING_AREA, "ZevReportArea", &info, static_cast<GTypeFlags>(0));
  }
  return type;
}

// --- the accessible text ---------------------------------------------------------------

static ZevReport *ReportOfAccessible(AtkText *text) {
  GtkWidget *area = gtk_accessible_get_widget(GTK_ACCESSIBLE(text));
  return area ? ReportOf(area) : nullptr;
}

// A negative end means the end of the text, as ATK has it. For 100 bytes, (10, -1) becomes (10,
// 100), and a start behind the end, as in (50, 20), becomes the empty range (20, 20).
static void ClampRange(const ZevReport &report, gint *start, gint *end) {
  gint length = static_cast<gint>(report.lines.Length());
  if (*end < 0 || *end > length) *end = length;
  *start = std::clamp(*start, 0, *end);
}

static gchar *AccessibleGetText(AtkText *text, gint start, gint end) {
  ZevReport *report = ReportOfAccessible(text);
  if (!report) return g_strdup("");
  ClampRange(*report, &start, &end);
  char *utf8 = ZevCp1252ToUtf8(report->lines.Text() + start, static_cast<uint32_t>(end - start));
  // ATK's callers release the text with g_free, so it is copied out of the KMem buffer.
  gchar *result = g_strdup(utf8);
  KMemFree(utf8, __FILE__, __LINE__, 0);
  return result;
}

static gint AccessibleCharacterCount(AtkText *text) {
  ZevReport *report = ReportOfAccessible(text);
  return report ? static_cast<gint>(report->lines.Length()) : 0;
}

static gunichar AccessibleCharacterAt(AtkText *text, gint offset) {
  ZevReport *report = ReportOfAccessible(text);
  if (!report || offset < 0 || static_cast<uint32_t>(offset) >= report->lines.Length()) return 0;
  char single[2] = {report->lines.Text()[offset], 0};
  uint16_t unit[2] = {0, 0};
  KStrCp1252ToUtf16(unit, single, 1);
  // The same fallback as in ZevCp1252ToUtf8, so a single character agrees with the text around it.
  return unit[0] == 0xFFFF ? static_cast<unsigned char>(single[0]) : unit[0];
}

static gint AccessibleCaretOffset(AtkText *) { return 0; }

// The font the text is drawn in, as the font configuration resolved it.
static AtkAttributeSet *AccessibleAttributes(AtkText *text) {
  GtkWidget *area = gtk_accessible_get_widget(GTK_ACCESSIBLE(text));
  ZevReport *report = area ? ReportOf(area) : nullptr;
  if (!report) return nullptr;
  // A tool may ask before the view has had its first size, when no font has been chosen yet.
  if (!report->font) MeasureFont(*report, area);
  PangoContext *context = gtk_widget_get_pango_context(area);
  // The description may name only an alias such as "Monospace"; loading it yields the font really
  // used. If none loads, a copy of the description stands in, so there is always one to free
  // below.
  PangoFont *font = pango_context_load_font(context, report->font);
  PangoFontDescription *used = font ? pango_font_describe(font) : pango_font_description_copy(report->font);
  AtkAttributeSet *set = nullptr;
  // The caller frees the set with GLib, so the attribute and both strings are allocated there.
  AtkAttribute *family = static_cast<AtkAttribute *>(g_malloc(sizeof(AtkAttribute)));
  family->name = g_strdup(atk_text_attribute_get_name(ATK_TEXT_ATTR_FAMILY_NAME));
  family->value = g_strdup(pango_font_description_get_family(used) ? pango_font_description_get_family(used) : "");
  set = g_slist_prepend(set, family);
  pango_font_description_free(used);
  if (font) g_object_unref(font);
  return set;
}

// The whole text is drawn in one font, so it is reported as a single run whatever offset is asked
// for.
static AtkAttributeSet *AccessibleRunAttributes(AtkText *text, gint, gint *start, gint *end) {
  ZevReport *report = ReportOfAccessible(text);
  *start = 0;
  *end = report ? static_cast<gint>(report->lines.Length()) : 0;
  return AccessibleAttributes(text);
}

static void AccessibleTextInit(gpointer iface, gpointer) {
  AtkTextIface *text = static_cast<AtkTextIface *>(iface);
  text->get_text = AccessibleGetText;
  text->get_character_count = AccessibleCharacterCount;
  text->get_character_at_offset = AccessibleCharacterAt;
  text->get_caret_offset = AccessibleCaretOffset;
  text->get_default_attributes = AccessibleAttributes;
  text->get_run_attributes = AccessibleRunAttributes;
}

static GType ZevReportAccessibleGetType() {
  static GType type;
  if (type == 0) {
    GTypeQuery parent;
    // The sizes are asked of the type system at run time, since this type adds nothing to its
    // parent's structures.
    g_type_query(GTK_TYPE_WIDGET_ACCESSIBLE, &parent);
    GTypeInfo info = {};
    info.class_size = static_cast<guint16>(parent.class_size);
    info.instance_size = static_cast<guint16>(parent.instance_size);
    type = g_type_register_static(GTK_TYPE_WIDGET_ACCESSIBLE, "ZevReportAccessible", &info,
                                  static_cast<GTypeFlags>(0));
    GInterfaceInfo textInfo = {AccessibleTextInit, nullptr, nullptr};
    g_type_add_interface_static(type, ATK_TYPE_TEXT, &textInfo);
  }
  return type;
}

// --- the box --------------------------------------------------------------------------

static void OnScrolled(GtkAdjustment *, gpointer area) { gtk_widget_queue_draw(GTK_WIDGET(area)); }

GtkWidget *ZevReportViewNew(const char *name) {
  GtkWidget *frame = gtk_frame_new(nullptr);
  gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_IN);
  gtk_widget_set_name(frame, name);
  GtkWidget *row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  GtkWidget *area = GTK_WIDGET(g_object_new(ZevReportAreaGetType(), nullptr));
  gtk_widget_set_hexpand(area, TRUE);
  gtk_widget_set_vexpand(area, TRUE);
  ZevReport *report = new ZevReport;
  // The report keeps a reference of its own, given up in FreeReport, beside the one the scrollbar
  // takes. The adjustment has to exist before the report is attached, because FitToWidth uses it
  // without a test.
  report->adjustment = GTK_ADJUSTMENT(g_object_ref_sink(gtk_adjustment_new(0, 0, 1, 1, 1, 1)));
  g_object_set_data_full(G_OBJECT(area), "zev-report", report, FreeReport);
  g_signal_connect(report->adjustment, "value-changed", G_CALLBACK(OnScrolled), area);
  GtkWidget *scrollbar = gtk_scrollbar_new(GTK_ORIENTATION_VERTICAL, report->adjustment);
  gtk_box_pack_start(GTK_BOX(row), area, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(row), scrollbar, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(frame), row);
  // A plain pointer without a reference: the frame holds the area through the row, and AreaOf
  // finds it here.
  g_object_set_data(G_OBJECT(frame), "zev-report-area", area);
  return frame;
}

static GtkWidget *AreaOf(GtkWidget *box) {
  return static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(box), "zev-report-area"));
}

void ZevReportViewSetText(GtkWidget *box, const char *text, uint32_t length) {
  GtkWidget *area = AreaOf(box);
  ZevReport *report = area ? ReportOf(area) : nullptr;
  if (!report) return;
  // An index run still going for the previous text must stop first; otherwise two idle calls would
  // work on the same lines and only the newer id would be known.
  if (report->indexSource) g_source_remove(report->indexSource);
  report->lines.Reset(text, length);
  report->indexSource = g_idle_add(OnIndexIdle, area);
  gtk_adjustment_set_value(report->adjustment, 0);
  // Setting the value sends no signal when it is 0 already, so the redraw is asked for directly.
  gtk_widget_queue_draw(area);
}
