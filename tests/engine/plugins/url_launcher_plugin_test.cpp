/*
 * Checks that the URL launcher plug-in recognises URLs that have a handler and passes them on
 * unchanged. Before the first test the suite installs a shell script as the desktop handler of a
 * scheme of its own. A launch then runs from the plug-in through the desktop's handler lookup to
 * that script, which leaves the URL in launchedFile_ for the test to read. The scratch and XDG
 * directories come from the environment, which must be set up before the program starts.
 */
#include "qiv/plugins/url_launcher_plugin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "engine/plugins/plugin_host.h"
#include "qiv/engine/plugin_names.h"
#include "qiv/engine/plugins/url_launcher.h"
#include "support/main_loop_pump.h"

namespace qiv::engine {
namespace {

using test::pumpUntil;

// Answers an unset variable as the empty string, since a std::string must not be built from a null
// pointer.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A missing file gives nullopt, distinct from an empty one, so that callers can poll until the
// file appears.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The test's HOME gets a desktop handler for the scheme "qiv-test" that
// writes the URL it was given into a file, the stand-in for a browser.
class UrlLauncherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string scratch = env("QIV_TEST_SCRATCH");
    ASSERT_FALSE(scratch.empty()) << "run through run-test.sh";
    launchedFile_ = scratch + "/launched";
    const std::string handler = scratch + "/handler.sh";
    // The script writes to a .part file and renames it only when complete, so a test polling for
    // launchedFile_ cannot read half a URL.
    writeFile(handler, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + launchedFile_ + ".part\" && mv \"" + launchedFile_ +
                           ".part\" \"" + launchedFile_ + "\"\n");
    chmod(handler.c_str(), 0755);
    const std::string applications = env("XDG_DATA_HOME") + "/applications";
    g_mkdir_with_parents(applications.c_str(), 0700);
    // The launch puts the URL in place of %u, and it reaches the script as its first argument. The
    // MimeType entry is what ties the handler to the scheme.
    writeFile(applications + "/qiv-test-handler.desktop",
              "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" + handler +
                  " %u\nMimeType=x-scheme-handler/qiv-test;\n");
    writeFile(env("XDG_CONFIG_HOME") + "/mimeapps.list",
              "[Default Applications]\nx-scheme-handler/qiv-test=qiv-test-handler.desktop\n");
  }

  void SetUp() override {
    launcher_ = host_.registerPlugin<UrlLauncher>(&qiv_url_launcher_plugin_register_with_registrar,
                                                  kUrlLauncherPluginName);
    ASSERT_NE(launcher_, nullptr);
  }

  // Waits for the completion, and fails the test if it fires twice or before launch has returned.
  std::optional<bool> launch(const std::string& url) {
    std::optional<bool> launched;
    launcher_->launch(url, [&](bool ok) {
      EXPECT_FALSE(launched.has_value()) << "completion called twice";
      launched = ok;
    });
    EXPECT_FALSE(launched.has_value()) << "completion called inside the call";
    EXPECT_TRUE(pumpUntil([&] { return launched.has_value(); }));
    return launched;
  }

  static inline std::string launchedFile_;
  test::PluginHost host_;
  std::shared_ptr<UrlLauncher> launcher_;
};

TEST_F(UrlLauncherTest, CanLaunchOnlyAbsoluteUrlsWithAHandler) {
  // Each false case lacks something different: a handler, a scheme, a scheme again but with a path
  // that exists, and finally any text.
  const struct {
    const char* url;
    bool expected;
  } cases[] = {
      {"qiv-test://open?task=1", true},
      {"qiv-unhandled://x", false},
      {"not a url", false},
      {"/etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(launcher_->canLaunch(c.url), c.expected) << c.url;
}

TEST_F(UrlLauncherTest, LaunchHandsTheUrlToItsHandler) {
  const std::string url = "qiv-test://release/v1.2?a=b%20c&d=e";
  EXPECT_EQ(launch(url), true);
  // The answer may come before the script has finished, so the file needs a wait of its own.
  ASSERT_TRUE(pumpUntil([&] { return readFile(launchedFile_).has_value(); }));
  // The %20 and the & must arrive untouched, neither decoded nor taken as shell syntax.
  EXPECT_EQ(readFile(launchedFile_), url);
}

TEST_F(UrlLauncherTest, LaunchAnswersFalseForWhatCannotBeOpened) {
  EXPECT_EQ(launch("qiv-unhandled://x"), false);
  EXPECT_EQ(launch("not a url"), false);
}

}  // namespace
}  // namespace qiv::engine
