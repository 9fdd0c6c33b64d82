/*
 * Opens the native library once, resolves its symbols on demand and turns failed statuses into
 * exceptions carrying the library's own error text. The single instance and the event handler live
 * in function-level statics, and the handler outlasts a replaced instance. Native events arrive on
 * another thread and are posted to the GLib main context, where the handler runs. Reading and
 * replacing the handler therefore both belong on the main loop.
 */
#include "tamboro/src/tamboro_library.h"

#include <dlfcn.h>
#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qiv::tamboro {
namespace {

std::unique_ptr<TamboroLibrary>& slot() {
  static std::unique_ptr<TamboroLibrary> library;
  return library;
}

std::function<void(std::int32_t, std::int32_t, std::int32_t)>& handler() {
  static std::function<void(std::int32_t, std::int32_t, std::int32_t)> h;
  return h;
}

struct NativeEvent {
  std::int32_t type, a, b;
};

// Runs on the library's own thread: only posts.
void onNativeEventEntry(std::int32_t type, std::int32_t a, std::int32_t b) {
  // Always through a source of its own: g_main_context_invoke would run the
  // handler right here when no thread holds the main context at that moment.
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority; this puts events level with ordinary timers and
  // sources.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* e = static_cast<NativeEvent*>(data);
        // With no handler set the event is dropped.
        if (handler()) handler()(e->type, e->a, e->b);
        return G_SOURCE_REMOVE;
      },
      new NativeEvent{type, a, b}, [](gpointer data) { delete static_cast<NativeEvent*>(data); });
  // Attaching is allowed from any thread. The context takes its own reference, so the one from
  // creation is released next, and the source frees the NativeEvent when it is destroyed.
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace

TamboroLibrary::TamboroLibrary(TamboroBindings::Lookup lookup)
    : bindings_(std::make_unique<TamboroBindings>(std::move(lookup))) {}

// Opens the library on first use; an unset or empty TAMBORO_LIBRARY means the default name. A
// failed open throws and leaves the slot empty, so the next call tries again.
TamboroLibrary& TamboroLibrary::instance() {
  auto& library = slot();
  if (library) return *library;
  const char* path = std::getenv("TAMBORO_LIBRARY");
  const char* name = path && *path ? path : "libtamboro.so";
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = dlerror();
    throw TamboroLoadError(error ? error : std::string("cannot open ") + name);
  }
  // The handle stays open for the life of the process.
  library.reset(new TamboroLibrary([handle](const char* symbol, std::string& error) -> void* {
    // Clears any older error, so text read after a failed dlsym belongs to this symbol.
    dlerror();
    void* address = dlsym(handle, symbol);
    if (!address) {
      const char* text = dlerror();
      error = text ? text : std::string(symbol) + ": symbol not found";
    }
    return address;
  }));
  return *library;
}

// Destroys the previous instance with its bindings, so references to it become invalid.
TamboroLibrary& TamboroLibrary::installForTesting(TamboroBindings::Lookup lookup) {
  slot().reset(new TamboroLibrary(std::move(lookup)));
  return *slot();
}

void TamboroLibrary::resetForTesting() { slot().reset(); }

// Calls once with null to measure and once to fill. A failure gives nullopt; a size below
// `minimum` gives an empty vector without a second call, so callers can tell the two apart.
std::optional<std::vector<std::uint8_t>> TamboroLibrary::sizedCall(const SizedFunction& function,
                                                                    std::int32_t minimum) {
  std::int32_t cell = 0;
  if (function(nullptr, &cell) != 0) return std::nullopt;
  if (cell < minimum) return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> buffer(static_cast<size_t>(cell), 0);
  std::int32_t measured = cell;
  if (function(buffer.data(), &cell) != 0) return std::nullopt;
  // Never trust a second answer beyond the buffer we handed over.
  buffer.resize(static_cast<size_t>(std::clamp(cell, 0, measured)));
  return buffer;
}

// Without `kind`, status 1 becomes invalidArgument and any other nonzero status failed; a given
// `kind` overrides both.
void TamboroLibrary::checkResult(std::int32_t status, std::optional<TamboroErrorKind> kind) {
  if (status == 0) return;
  // Read before the message calls, so the code is the one left by the failed operation.
  std::int32_t code = bindings_->tb_last_error_code();
  std::string text;
  auto bytes = sizedCall(
      [this](std::uint8_t* out, std::int32_t* len) {
        return bindings_->tb_last_error_message(reinterpret_cast<char*>(out), len);
      },
      2);
  if (bytes && !bytes->empty()) {
    auto end = std::find(bytes->begin(), bytes->end(), std::uint8_t{0});
    text.assign(bytes->begin(), end);
  }
  if (text.empty()) text = "the native layer gave no detail";
  TamboroErrorKind chosen = kind ? *kind : status == 1 ? TamboroErrorKind::invalidArgument : TamboroErrorKind::failed;
  throw TamboroException(chosen, std::move(text), code);
}

// The C callback carries no context pointer, which is why the handler is kept in a static.
TbEventEntry TamboroLibrary::eventEntry() { return &onNativeEventEntry; }

void TamboroLibrary::setEventHandler(std::function<void(std::int32_t, std::int32_t, std::int32_t)> h) {
  handler() = std::move(h);
}

}  // namespace qiv::tamboro
