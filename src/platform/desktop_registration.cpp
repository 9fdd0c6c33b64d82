#include "platform/desktop_registration.h"

#include <gio/gio.h>
#include <glib.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/async/gio_operation.h"
#include "core/utils/glib_ptr.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;

// The X11 class GTK gives the window: the program name ("io.zelvar.qiv",
// set by the launcher before the application object exists) with its first
// letter upper-cased. Docks match StartupWMClass against it to group the
// window with its entry; WM_CLASS reads "io.zelvar.qiv", "Io.zelvar.qiv".
constexpr std::string_view kWindowClass = "Io.zelvar.qiv";

// Characters that force quoting of an Exec argument.
constexpr std::string_view kExecReserved = " \t\n\"'\\><~|&;$*?#()`";


void throwIfError(GError* raw) {
  GErrorPtr error(raw);
  if (error) {
    throw std::runtime_error(error->message);
  }
}

std::string readFile(const fs::path& path) {
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  g_file_get_contents(path.c_str(), &contents, &length, &error);
  throwIfError(error);
  std::string text(contents, length);
  g_free(contents);
  return text;
}

// Temporary file beside `path`, then renamed over it: a reader never sees
// half an entry, and a crash leaves the old one.
void writeFileAtomically(const fs::path& path, const std::string& contents) {
  GError* error = nullptr;
  g_file_set_contents(path.c_str(), contents.data(), static_cast<gssize>(contents.size()), &error);
  throwIfError(error);
}

// The value of the entry's first Exec key; none when it has none.
std::optional<std::string> execLineOf(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string_view line(text.data() + start, end - start);
    if (line.starts_with("Exec=")) {
      return std::string(line);
    }
    start = end + 1;
  }
  return std::nullopt;
}

// The icon beside the running executable (not the image file): the asset
// first, then the file the launcher shows.
std::optional<fs::path> findIconFile(const std::string& executablePath) {
  if (executablePath.empty()) {
    return std::nullopt;
  }
  fs::path dir = fs::path(executablePath).parent_path();
  for (const fs::path& candidate :
       {dir / "data" / "assets" / "icons" / "app_icon.png", dir / "data" / "app_icon.png"}) {
    std::error_code ignored;
    if (fs::is_regular_file(candidate, ignored)) {
      return candidate;
    }
  }
  return std::nullopt;
}

// An existing icon is never replaced.
void installLinuxIcon(const fs::path& home, const std::string& executablePath) {
  std::optional<fs::path> source = findIconFile(executablePath);
  if (!source) {
    return;
  }
  fs::path dir = home / ".local" / "share" / "icons" / "hicolor" / "256x256" / "apps";
  fs::path target = dir / kDesktopIconFileName;
  if (fs::exists(target)) {
    return;
  }
  fs::create_directories(dir);
  writeFileAtomically(target, readFile(*source));
}

// The package is rewritten only when its text differs, so the desktop's
// own edits of the cache are not redone at every start; true when written.
bool installMimePackage(const fs::path& mimeDir) {
  fs::path target = mimeDir / "packages" / kMimePackageFileName;
  const std::string text = mimePackageText();
  if (fs::exists(target) && readFile(target) == text) return false;
  fs::create_directories(target.parent_path());
  writeFileAtomically(target, text);
  return true;
}

// Runs `tool` on `folder` (looked up on PATH) and awaits it; its outcome is
// ignored, a missing tool included.
Task<void> refreshDatabase(const gchar* tool, fs::path folder) {
  const gchar* argv[] = {tool, folder.c_str(), nullptr};
  GError* error = nullptr;
  GSubprocess* raw = g_subprocess_newv(
      argv,
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                    G_SUBPROCESS_FLAGS_STDERR_SILENCE),
      &error);
  if (!raw) {
    g_error_free(error);  // not installed: nothing to refresh
    co_return;
  }
  GObjectPtr<GSubprocess> process(raw);
  AsyncResultPtr result = co_await gioOperation(
      [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        g_subprocess_wait_async(process.get(), cancellable, callback, data);
      });
  // Its exit status means nothing to us; only the wait's own error is freed.
  GError* waitError = nullptr;
  g_subprocess_wait_finish(process.get(), result.get(), &waitError);
  if (waitError) {
    g_error_free(waitError);
  }
}

