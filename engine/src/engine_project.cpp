/*
 * Holds the library path and argument vector with which an engine view loads and starts its
 * library. Both get defaults at construction, setters replace them with private copies, and
 * getters lend the stored pointers, valid only until the next set or finalisation.
 */
#include <string>

#include "executable_directory.h"
#include "qiv/engine/engine.h"

struct _QivEngineProject {
  GObject parent_instance;
  char** arguments;     // owned, null-terminated, never NULL
  char* library_path;   // owned, never NULL
};

G_DEFINE_TYPE(QivEngineProject, qiv_engine_project, G_TYPE_OBJECT)

namespace {

constexpr const char* kLibraryFileName = "libqiv.so";

char* defaultLibraryPath() {
  auto dir = qiv::engine::internal::executableDirectory();
  // A bare name has no slash, so dlopen looks it up on the linker's search path.
  if (!dir) return g_strdup(kLibraryFileName);
  return g_build_filename(dir->c_str(), kLibraryFileName, nullptr);
}

}  // namespace

static void qiv_engine_project_finalize(GObject* object) {
  QivEngineProject* self = QIV_ENGINE_PROJECT(object);
  g_clear_pointer(&self->arguments, g_strfreev);
  g_clear_pointer(&self->library_path, g_free);
  G_OBJECT_CLASS(qiv_engine_project_parent_class)->finalize(object);
}

static void qiv_engine_project_class_init(QivEngineProjectClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = qiv_engine_project_finalize;
}

static void qiv_engine_project_init(QivEngineProject* self) {
  // One null slot is an empty vector, so readers can loop to the terminator without a null check.
  self->arguments = g_new0(char*, 1);
  self->library_path = defaultLibraryPath();
}

QivEngineProject* qiv_engine_project_new(void) {
  return QIV_ENGINE_PROJECT(g_object_new(qiv_engine_project_get_type(), nullptr));
}

void qiv_engine_project_set_entrypoint_arguments(QivEngineProject* project, char** arguments) {
  g_return_if_fail(QIV_ENGINE_IS_PROJECT(project));
  // Copied before the old vector is freed, since callers may pass back what the getter returned;
  // null means no arguments.
  char** copy = arguments != nullptr ? g_strdupv(arguments) : g_new0(char*, 1);
  g_strfreev(project->arguments);
  project->arguments = copy;
}

char** qiv_engine_project_get_entrypoint_arguments(QivEngineProject* project) {
  g_return_val_if_fail(QIV_ENGINE_IS_PROJECT(project), nullptr);
  return project->arguments;
}

const char* qiv_engine_project_get_library_path(QivEngineProject* project) {
  g_return_val_if_fail(QIV_ENGINE_IS_PROJECT(project), nullptr);
  return project->library_path;
}

void qiv_engine_project_set_library_path(QivEngineProject* project, const char* path) {
  g_return_if_fail(QIV_ENGINE_IS_PROJECT(project));
  g_return_if_fail(path != nullptr);
  // Same order as for the arguments: path may be the stored string itself.
  char* copy = g_strdup(path);
  g_free(project->library_path);
  project->library_path = copy;
}
