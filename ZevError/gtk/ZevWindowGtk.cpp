// ZevWindowGtk.cpp - the report window on GTK 3: the main window with its
// seven controls, the layout rule, the commands, the About box and the
// message loop whose idle step drives the sender.
//
// The controls follow the application's resources and the Windows layout in
// pixels (the client area's origin is 0,0). Texts that come from the report
// are Windows-1252 bytes and go through the library's converters on their
// way into GTK's UTF-8; the data itself is never touched. The report box is
// a view of its own (ZevReportView.h), in the desktop's monospace font, that
// copes with reports of tens of megabytes; the description box is the
// toolkit's text view in the normal font.
#include "ZevClientArea.h"
#include "ZevReportView.h"

#include "ZevError.h"
#include "ZevMessageLoop.h"
#include "ZevWindow.h"

#include "KMem.h"
#include "KPlatBase.h"
#include "KStr.h"

#include <gtk/gtk.h>

namespace {

// The window state kept for the life of the window.
struct ZevWindowState {
  GtkWidget *main;
  GtkWidget *client;
  GtkWidget *reportBox;       // the framed report view that is laid out
  GtkWidget *descriptionBox;  // likewise
  GtkWidget *descriptionView;
  GtkWidget *sendButton;
  GtkWidget *cancelButton;
  GtkWidget *statusLine;
  GtkCssProvider *style;
  bool quitPosted;
  uint32_t acceleratorTable;
};

ZevWindowState g_window;

constexpr int kZevResourceTextSize = 1204;
constexpr int kZevWindowWidth = 640;
constexpr int kZevWindowHeight = 400;

// The window class's brush, the system's scroll-bar colour (200, 200, 200),
// under what no control covers (the labels draw no background of their own:
// the toolkit's font is taller than the platform's, and the describe label
// must not paint over the intro's second line); the status line's white on
// pure blue, the button padding that lets a 20-pixel button show its text,
// and the system font of the describe label.
constexpr char kZevStyle[] =
    "#zev-main { background-color: #c8c8c8; }\n"
    "#zev-status { color: #ffffff; background-color: #0000ff; }\n"
    "#zev-client button { padding: 0px 6px; min-height: 0px; min-width: 0px; }\n"
    "#zev-describe { font-weight: bold; }\n";

}  // namespace

// --- text conversion -------------------------------------------------------------

// Windows-1252 bytes as UTF-8 for GTK. The caller frees the result with KMemFree.
static char *Cp1252ToUtf8(const char *text) { return ZevCp1252ToUtf8(text, KStrLen(text)); }

static void LoadText(uint32_t id, char *buffer) {
  buffer[0] = '\0';
  KPlatLoadString(id, buffer, kZevResourceTextSize);
}

// --- icons --------------------------------------------------------------------------

static GList *IconImages(uint32_t id) {
  uint32_t count = 0;
  const ZEV_ICON_IMAGE *images = ZevLoadIcon(id, &count);
  GList *list = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    GdkPixbuf *pixbuf = gdk_pixbuf_new_from_xpm_data(const_cast<const char **>(images[i].xpm));
    if (pixbuf) list = g_list_append(list, pixbuf);
  }
  return list;
}

static GdkPixbuf *IconImage(uint32_t id, int size) {
  uint32_t count = 0;
  const ZEV_ICON_IMAGE *images = ZevLoadIcon(id, &count);
  for (uint32_t i = 0; i < count; ++i)
    if (images[i].size == size) return gdk_pixbuf_new_from_xpm_data(const_cast<const char **>(images[i].xpm));
  return nullptr;
}

// --- the About box ---------------------------------------------------------------

namespace {
struct ZevDialogRun {
  GtkWidget *dialog;
  int result;
  bool ended;
};

// Dialog units from the font's average character, as the platform measures
// them: a horizontal unit is a quarter of the average width, a vertical one
// an eighth of the height.
struct ZevDialogUnits {
  double x, y;
};
}  // namespace

