#include <dlfcn.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "executable_directory.h"
#include "qiv/engine/engine.h"
#include "qiv/engine/library_entry.h"
#include "view_engine_context.h"

namespace {

using qiv::engine::PluginRegistry;
using qiv::engine::internal::ViewEngineContext;

// Everything of a view beyond its GTK instance. Created in init, deleted in
// finalize.
struct ViewState {
  QivEngineProject* project = nullptr;  // owned reference until dispose
  GdkRGBA background{0.0, 0.0, 0.0, 1.0};
  std::unique_ptr<PluginRegistry> registry;
  std::unique_ptr<ViewEngineContext> context;

  bool loadAttempted = false;
  QivLibraryEntry entry = nullptr;  // in a library that is never unloaded
  guint startSource = 0;

  // Preflight: the library loads only once the window shows the view's own
  // frame (the background and the icon).
  bool loadAfterShown = false;
  GdkPixbuf* preflightIcon = nullptr;  // owned; may be null
  GdkFrameClock* preflightClock = nullptr;  // owned reference while armed
  gulong preflightPaintHandler = 0;
  guint preflightLoadSource = 0;
  guint preflightFallbackSource = 0;

  GtkWidget* watchedChild = nullptr;  // the bin's child while it is ours
  gulong childVisibleHandler = 0;

  guint passSource = 0;
  bool inOffscreenPass = false;
  bool contentDrawn = false;  // the last draw reached a drawable child
  GdkFrameClock* afterPaintClock = nullptr;  // owned reference while armed
  gulong afterPaintHandler = 0;
  bool firstFrameEmitted = false;

  // Key presses typed before the library's content took the keyboard; see
  // holdEarlyKeys().
  GtkWidget* keyWindow = nullptr;  // the toplevel, while connected
  gulong earlyKeyHandler = 0;
  gulong focusMovedHandler = 0;
  gulong windowLeftHandler = 0;
  std::vector<GdkEvent*> heldKeys;  // owned copies
  guint replaySource = 0;
};

// Beyond this many early presses the rest are dropped.
constexpr std::size_t kMaxHeldKeys = 256;

guint firstFrameSignal = 0;

}  // namespace

struct _QivEngineView {
  GtkBin parent_instance;
  ViewState* state;  // owned
};

G_DEFINE_TYPE(QivEngineView, qiv_engine_view, GTK_TYPE_BIN)

namespace {

GtkWidget* visibleChild(QivEngineView* self) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(self));
  return child != nullptr && gtk_widget_get_visible(child) ? child : nullptr;
}

void disarmAfterPaint(ViewState* state) {
  if (state->afterPaintClock == nullptr) return;
  g_signal_handler_disconnect(state->afterPaintClock, state->afterPaintHandler);
  state->afterPaintHandler = 0;
  g_clear_object(&state->afterPaintClock);
}

void emitFirstFrame(QivEngineView* self) {
  ViewState* state = self->state;
  if (state->firstFrameEmitted) return;
  state->firstFrameEmitted = true;
  disarmAfterPaint(state);
  g_clear_object(&state->preflightIcon);  // the library's frame replaced it
  g_clear_handle_id(&state->passSource, g_source_remove);
  // The handler may well destroy the window and with it the view.
  g_object_ref(self);
  g_signal_emit(self, firstFrameSignal, 0);
  g_object_unref(self);
}

void onAfterPaint(GdkFrameClock*, gpointer data) {
  emitFirstFrame(QIV_ENGINE_VIEW(data));
}

// Called from draw on screen: the frame being painted holds the content, so
// the signal follows once the frame clock has finished that paint.
void armAfterPaint(QivEngineView* self) {
  ViewState* state = self->state;
  if (state->afterPaintClock != nullptr) return;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(self));
  if (clock == nullptr) return;
  state->afterPaintClock = GDK_FRAME_CLOCK(g_object_ref(clock));
  state->afterPaintHandler = g_signal_connect(clock, "after-paint", G_CALLBACK(onAfterPaint), self);
}

