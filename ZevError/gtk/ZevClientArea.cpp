// ZevClientArea.cpp - the container behind the main window's client area.
//
// GtkFixed lets the children's sizes decide the window's smallest size,
// which would stop the window from ever shrinking again once the layout has
// grown the controls. Here each child simply gets its rectangle, clipped to
// nothing when the rectangle is empty, and the container asks for almost no
// room of its own.
#include "ZevClientArea.h"

namespace {

// One record per child, allocated by ZevClientAreaPut and freed by AreaRemove. The rectangle
// counts from the area's own corner, not from the window's.
struct ZevChild {
  GtkWidget *widget;
  GdkRectangle rect;
};

struct ZevClientArea {
  GtkContainer parent;
  GList *children;  // of ZevChild
  ZEV_CLIENT_SIZE_HANDLER onSize;
  // Size last reported to onSize; -1 makes the first allocation count as a change.
  int lastWidth, lastHeight;
  bool allocating;  // inside the size handler: children are placed right after it
};

struct ZevClientAreaClass {
  GtkContainerClass parentClass;
};

}  // namespace

static GType ZevClientAreaGetType();

static ZevClientArea *AsArea(gpointer object) {
  return G_TYPE_CHECK_INSTANCE_CAST(object, ZevClientAreaGetType(), ZevClientArea);
}

// A linear search; null means the widget is no child of this area, and both callers then do
// nothing.
static ZevChild *FindChild(ZevClientArea *area, GtkWidget *widget) {
  for (GList *link = area->children; link; link = link->next) {
    ZevChild *child = static_cast<ZevChild *>(link->data);
    if (child->widget == widget) return child;
  }
  return nullptr;
}

// A plain gtk_container_add carries no position, so the child gets an empty rectangle and stays
// hidden until ZevClientAreaMove gives it one.
static void AreaAdd(GtkContainer *container, GtkWidget *widget) {
  ZevClientAreaPut(GTK_WIDGET(container), widget, 0, 0, 0, 0);
}

static void AreaRemove(GtkContainer *container, GtkWidget *widget) {
  ZevClientArea *area = AsArea(container);
  ZevChild *child = FindChild(area, widget);
  if (!child) return;
  // Read before unparenting, since only a child that was showing calls for a new layout.
  bool wasVisible = gtk_widget_get_visible(widget);
  gtk_widget_unparent(widget);
  area->children = g_list_remove(area->children, child);
  g_free(child);
  if (wasVisible) gtk_widget_queue_resize(GTK_WIDGET(container));
}

static void AreaForall(GtkContainer *container, gboolean, GtkCallback callback, gpointer data) {
  ZevClientArea *area = AsArea(container);
  GList *link = area->children;
  while (link) {
    ZevChild *child = static_cast<ZevChild *>(link->data);
    link = link->next;  // the callback may remove the child
    callback(child->widget, data);
  }
}

static void AreaPreferredWidth(GtkWidget *, gint *minimum, gint *natural) {
  *minimum = 1;
  *natural = 1;
}

static void AreaPreferredHeight(GtkWidget *, gint *minimum, gint *natural) {
  *minimum = 1;
  *natural = 1;
}

// The child's own visible flag is left alone: an empty rectangle only clears the child-visible
// flag, so a later rectangle with area brings the child back.
static void AllocateChild(const GtkAllocation &origin, ZevChild *child) {
  bool hasArea = child->rect.width > 0 && child->rect.height > 0;
  gtk_widget_set_child_visible(child->widget, hasArea);
  if (!hasArea || !gtk_widget_get_visible(child->widget)) return;
  GtkRequisition ignored;
  gtk_widget_get_preferred_size(child->widget, &ignored, nullptr);  // GTK wants a request before allocation
  // The area has no GdkWindow, so allocations count from the parent's window and the origin must
  // be added. With the area at (6, 40), a child at (10, 20) lands at (16, 60).
  GtkAllocation place = {origin.x + child->rect.x, origin.y + child->rect.y, child->rect.width,
                         child->rect.height};
  gtk_widget_size_allocate(child->widget, &place);
}