static ZevDialogUnits MeasureDialogUnits(GtkWidget *widget) {
  PangoLayout *layout =
      gtk_widget_create_pango_layout(widget, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  g_object_unref(layout);
  ZevDialogUnits units = {width / 52.0 / 4.0, height / 8.0};
  if (units.x <= 0) units.x = 1.5;
  if (units.y <= 0) units.y = 2.0;
  return units;
}

static void EndDialog(ZevDialogRun *run, int result) {
  if (run->ended) return;
  run->ended = true;
  run->result = result;
  gtk_main_quit();
}

static void OnDialogOk(GtkButton *, gpointer data) { EndDialog(static_cast<ZevDialogRun *>(data), ZEV_IDOK); }

static gboolean OnDialogDelete(GtkWidget *, GdkEvent *, gpointer data) {
  EndDialog(static_cast<ZevDialogRun *>(data), ZEV_IDCANCEL);
  return TRUE;
}

static gboolean OnDialogKey(GtkWidget *, GdkEventKey *event, gpointer data) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  EndDialog(static_cast<ZevDialogRun *>(data), ZEV_IDCANCEL);
  return TRUE;
}

static GtkWidget *DialogControl(const ZEV_DLG_CONTROL &control, ZevDialogRun *run, int width, int height) {
  GtkWidget *widget = nullptr;
  switch (control.kind) {
  case ZEV_DLG_ICON: {
    GdkPixbuf *pixbuf = IconImage(control.iconId, 32);
    widget = pixbuf ? gtk_image_new_from_pixbuf(pixbuf) : gtk_image_new();
    if (pixbuf) g_object_unref(pixbuf);
    break;
  }
  case ZEV_DLG_TEXT:
    widget = gtk_label_new(control.text);
    gtk_label_set_xalign(GTK_LABEL(widget), 0.0f);
    gtk_widget_set_size_request(widget, width, height);
    break;
  case ZEV_DLG_DEFAULT_BUTTON:
    widget = gtk_button_new_with_label(control.text);
    gtk_widget_set_can_default(widget, TRUE);
    gtk_widget_set_size_request(widget, width, height);
    g_signal_connect(widget, "clicked", G_CALLBACK(OnDialogOk), run);
    break;
  }
  gtk_widget_set_name(widget, "zev-dialog-control");
  return widget;
}

// DialogBox: builds the box from its template and runs it modally, owned by
// the main window, until OK, Escape or the close button ends it.
static int RunDialog(uint32_t id, GtkWidget *owner) {
  const ZEV_DLG_TEMPLATE *layout = ZevLoadDialog(id);
  if (!layout) return -1;
  ZevDialogRun run = {gtk_window_new(GTK_WINDOW_TOPLEVEL), 0, false};
  GtkWindow *window = GTK_WINDOW(run.dialog);
  gtk_window_set_title(window, layout->caption);
  gtk_window_set_modal(window, TRUE);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  if (owner) gtk_window_set_transient_for(window, GTK_WINDOW(owner));
  GList *icons = IconImages(IDI_APP);
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);

  ZevDialogUnits units = MeasureDialogUnits(run.dialog);
  GtkWidget *fixed = gtk_fixed_new();
  gtk_widget_set_size_request(fixed, static_cast<int>(layout->width * units.x),
                              static_cast<int>(layout->height * units.y));
  GtkWidget *defaultButton = nullptr;
  for (uint32_t i = 0; i < layout->controlCount; ++i) {
    const ZEV_DLG_CONTROL &control = layout->controls[i];
    GtkWidget *widget = DialogControl(control, &run, static_cast<int>(control.width * units.x),
                                      static_cast<int>(control.height * units.y));
    gtk_fixed_put(GTK_FIXED(fixed), widget, static_cast<int>(control.x * units.x),
                  static_cast<int>(control.y * units.y));
    if (control.kind == ZEV_DLG_DEFAULT_BUTTON) defaultButton = widget;
  }
  gtk_container_add(GTK_CONTAINER(run.dialog), fixed);
  g_signal_connect(run.dialog, "delete-event", G_CALLBACK(OnDialogDelete), &run);
  g_signal_connect(run.dialog, "key-press-event", G_CALLBACK(OnDialogKey), &run);
  if (owner) {
    int ownerX = 0, ownerY = 0;
    gtk_window_get_position(GTK_WINDOW(owner), &ownerX, &ownerY);
    gtk_window_move(window, ownerX + static_cast<int>(layout->x * units.x),
                    ownerY + static_cast<int>(layout->y * units.y));
  }
  gtk_widget_show_all(run.dialog);
  if (defaultButton) {
    gtk_widget_grab_default(defaultButton);
    gtk_widget_grab_focus(defaultButton);
  }
  gtk_main();
  gtk_widget_destroy(run.dialog);
  return run.result;
}