// Renders the view's subtree once into an image surface while its toplevel
// is unmapped; see engine.h for why this is needed and why it stays
// invisible to the X server.
void runOffscreenPass(QivEngineView* self) {
  GtkWidget* widget = GTK_WIDGET(self);
  ViewState* state = self->state;

  GtkAllocation allocation;
  gtk_widget_get_allocation(widget, &allocation);
  if (allocation.width < 1 || allocation.height < 1) return;

  // Content added after the window's one allocation at realisation has no
  // allocation of its own, and an invisible toplevel never runs its resize
  // queue: lay the subtree out in the space it already has.
  GtkRequisition minimum;
  gtk_widget_get_preferred_size(widget, &minimum, nullptr);
  gtk_widget_size_allocate(widget, &allocation);

  // At the window's scale, so the library draws as it will on screen.
  const int scale = gtk_widget_get_scale_factor(widget);
  cairo_surface_t* surface = cairo_image_surface_create(
      CAIRO_FORMAT_ARGB32, allocation.width * scale, allocation.height * scale);
  cairo_surface_set_device_scale(surface, scale, scale);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_map(widget);
  state->inOffscreenPass = true;
  state->contentDrawn = false;
  gtk_widget_draw(widget, cr);
  state->inOffscreenPass = false;
  gtk_widget_unmap(widget);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);

  if (state->contentDrawn) emitFirstFrame(self);
}

gboolean runFirstFramePass(gpointer data) {
  QivEngineView* self = QIV_ENGINE_VIEW(data);
  ViewState* state = self->state;
  state->passSource = 0;
  if (state->firstFrameEmitted || visibleChild(self) == nullptr) return G_SOURCE_REMOVE;

  GtkWidget* widget = GTK_WIDGET(self);
  if (gtk_widget_get_mapped(widget)) {
    // On screen already: the next paint holds the content.
    gtk_widget_queue_draw(widget);
    return G_SOURCE_REMOVE;
  }
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  if (!gtk_widget_is_toplevel(toplevel) || gtk_widget_get_mapped(toplevel)) return G_SOURCE_REMOVE;
  if (!gtk_widget_get_realized(widget) || !gtk_widget_get_visible(widget) ||
      !gtk_widget_get_child_visible(widget)) {
    return G_SOURCE_REMOVE;  // realize schedules the pass again
  }
  runOffscreenPass(self);
  return G_SOURCE_REMOVE;
}

// Runs at the priority of GDK's own redraws, after the work the library
// queued at default priority, so the pass sees the content as it settled.
void scheduleFirstFramePass(QivEngineView* self) {
  ViewState* state = self->state;
  if (state->firstFrameEmitted || state->passSource != 0) return;
  state->passSource = g_idle_add_full(GDK_PRIORITY_REDRAW, runFirstFramePass, self, nullptr);
}

void onChildVisible(GObject*, GParamSpec*, gpointer data) {
  scheduleFirstFramePass(QIV_ENGINE_VIEW(data));
}

void unwatchChild(ViewState* state) {
  if (state->watchedChild == nullptr) return;
  g_signal_handler_disconnect(state->watchedChild, state->childVisibleHandler);
  state->childVisibleHandler = 0;
  state->watchedChild = nullptr;
}

std::vector<std::string> argumentsOf(QivEngineProject* project) {
  std::vector<std::string> arguments;
  for (char** it = qiv_engine_project_get_entrypoint_arguments(project); *it != nullptr; ++it) {
    arguments.emplace_back(*it);
  }
  return arguments;
}

