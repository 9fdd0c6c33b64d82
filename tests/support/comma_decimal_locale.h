// LC_NUMERIC set to a locale that writes decimals with a comma (de_DE.UTF-8),
// as GTK sets it for a German desktop, for the lifetime of the object. The
// locale is compiled with localedef into a private folder named by LOCPATH,
// so nothing beyond Debian's `locales` package is needed and nothing of the
// system changes. Main thread only; header-only.
#pragma once

#include <glib.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace qiv::test {

class CommaDecimalLocale {
 public:
  static constexpr const char* kName = "de_DE.UTF-8";

  CommaDecimalLocale() {
    char pattern[] = "/tmp/qiv-locale.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      why_ = "no temporary folder";
      return;
    }
    folder_ = pattern;
    const std::string output = folder_ + "/" + kName;
    const gchar* argv[] = {"localedef", "-i", "de_DE", "-f", "UTF-8", output.c_str(), nullptr};
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    // localedef exits 1 on mere warnings; whether the locale loads decides.
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL);
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, flags, nullptr, nullptr, nullptr, &err, &status,
                      &error)) {
      why_ = std::string("localedef could not run (install Debian's locales package): ") + error->message;
      g_error_free(error);
      return;
    }
    const std::string errors = err ? err : "";
    g_free(err);
    if (const char* old = std::getenv("LOCPATH")) savedPath_ = old;
    setenv("LOCPATH", folder_.c_str(), 1);
    savedNumeric_ = std::setlocale(LC_NUMERIC, nullptr);
    if (std::setlocale(LC_NUMERIC, kName) == nullptr || std::localeconv()->decimal_point != std::string(",")) {
      why_ = std::string("the locale ") + kName + " could not be made: " + errors;
      restore();
      return;
    }
    active_ = true;
  }
  ~CommaDecimalLocale() { restore(); }
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

  bool active() const { return active_; }
  // Why the locale is not active.
  const std::string& why() const { return why_; }

 private:
  void restore() {
    if (!savedNumeric_.empty()) std::setlocale(LC_NUMERIC, savedNumeric_.c_str());
    savedNumeric_.clear();
    if (savedPath_) {
      setenv("LOCPATH", savedPath_->c_str(), 1);
    } else {
      unsetenv("LOCPATH");
    }
    savedPath_.reset();
    active_ = false;
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
      folder_.clear();
    }
  }

  std::string folder_;
  std::string savedNumeric_;
  std::optional<std::string> savedPath_;
  std::string why_;
  bool active_ = false;
};

}  // namespace qiv::test