// --- the main window ---------------------------------------------------------------

static void DestroyMainWindow() {
  if (g_window.main) gtk_widget_destroy(g_window.main);
}

static void OnCommand(uint32_t command) {
  switch (command) {
  case IDC_SEND: ZevSendCommand(); break;
  case IDC_CANCEL: DestroyMainWindow(); break;
  case IDM_ABOUT: RunDialog(IDD_ABOUT, g_window.main); break;
  case IDM_EXIT: DestroyMainWindow(); break;
  default: break;
  }
}

static void OnSendClicked(GtkButton *, gpointer) { OnCommand(IDC_SEND); }
static void OnCancelClicked(GtkButton *, gpointer) { OnCommand(IDC_CANCEL); }

// The accelerator table sees every key the window gets, whichever control
// has the focus.
static gboolean OnKeyPress(GtkWidget *, GdkEventKey *event, gpointer) {
  bool alt = (event->state & GDK_MOD1_MASK) != 0;
  uint32_t character = gdk_keyval_to_unicode(event->keyval);
  if (!alt || character == 0) return FALSE;
  uint16_t command = ZevTranslateAccelerator(g_window.acceleratorTable, character, true);
  if (command == 0) return FALSE;
  OnCommand(command);
  return TRUE;
}

// WM_DESTROY: post the quit message. The controls are gone with the window,
// so whatever the sender reports afterwards goes nowhere.
// A send still connecting or under way is cut with a reset here, so the
// server never stores the part it got as a whole report.
static void OnMainDestroy(GtkWidget *, gpointer) {
  AbortSend();
  g_window.main = nullptr;
  g_window.client = nullptr;
  g_window.reportBox = nullptr;
  g_window.descriptionBox = nullptr;
  g_window.descriptionView = nullptr;
  g_window.sendButton = nullptr;
  g_window.cancelButton = nullptr;
  g_window.statusLine = nullptr;
  g_window.quitPosted = true;
}

// No minimise or maximise box: a caption, the system menu's close and a
// sizing frame.
static void OnMainRealize(GtkWidget *widget, gpointer) {
  GdkWindow *window = gtk_widget_get_window(widget);
  if (!window) return;
  gdk_window_set_decorations(window, static_cast<GdkWMDecoration>(GDK_DECOR_BORDER | GDK_DECOR_RESIZEH |
                                                                   GDK_DECOR_TITLE | GDK_DECOR_MENU));
  gdk_window_set_functions(window,
                           static_cast<GdkWMFunction>(GDK_FUNC_RESIZE | GDK_FUNC_MOVE | GDK_FUNC_CLOSE));
}

// The layout rule, on every size change of the client area.
static void LayOutControls(GtkWidget *client, int width, int height) {
  ZevClientAreaMove(client, g_window.reportBox, 5, 103, width - 10, height - 153);
  ZevClientAreaMove(client, g_window.descriptionBox, 5, 48, width - 10, 50);
  ZevClientAreaMove(client, g_window.sendButton, width / 2 - 50, height - 25, 100, 20);
  ZevClientAreaMove(client, g_window.cancelButton, width - 105, height - 25, 100, 20);
  ZevClientAreaMove(client, g_window.statusLine, 5, height - 45, width - 7, 15);
}