std::string bundleDirectoryFor(QivEngineProject* project) {
  if (auto dir = qiv::engine::internal::executableDirectory()) return *dir;
  g_autofree char* dir = g_path_get_dirname(qiv_engine_project_get_library_path(project));
  return dir;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QIV_ENGINE_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QIV_ENGINE_UNDER_ASAN 1
#endif

// RTLD_DEEPBIND searches the library and its own dependencies before the
// launcher's: the library's ~36k vtable and typeinfo references into gtkmm
// (which cannot bind lazily) otherwise each test every object of the
// launcher first, a quarter of start-up's CPU in the dynamic linker. The
// objects found are the same ones (the launcher defines none of them), but
// an allocator or sanitizer put in front by preloading would be passed by,
// so neither is then used.
int libraryOpenFlags() {
  // Lazy binding: resolving all of the library's function references up
  // front cost a measured ~14 ms of start-up before the first frame, while
  // most are never called in a session; the library links with -z defs, so
  // no reference is left unresolvable.
  int flags = RTLD_LAZY | RTLD_LOCAL;
#ifndef QIV_ENGINE_UNDER_ASAN
  const char* preload = g_getenv("LD_PRELOAD");
  if (preload == nullptr || *preload == '\0') flags |= RTLD_DEEPBIND;
#endif
  return flags;
}

// Loads the library and finds its entry; reports either failure.
void loadLibrary(QivEngineView* self) {
  ViewState* state = self->state;
  const char* path = qiv_engine_project_get_library_path(state->project);
  // Never dlclose'd: see engine.h.
  void* handle = dlopen(path, libraryOpenFlags());
  if (handle == nullptr) {
    g_critical("Failed to load the application library %s: %s", path, dlerror());
    return;
  }
  dlerror();
  void* symbol = dlsym(handle, QIV_LIBRARY_ENTRY_SYMBOL);
  if (const char* error = dlerror(); symbol == nullptr) {
    g_critical("The application library %s has no entry point %s: %s", path,
               QIV_LIBRARY_ENTRY_SYMBOL, error != nullptr ? error : "null symbol");
    return;
  }
  state->entry = reinterpret_cast<QivLibraryEntry>(symbol);
}

gboolean startLibrary(gpointer data) {
  QivEngineView* self = QIV_ENGINE_VIEW(data);
  ViewState* state = self->state;
  state->startSource = 0;
  state->context = std::make_unique<ViewEngineContext>(
      argumentsOf(state->project), GTK_CONTAINER(self), *state->registry,
      bundleDirectoryFor(state->project));
  try {
    state->entry(state->context.get());
  } catch (const std::exception& e) {
    g_critical("The application library's entry point failed: %s", e.what());
  } catch (...) {
    g_critical("The application library's entry point failed with an unknown exception");
  }
  return G_SOURCE_REMOVE;
}

gpointer loadFontConfiguration(gpointer) {
  FcInit();
  return nullptr;
}

void loadAndStartLibrary(QivEngineView* self) {
  ViewState* state = self->state;
  if (state->loadAttempted || state->project == nullptr) return;
  state->loadAttempted = true;
  // The library's first layout needs fontconfig's configuration, some 40
  // files to read and parse (a measured ~6 ms); read here, it is ready, or
  // nearly, when the library has loaded. fontconfig's initialisation is
  // safe from any thread, and a second caller meanwhile gets the same
  // configuration. Without a thread the first layout reads it as before.
  if (GThread* thread = g_thread_try_new("fontconfig", loadFontConfiguration, nullptr, nullptr)) {
    g_thread_unref(thread);
  }
  loadLibrary(self);
  if (state->entry != nullptr) state->startSource = g_idle_add(startLibrary, self);
}

void disarmPreflightPaint(ViewState* state) {
  if (state->preflightClock == nullptr) return;
  g_signal_handler_disconnect(state->preflightClock, state->preflightPaintHandler);
  state->preflightPaintHandler = 0;
  g_clear_object(&state->preflightClock);
}

gboolean loadAfterPreflightFrame(gpointer data) {
  QivEngineView* self = QIV_ENGINE_VIEW(data);
  self->state->preflightLoadSource = 0;
  g_clear_handle_id(&self->state->preflightFallbackSource, g_source_remove);
  // The map and the frame may still sit in the client's buffer: the load
  // holds the main loop for a while, so they go to the X server first.
  gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(self)));
  loadAndStartLibrary(self);
  return G_SOURCE_REMOVE;
}

// After the paint that showed the preflight frame; the load follows once
// GDK has finished that frame cycle.
void onPreflightPainted(GdkFrameClock*, gpointer data) {
  QivEngineView* self = QIV_ENGINE_VIEW(data);
  ViewState* state = self->state;
  disarmPreflightPaint(state);
  if (state->preflightLoadSource == 0 && !state->loadAttempted) {
    state->preflightLoadSource = g_idle_add_full(G_PRIORITY_DEFAULT, loadAfterPreflightFrame, self, nullptr);
  }
}

gboolean loadWithoutPreflightFrame(gpointer data) {
  QivEngineView* self = QIV_ENGINE_VIEW(data);
  self->state->preflightFallbackSource = 0;
  disarmPreflightPaint(self->state);
  g_clear_handle_id(&self->state->preflightLoadSource, g_source_remove);
  loadAndStartLibrary(self);
  return G_SOURCE_REMOVE;
}