static void AreaSizeAllocate(GtkWidget *widget, GtkAllocation *allocation) {
  ZevClientArea *area = AsArea(widget);
  gtk_widget_set_allocation(widget, allocation);
  // The handler runs before the loop below, so the rectangles it sets through ZevClientAreaMove
  // take effect in this same pass. An allocation of unchanged size skips the handler but still
  // places the children, which a moved origin or a queued move needs.
  if (area->onSize && (allocation->width != area->lastWidth || allocation->height != area->lastHeight)) {
    area->lastWidth = allocation->width;
    area->lastHeight = allocation->height;
    area->allocating = true;
    area->onSize(widget, allocation->width, allocation->height);
    area->allocating = false;
  }
  for (GList *link = area->children; link; link = link->next)
    AllocateChild(*allocation, static_cast<ZevChild *>(link->data));
}

static void AreaClassInit(gpointer klass, gpointer) {
  GtkWidgetClass *widgetClass = GTK_WIDGET_CLASS(klass);
  widgetClass->get_preferred_width = AreaPreferredWidth;
  widgetClass->get_preferred_height = AreaPreferredHeight;
  widgetClass->size_allocate = AreaSizeAllocate;
  GtkContainerClass *containerClass = GTK_CONTAINER_CLASS(klass);
  containerClass->add = AreaAdd;
  containerClass->remove = AreaRemove;
  containerClass->forall = AreaForall;
}

static void AreaInstanceInit(GTypeInstance *instance, gpointer) {
  gtk_widget_set_has_window(GTK_WIDGET(instance), FALSE);
  ZevClientArea *area = reinterpret_cast<ZevClientArea *>(instance);
  area->children = nullptr;
  area->onSize = nullptr;
  area->lastWidth = -1;
  area->lastHeight = -1;
  area->allocating = false;
}

// The type is registered on the first call and kept in the static, because GObject accepts a type
// name only once.
static GType ZevClientAreaGetType() {
  static GType type;
  if (type == 0) {
    GTypeInfo info = {};
    info.class_size = sizeof(ZevClientAreaClass);
    info.class_init = AreaClassInit;
    info.instance_size = sizeof(ZevClientArea);
    info.instance_init = AreaInstanceInit;
    type = g_type_register_static(GTK_TYPE_CONTAINER, "ZevClientArea", &info, static_cast<GTypeFlags>(0));
  }
  return type;
}

GtkWidget *ZevClientAreaNew(ZEV_CLIENT_SIZE_HANDLER onSize) {
  GtkWidget *widget = GTK_WIDGET(g_object_new(ZevClientAreaGetType(), nullptr));
  AsArea(widget)->onSize = onSize;
  return widget;
}

// Setting the parent takes over the child's floating reference, and gtk_widget_unparent in
// AreaRemove gives it up. The widget must not have a parent yet.
void ZevClientAreaPut(GtkWidget *widget, GtkWidget *childWidget, int x, int y, int width, int height) {
  ZevClientArea *area = AsArea(widget);
  ZevChild *child = g_new0(ZevChild, 1);
  child->widget = childWidget;
  child->rect = GdkRectangle{x, y, width, height};
  area->children = g_list_append(area->children, child);
  gtk_widget_set_parent(childWidget, widget);
}

void ZevClientAreaMove(GtkWidget *widget, GtkWidget *childWidget, int x, int y, int width, int height) {
  ZevClientArea *area = AsArea(widget);
  ZevChild *child = FindChild(area, childWidget);
  if (!child) return;
  child->rect = GdkRectangle{x, y, width, height};
  // Inside the size handler the placement loop is still to come, so another allocation would be
  // wasted. Outside it, queuing one is what makes the new rectangle take effect.
  if (!area->allocating) gtk_widget_queue_allocate(widget);
}