static GtkWidget *NewLabel(const char *text, float xalign, const char *name) {
  GtkWidget *label = gtk_label_new(text);
  gtk_label_set_xalign(GTK_LABEL(label), xalign);
  gtk_label_set_yalign(GTK_LABEL(label), 0.0f);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_justify(GTK_LABEL(label), xalign > 0.0f ? GTK_JUSTIFY_CENTER : GTK_JUSTIFY_LEFT);
  if (name) gtk_widget_set_name(label, name);
  return label;
}

// The description box: a bordered frame with a vertical scroll bar around a
// text view that wraps like the platform's multi-line edit.
static GtkWidget *NewEditBox(GtkWidget **view, const char *name) {
  GtkWidget *scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_ALWAYS);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller), FALSE);  // always shown, as WS_VSCROLL
  *view = gtk_text_view_new();
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(*view), GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_editable(GTK_TEXT_VIEW(*view), TRUE);
  gtk_widget_set_name(*view, name);
  gtk_container_add(GTK_CONTAINER(scroller), *view);
  return scroller;
}

static void ApplyStyle() {
  if (g_window.style) return;
  g_window.style = gtk_css_provider_new();
  gtk_css_provider_load_from_data(g_window.style, kZevStyle, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(g_window.style),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// The seven controls in their order, placed for the client rectangle the
// window has at creation.
static void CreateControls(int width, int height) {
  char text[kZevResourceTextSize];
  GtkWidget *client = g_window.client;

  LoadText(IDS_INTRO, text);
  ZevClientAreaPut(client, NewLabel(text, 0.0f, "zev-intro"), 5, 0, width - 10, 30);

  g_window.reportBox = ZevReportViewNew("zev-report");
  ZevClientAreaPut(client, g_window.reportBox, 0, 20, width, height - 40);
  ZevReportViewSetText(g_window.reportBox, ReportText ? ReportText : "", ReportText ? ReportLength : 0);

  LoadText(IDS_DESCRIBE, text);
  ZevClientAreaPut(client, NewLabel(text, 0.0f, "zev-describe"), 5, 30, width - 10, 18);

  g_window.descriptionBox = NewEditBox(&g_window.descriptionView, "zev-description");
  ZevClientAreaPut(client, g_window.descriptionBox, 0, 48, width - 10, 50);

  LoadText(IDS_SEND, text);
  g_window.sendButton = gtk_button_new_with_label(text);
  gtk_widget_set_name(g_window.sendButton, "zev-send");
  g_signal_connect(g_window.sendButton, "clicked", G_CALLBACK(OnSendClicked), nullptr);
  ZevClientAreaPut(client, g_window.sendButton, width - 50, height - 25, 100, 20);

  LoadText(IDS_CANCEL, text);
  g_window.cancelButton = gtk_button_new_with_label(text);
  gtk_widget_set_name(g_window.cancelButton, "zev-cancel");
  g_signal_connect(g_window.cancelButton, "clicked", G_CALLBACK(OnCancelClicked), nullptr);
  ZevClientAreaPut(client, g_window.cancelButton, 0, 0, 100, 20);

  g_window.statusLine = NewLabel("", 0.5f, "zev-status");
  ZevClientAreaPut(client, g_window.statusLine, 0, height - 45, width, 20);
}

// The registered class's name becomes the X window class of the main
// window. GTK's start-up replaces any class set before it and the display
// keeps the one it had when it opened, so the name goes in through GTK's own
// start-up option; the program's real command line is never shown to GTK.
static char g_registeredClass[ZEV_NAME_SIZE + 8];

int ZevWndRegisterClass(void *) {
  KStrCopy(g_registeredClass, "--class=", sizeof g_registeredClass);
  KStrAppend(g_registeredClass, ZevWindowClass, sizeof g_registeredClass);
  return 1;
}

static bool StartToolkit() {
  char program[] = "ZevError";
  char *arguments[] = {program, g_registeredClass, nullptr};
  int count = g_registeredClass[0] ? 2 : 1;
  char **vector = arguments;
  return gtk_init_check(&count, &vector);
}

int ZevWndCreateMain(void *, int) {
  if (!StartToolkit()) return 0;
  ApplyStyle();
  GtkWidget *main = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!main) return 0;
  g_window = ZevWindowState{main, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, g_window.style,
                            false, IDA_MAIN};
  gtk_widget_set_name(main, "zev-main");
  gtk_window_set_title(GTK_WINDOW(main), ZevWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(main), kZevWindowWidth, kZevWindowHeight);
  gtk_window_set_resizable(GTK_WINDOW(main), TRUE);
  GList *icons = IconImages(IDI_APP);
  gtk_window_set_icon_list(GTK_WINDOW(main), icons);
  g_list_free_full(icons, g_object_unref);
  g_signal_connect(main, "destroy", G_CALLBACK(OnMainDestroy), nullptr);
  g_signal_connect(main, "realize", G_CALLBACK(OnMainRealize), nullptr);
  g_signal_connect(main, "key-press-event", G_CALLBACK(OnKeyPress), nullptr);

  g_window.client = ZevClientAreaNew(LayOutControls);
  gtk_widget_set_name(g_window.client, "zev-client");
  gtk_container_add(GTK_CONTAINER(main), g_window.client);
  CreateControls(kZevWindowWidth, kZevWindowHeight);
  SetSendState(SEND_IDLE);
  gtk_widget_show_all(main);
  return 1;
}

// The message loop (ZevMessageLoop.h) over GTK's queue: one iteration of
// the main context handles the waiting sources of the highest priority.
static bool GtkPending(void *) { return gtk_events_pending(); }
static void GtkDispatchOne(void *) { gtk_main_iteration_do(FALSE); }
static bool GtkQuitPosted(void *) { return g_window.quitPosted; }

int ZevWndRunMessageLoop(uint32_t acceleratorTableId) {
  g_window.acceleratorTable = acceleratorTableId;
  const ZEV_EVENT_QUEUE queue = {GtkPending, GtkDispatchOne, GtkQuitPosted, nullptr};
  return ZevRunMessageLoop(queue);
}

// --- what the sender and the report assembly change ---------------------------

// The typed text is GTK's UTF-8; it is cut at a character boundary.
int ZevWndGetDescription(char *buffer, int maxCount) {
  if (!buffer || maxCount <= 0) return 0;
  buffer[0] = '\0';
  if (!g_window.descriptionView) return 0;
  GtkTextBuffer *text = gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_window.descriptionView));
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(text, &start, &end);
  gchar *typed = gtk_text_buffer_get_text(text, &start, &end, FALSE);
  int copied = ZevCopyTypedText(buffer, maxCount, typed);
  g_free(typed);
  return copied;
}

void ZevWndEnableSend(bool enable) {
  if (g_window.sendButton) gtk_widget_set_sensitive(g_window.sendButton, enable);
}

void ZevWndSetCancelText(const char *text) {
  if (!g_window.cancelButton) return;
  char *utf8 = Cp1252ToUtf8(text);
  gtk_button_set_label(GTK_BUTTON(g_window.cancelButton), utf8);
  KMemFree(utf8, __FILE__, __LINE__, 0);
}

void ZevWndSetStatusText(const char *text) {
  if (!g_window.statusLine) return;
  char *utf8 = Cp1252ToUtf8(text);
  gtk_label_set_text(GTK_LABEL(g_window.statusLine), utf8);
  KMemFree(utf8, __FILE__, __LINE__, 0);
}