void armPreflightPaint(QivEngineView* self) {
  ViewState* state = self->state;
  if (state->preflightClock != nullptr || state->preflightLoadSource != 0) return;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(self));
  if (clock == nullptr) return;
  state->preflightClock = GDK_FRAME_CLOCK(g_object_ref(clock));
  state->preflightPaintHandler =
      g_signal_connect(clock, "after-paint", G_CALLBACK(onPreflightPainted), self);
}

// The background, with the icon centred at its own size in device pixels
// (scaled down only to fit half the view).
void drawPreflight(QivEngineView* self, cairo_t* cr) {
  ViewState* state = self->state;
  gdk_cairo_set_source_rgba(cr, &state->background);
  cairo_paint(cr);
  if (state->preflightIcon == nullptr) return;
  GtkWidget* widget = GTK_WIDGET(self);
  const double deviceScale = std::max(1, gtk_widget_get_scale_factor(widget));
  const double width = gtk_widget_get_allocated_width(widget);
  const double height = gtk_widget_get_allocated_height(widget);
  const double iconWidth = gdk_pixbuf_get_width(state->preflightIcon) / deviceScale;
  const double iconHeight = gdk_pixbuf_get_height(state->preflightIcon) / deviceScale;
  if (iconWidth <= 0 || iconHeight <= 0) return;
  const double fit = std::min({1.0, width / 2 / iconWidth, height / 2 / iconHeight});
  cairo_save(cr);
  cairo_translate(cr, std::round((width - iconWidth * fit) / 2), std::round((height - iconHeight * fit) / 2));
  cairo_scale(cr, fit / deviceScale, fit / deviceScale);
  gdk_cairo_set_source_pixbuf(cr, state->preflightIcon, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

void dropHeldKeys(ViewState* state) {
  for (GdkEvent* event : state->heldKeys) gdk_event_free(event);
  state->heldKeys.clear();
}

void disconnectKeyWindow(ViewState* state) {
  if (state->keyWindow == nullptr) return;
  for (gulong* handler : {&state->earlyKeyHandler, &state->focusMovedHandler, &state->windowLeftHandler}) {
    if (*handler != 0) g_signal_handler_disconnect(state->keyWindow, *handler);
    *handler = 0;
  }
  state->keyWindow = nullptr;
}

gboolean holdEarlyKey(GtkWidget*, GdkEventKey* event, gpointer data) {
  ViewState* state = QIV_ENGINE_VIEW(data)->state;
  if (state->heldKeys.size() < kMaxHeldKeys) state->heldKeys.push_back(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
  return TRUE;
}

gboolean replayHeldKeys(gpointer data) {
  ViewState* state = QIV_ENGINE_VIEW(data)->state;
  state->replaySource = 0;
  std::vector<GdkEvent*> held = std::move(state->heldKeys);
  state->heldKeys.clear();
  for (GdkEvent* event : held) {
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  return G_SOURCE_REMOVE;
}

// The library's content took the keyboard: the presses held go to it,
// after what the library queued for the same turn (its commands' set-up).
void onFocusMoved(GtkWindow*, GtkWidget* focus, gpointer data) {
  QivEngineView* self = QIV_ENGINE_VIEW(data);
  ViewState* state = self->state;
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(self));
  if (focus == nullptr || content == nullptr || (focus != content && !gtk_widget_is_ancestor(focus, content))) return;
  disconnectKeyWindow(state);
  if (!state->heldKeys.empty() && state->replaySource == 0) {
    state->replaySource = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, replayHeldKeys, self, nullptr);
  }
}

// Typed for a window the user has since left (a password prompt came up):
// not for whatever takes the keyboard later.
gboolean onWindowLeft(GtkWidget*, GdkEventFocus*, gpointer data) {
  dropHeldKeys(QIV_ENGINE_VIEW(data)->state);
  return FALSE;
}

// The window takes key presses from the moment it shows, well before the
// library is loaded and its content has the focus: until then they reach
// nothing that acts on them. They are held, and handed on once a widget of
// the library's content takes the focus.
void holdEarlyKeys(QivEngineView* self) {
  ViewState* state = self->state;
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(self));
  if (state->keyWindow != nullptr || !GTK_IS_WINDOW(toplevel)) return;
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(toplevel));
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(self));
  if (focus != nullptr && content != nullptr && (focus == content || gtk_widget_is_ancestor(focus, content))) return;
  state->keyWindow = toplevel;
  state->earlyKeyHandler = g_signal_connect(toplevel, "key-press-event", G_CALLBACK(holdEarlyKey), self);
  state->focusMovedHandler = g_signal_connect(toplevel, "set-focus", G_CALLBACK(onFocusMoved), self);
  state->windowLeftHandler = g_signal_connect(toplevel, "focus-out-event", G_CALLBACK(onWindowLeft), self);
}

}  // namespace