Task<void> registerLinux(RegistrationEnvironment environment) {
  if (!environment.home) {
    co_return;
  }
  std::optional<std::string> programPath = resolveExecPath(environment);
  if (!programPath) {
    co_return;
  }
  std::optional<std::string> text = desktopEntryText(*programPath);
  if (!text) {
    co_return;  // a path no entry can start
  }
  fs::path home(*environment.home);
  fs::path applicationsDir = home / ".local" / "share" / "applications";
  fs::path entryPath = applicationsDir / kDesktopEntryFileName;

  // The whole Exec line decides: a path that merely contains ours (an entry
  // for /opt/qiv2 when we are /opt/qiv) is another program's.
  const bool entryCurrent = fs::exists(entryPath) && execLineOf(readFile(entryPath)) == execLineOf(*text);
  if (!entryCurrent) {
    fs::create_directories(applicationsDir);
    writeFileAtomically(entryPath, *text);
  }
  installLinuxIcon(home, environment.executablePath);
  if (!entryCurrent) co_await refreshDatabase("update-desktop-database", applicationsDir);
  // The type the entry declares, so that the desktop knows a .qiv file.
  fs::path mimeDir = home / ".local" / "share" / "mime";
  if (installMimePackage(mimeDir)) co_await refreshDatabase("update-mime-database", mimeDir);
}

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (!value) {
    return std::nullopt;
  }
  return std::string(value);
}

}  // namespace

RegistrationEnvironment RegistrationEnvironment::fromProcess() {
  RegistrationEnvironment environment;
  environment.home = environmentValue("HOME");
  environment.appImage = environmentValue("APPIMAGE");
  if (environment.appImage && !environment.appImage->empty()) {
    std::error_code ignored;
    const bool executableFile = fs::is_regular_file(*environment.appImage, ignored) &&
                                ::access(environment.appImage->c_str(), X_OK) == 0;
    if (!executableFile) environment.appImage.reset();
  }
  std::error_code error;
  fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    environment.executablePath = executable.string();
  }
  return environment;
}

std::optional<std::string> resolveExecPath(const RegistrationEnvironment& environment) {
  if (environment.appImage && !environment.appImage->empty()) {
    return environment.appImage;
  }
  if (!environment.executablePath.empty()) {
    return environment.executablePath;
  }
  return std::nullopt;
}

std::optional<std::string> execArgument(std::string_view path) {
  if (path.empty() || !g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr)) {
    return std::nullopt;
  }
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      return std::nullopt;
    }
  }
  std::string argument;
  if (path.find_first_of(kExecReserved) == std::string_view::npos) {
    argument = path;
  } else {
    argument = "\"";
    for (char c : path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') {
        argument += '\\';
      }
      argument += c;
    }
    argument += '"';
  }
  // The file format's string escapes are undone before the Exec quoting is
  // read, so each backslash is written twice; `%` starts a field code.
  std::string escaped;
  for (char c : argument) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '%') {
      escaped += "%%";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::optional<std::string> desktopEntryText(std::string_view programPath) {
  std::optional<std::string> exec = execArgument(programPath);
  if (!exec) {
    return std::nullopt;
  }
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Qiv\n";
  text += "Comment=Tiny outliner with time tracking\n";
  text += "Exec=" + *exec + " %f\n";
  text += "Icon=io.zelvar.qiv\n";
  text += "Categories=Utility;Office;ProjectManagement;\n";
  text += "Terminal=false\n";
  text += "StartupNotify=true\n";
  text += "StartupWMClass=" + std::string(kWindowClass) + "\n";
  text += "MimeType=" + std::string(kDatabaseMimeType) + ";\n";
  return text;
}

std::string mimePackageText() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
         "  <mime-type type=\"" + std::string(kDatabaseMimeType) + "\">\n"
         "    <comment>Qiv database</comment>\n"
         "    <icon name=\"io.zelvar.qiv\"/>\n"
         "    <glob pattern=\"*.qiv\" weight=\"60\"/>\n"
         "  </mime-type>\n"
         "</mime-info>\n";
}

Task<void> registerApp(RegistrationEnvironment environment) {
  try {
    co_await registerLinux(std::move(environment));
  } catch (...) {
    // Best effort: the desktop integration must never disturb start-up.
  }
}

Task<void> registerApp() { return registerApp(RegistrationEnvironment::fromProcess()); }

}  // namespace qiv
