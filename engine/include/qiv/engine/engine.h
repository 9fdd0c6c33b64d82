// The UI-engine embedding as the launcher sees it: a project object carrying
// the entry-point arguments, a view that loads and starts the application
// library, and the plug-in registry of that view.
//
// Main loop only. Messages go to the GLib log domain "qiv-engine".
#pragma once

#include <gtk/gtk.h>

#include "qiv/engine/plugin_registry.h"

G_BEGIN_DECLS

// The project: which application library to start and with what arguments.
G_DECLARE_FINAL_TYPE(QivEngineProject, qiv_engine_project, QIV_ENGINE, PROJECT, GObject)

// A project with no arguments and the default library path. The caller owns
// the returned reference.
QivEngineProject* qiv_engine_project_new(void);

// Copies `arguments` (a null-terminated vector; NULL means none). They are
// handed unchanged, in order, to the library's entry point. The caller keeps
// ownership of `arguments`.
void qiv_engine_project_set_entrypoint_arguments(QivEngineProject* project, char** arguments);

// A null-terminated vector owned by the project, valid until the arguments
// are set again; never NULL (empty when none were set).
char** qiv_engine_project_get_entrypoint_arguments(QivEngineProject* project);

// The path of the application library: by default `libqiv.so` in the folder
// of the resolved /proc/self/exe (plain "libqiv.so", found through the
// loader's search path, when that link does not resolve). Owned by the
// project, valid until the path is set again.
const char* qiv_engine_project_get_library_path(QivEngineProject* project);
// Copies `path`; it takes effect for views realised afterwards.
void qiv_engine_project_set_library_path(QivEngineProject* project, const char* path);

// The view: an ordinary GTK container without a window of its own, whose one
// child is the library's root content. It keeps its own reference to the
// project.
//
// Start of the library: when the view is first realised it loads the
// project's library (dlopen, RTLD_LAZY) and looks up `qiv_library_entry`
// (library_entry.h); a library that does not load or lacks the symbol is
// reported with g_critical naming the path and the loader's message, and the
// view stays empty. The entry is called once, on the first main-loop turn
// after realisation, so that plug-ins registered right after realising the
// view (as the launcher does) are published before the library runs. The
// library is never unloaded: it registers types and leaves callbacks on the
// main loop that must stay callable for the life of the process. While it
// loads, a short-lived thread reads fontconfig's configuration, which the
// library's first layout needs.
//
// Until the library has added visible content the view paints its
// background colour.
//
// Preflight (qiv_engine_view_load_after_shown): the library is then not
// loaded at realisation. The embedder shows the window itself, the view
// paints its background with the icon centred, and only after the frame
// clock has finished that paint (on the next main-loop turn, once the X
// requests are flushed) does it load the library; the entry follows on the
// turn after, as above. A window that is shown but not painted within
// 500 ms (started iconified, say) gets its library then. The window is thus on screen while the library
// loads and lays out its first frame, which then replaces the view's own.
//
// "first-frame" (no arguments, G_SIGNAL_RUN_LAST) is emitted exactly once,
// after the first frame that holds the library's content has been drawn:
// - If the window is already mapped, after the frame clock's paint in which
//   the content was drawn ("after-paint").
// - If the window is not mapped yet (the launcher shows it only from this
//   signal), GTK paints nothing: an unmapped toplevel gets no frame-clock
//   paints, and gtk_widget_draw() skips every widget that is not mapped.
//   The view then renders its content once off screen: it lays out its
//   subtree in the allocation the window gave it when it was realised
//   (gtk_window_realize allocates the default size), maps only its own
//   subtree, draws it into a cairo image surface with gtk_widget_draw() and
//   unmaps it again. The view has no X window and GTK 3 child windows are
//   client-side, so this pass sends no map request for the toplevel to the
//   X server (a native child window the library may have would be mapped
//   inside the still unmapped toplevel, so it stays unviewable): the
//   toplevel stays unmapped until the signal's handler shows it, and the
//   library's draw handlers have really run once by then. The library's
//   widgets therefore see "map", "unmap" and, when the window is shown,
//   "map" again.
//
// Key presses: the window takes them from the moment it shows, before the
// library's content can act on them. From realisation until a widget of
// that content takes the window's focus, the presses reaching the window
// are held (at most 256) and handed to the window again, in order, on an
// idle turn after that focus change; the window losing the focus first
// drops them (they were typed for a window the user has left).
G_DECLARE_FINAL_TYPE(QivEngineView, qiv_engine_view, QIV_ENGINE, VIEW, GtkBin)

// A new floating view for `project` (which must not be NULL).
QivEngineView* qiv_engine_view_new(QivEngineProject* project);

// The colour shown until the library draws; copied. The default is opaque
// black.
void qiv_engine_view_set_background_color(QivEngineView* view, const GdkRGBA* color);

// Switches `view` to preflight (see above). Call before the view is
// realised; `icon` (may be NULL) is referenced, and drawn at its own size
// in device pixels, scaled down only to fit half the view. "first-frame" keeps its meaning:
// the first frame holding the library's content.
void qiv_engine_view_load_after_shown(QivEngineView* view, GdkPixbuf* icon);

// The view's plug-in registry; owned by the view and valid as long as it.
qiv::engine::PluginRegistry* qiv_engine_view_get_plugin_registry(QivEngineView* view);

// A registrar for the plug-in `name`, owned by the caller until released with
// qiv_engine_plugin_registrar_release. The registry must outlive it.
qiv::engine::PluginRegistrar* qiv_engine_plugin_registry_get_registrar_for_plugin(
    qiv::engine::PluginRegistry* registry, const char* name);
// Frees `registrar`; NULL is ignored. What the plug-in published stays.
void qiv_engine_plugin_registrar_release(qiv::engine::PluginRegistrar* registrar);

G_END_DECLS