static void qiv_engine_view_realize(GtkWidget* widget) {
  QivEngineView* self = QIV_ENGINE_VIEW(widget);
  ViewState* state = self->state;
  GTK_WIDGET_CLASS(qiv_engine_view_parent_class)->realize(widget);
  holdEarlyKeys(self);
  if (!state->loadAfterShown) loadAndStartLibrary(self);
  scheduleFirstFramePass(self);
}

// A window shown but never painted (started iconified, or on a desktop the
// user is not looking at) must still get its library.
constexpr guint kPreflightFallbackMs = 500;

static void qiv_engine_view_map(GtkWidget* widget) {
  GTK_WIDGET_CLASS(qiv_engine_view_parent_class)->map(widget);
  ViewState* state = QIV_ENGINE_VIEW(widget)->state;
  if (state->loadAfterShown && !state->loadAttempted && state->preflightFallbackSource == 0) {
    state->preflightFallbackSource = g_timeout_add(kPreflightFallbackMs, loadWithoutPreflightFrame, widget);
  }
}

static gboolean qiv_engine_view_draw(GtkWidget* widget, cairo_t* cr) {
  QivEngineView* self = QIV_ENGINE_VIEW(widget);
  ViewState* state = self->state;
  GtkWidget* child = visibleChild(self);
  if (child == nullptr) {
    if (state->loadAfterShown) {
      drawPreflight(self, cr);
      if (!state->loadAttempted && gtk_widget_get_mapped(gtk_widget_get_toplevel(widget))) armPreflightPaint(self);
    } else {
      gdk_cairo_set_source_rgba(cr, &state->background);
      cairo_paint(cr);
    }
    return FALSE;
  }
  GTK_WIDGET_CLASS(qiv_engine_view_parent_class)->draw(widget, cr);
  if (!state->firstFrameEmitted && gtk_widget_is_drawable(child)) {
    state->contentDrawn = true;
    if (!state->inOffscreenPass) armAfterPaint(self);
  }
  return FALSE;
}

static void qiv_engine_view_size_allocate(GtkWidget* widget, GtkAllocation* allocation) {
  gtk_widget_set_allocation(widget, allocation);
  if (GtkWidget* child = visibleChild(QIV_ENGINE_VIEW(widget))) {
    GtkRequisition minimum;
    gtk_widget_get_preferred_size(child, &minimum, nullptr);
    gtk_widget_size_allocate(child, allocation);
  }
}

static void qiv_engine_view_get_preferred_width(GtkWidget* widget, gint* minimum, gint* natural) {
  *minimum = *natural = 0;
  if (GtkWidget* child = visibleChild(QIV_ENGINE_VIEW(widget))) {
    gtk_widget_get_preferred_width(child, minimum, natural);
  }
}

static void qiv_engine_view_get_preferred_height(GtkWidget* widget, gint* minimum, gint* natural) {
  *minimum = *natural = 0;
  if (GtkWidget* child = visibleChild(QIV_ENGINE_VIEW(widget))) {
    gtk_widget_get_preferred_height(child, minimum, natural);
  }
}

static void qiv_engine_view_add(GtkContainer* container, GtkWidget* child) {
  QivEngineView* self = QIV_ENGINE_VIEW(container);
  GTK_CONTAINER_CLASS(qiv_engine_view_parent_class)->add(container, child);
  if (gtk_bin_get_child(GTK_BIN(self)) != child) return;  // refused: the bin was full
  unwatchChild(self->state);
  self->state->watchedChild = child;
  self->state->childVisibleHandler =
      g_signal_connect(child, "notify::visible", G_CALLBACK(onChildVisible), self);
  scheduleFirstFramePass(self);
}

