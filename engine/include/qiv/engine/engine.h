// The UI-engine embedding as the launcher sees it: a project object carrying
// the entry-point arguments, a view that loads and starts the application
// library, and the plug-in registry of that view.
//
// Main loop only.
#pragma once

#include <gtk/gtk.h>

#include "qiv/engine/plugin_registry.h"

G_BEGIN_DECLS

// The project: which application library to start and with what arguments.
// The library is `libqiv.so` in the folder of the running executable.
G_DECLARE_FINAL_TYPE(QivEngineProject, qiv_engine_project, QIV_ENGINE, PROJECT, GObject)

QivEngineProject* qiv_engine_project_new(void);

// Copies `arguments` (a null-terminated vector; NULL means none). They are
// handed unchanged, in order, to the library's entry point.
void qiv_engine_project_set_entrypoint_arguments(QivEngineProject* project, char** arguments);

// A null-terminated vector owned by the project; never NULL.
char** qiv_engine_project_get_entrypoint_arguments(QivEngineProject* project);

// The path of the application library; by default `libqiv.so` beside the
// resolved executable. Owned by the project.
const char* qiv_engine_project_get_library_path(QivEngineProject* project);
void qiv_engine_project_set_library_path(QivEngineProject* project, const char* path);

// The view: an ordinary GTK container whose one child is the library's root
// content. When realised it loads the project's library and calls its entry
// point. Emits "first-frame" (no arguments) once, after the first frame that
// holds the library's content has been drawn. The view keeps its own
// reference to the project.
G_DECLARE_FINAL_TYPE(QivEngineView, qiv_engine_view, QIV_ENGINE, VIEW, GtkBin)

QivEngineView* qiv_engine_view_new(QivEngineProject* project);

// The colour shown until the library draws.
void qiv_engine_view_set_background_color(QivEngineView* view, const GdkRGBA* color);

// The view's plug-in registry; owned by the view.
qiv::engine::PluginRegistry* qiv_engine_view_get_plugin_registry(QivEngineView* view);

// A registrar for the plug-in `name`, owned by the caller until released with
// qiv_engine_plugin_registrar_release.
qiv::engine::PluginRegistrar* qiv_engine_plugin_registry_get_registrar_for_plugin(
    qiv::engine::PluginRegistry* registry, const char* name);
void qiv_engine_plugin_registrar_release(qiv::engine::PluginRegistrar* registrar);

G_END_DECLS