static void qiv_engine_view_remove(GtkContainer* container, GtkWidget* child) {
  QivEngineView* self = QIV_ENGINE_VIEW(container);
  if (self->state->watchedChild == child) unwatchChild(self->state);
  GTK_CONTAINER_CLASS(qiv_engine_view_parent_class)->remove(container, child);
}

static void qiv_engine_view_dispose(GObject* object) {
  QivEngineView* self = QIV_ENGINE_VIEW(object);
  ViewState* state = self->state;
  g_clear_handle_id(&state->startSource, g_source_remove);
  g_clear_handle_id(&state->passSource, g_source_remove);
  g_clear_handle_id(&state->preflightLoadSource, g_source_remove);
  g_clear_handle_id(&state->preflightFallbackSource, g_source_remove);
  g_clear_handle_id(&state->replaySource, g_source_remove);
  disconnectKeyWindow(state);
  dropHeldKeys(state);
  disarmAfterPaint(state);
  disarmPreflightPaint(state);
  g_clear_object(&state->preflightIcon);
  G_OBJECT_CLASS(qiv_engine_view_parent_class)->dispose(object);
  // The library's content is gone now; the plug-ins go while the view they
  // serve still exists.
  state->context.reset();
  state->registry.reset();
  g_clear_object(&state->project);
}

static void qiv_engine_view_finalize(GObject* object) {
  delete QIV_ENGINE_VIEW(object)->state;
  G_OBJECT_CLASS(qiv_engine_view_parent_class)->finalize(object);
}

static void qiv_engine_view_class_init(QivEngineViewClass* klass) {
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  object_class->dispose = qiv_engine_view_dispose;
  object_class->finalize = qiv_engine_view_finalize;

  GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
  widget_class->realize = qiv_engine_view_realize;
  widget_class->map = qiv_engine_view_map;
  widget_class->draw = qiv_engine_view_draw;
  widget_class->size_allocate = qiv_engine_view_size_allocate;
  widget_class->get_preferred_width = qiv_engine_view_get_preferred_width;
  widget_class->get_preferred_height = qiv_engine_view_get_preferred_height;

  GtkContainerClass* container_class = GTK_CONTAINER_CLASS(klass);
  container_class->add = qiv_engine_view_add;
  container_class->remove = qiv_engine_view_remove;

  firstFrameSignal = g_signal_new("first-frame", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0,
                                  nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

static void qiv_engine_view_init(QivEngineView* self) {
  self->state = new ViewState();
  self->state->registry = std::make_unique<PluginRegistry>(GTK_WIDGET(self));
  gtk_widget_set_has_window(GTK_WIDGET(self), FALSE);
  gtk_widget_set_can_focus(GTK_WIDGET(self), TRUE);
}

QivEngineView* qiv_engine_view_new(QivEngineProject* project) {
  g_return_val_if_fail(QIV_ENGINE_IS_PROJECT(project), nullptr);
  auto* self = QIV_ENGINE_VIEW(g_object_new(qiv_engine_view_get_type(), nullptr));
  self->state->project = QIV_ENGINE_PROJECT(g_object_ref(project));
  return self;
}

void qiv_engine_view_set_background_color(QivEngineView* view, const GdkRGBA* color) {
  g_return_if_fail(QIV_ENGINE_IS_VIEW(view));
  g_return_if_fail(color != nullptr);
  view->state->background = *color;
  gtk_widget_queue_draw(GTK_WIDGET(view));
}

void qiv_engine_view_load_after_shown(QivEngineView* view, GdkPixbuf* icon) {
  g_return_if_fail(QIV_ENGINE_IS_VIEW(view));
  g_return_if_fail(icon == nullptr || GDK_IS_PIXBUF(icon));
  ViewState* state = view->state;
  g_return_if_fail(!state->loadAttempted);
  state->loadAfterShown = true;
  if (icon != nullptr) g_object_ref(icon);
  g_clear_object(&state->preflightIcon);
  state->preflightIcon = icon;
  gtk_widget_queue_draw(GTK_WIDGET(view));
}

qiv::engine::PluginRegistry* qiv_engine_view_get_plugin_registry(QivEngineView* view) {
  g_return_val_if_fail(QIV_ENGINE_IS_VIEW(view), nullptr);
  return view->state->registry.get();
}
