#include "data/services/update/update_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/utils/hashing.h"
#include "core/async/spawn.h"
#include "support/async_test.h"
#include "support/release_server.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next step reads it.
void writeFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Gives each test its own server and, inside the server's folder, an apps folder with an old
// AppImage to replace.
class UpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appFolder_ = server_.folder() / "apps";
    fs::create_directory(appFolder_);
    appImage_ = appFolder_ / "Qiv-x86_64.AppImage";
    writeFile(appImage_, "old version");
    // The file starts without any execute bit, so the bit that the installation adds can be seen.
    fs::permissions(appImage_, fs::perms(0644));
    // 300 * 1024 + 11 = 307211 bytes, large enough for the installation test to expect more than
    // one progress report.
    payload_ = std::string(300 * 1024, 'n') + "new version";
    writeFile(server_.folder() / "payload", payload_);
  }

  std::unique_ptr<UpdateService> service(std::optional<std::string> appImage = std::nullopt) {
    UpdateServiceOptions options;
    options.latestReleaseUri = server_.url("/latest");
    // The test is on the optional, not on the text: no argument means the AppImage made in SetUp,
    // while an empty string is passed on as it is and stands for not running from an AppImage.
    options.appImagePath = appImage ? appImage : appImage_.string();
    options.trustedCertificates = server_.caFile();
    return UpdateService::createForTesting(options);
  }

  // A release 9.0.0 whose AppImage is served at /asset and whose checksum
  // file lists `digest` for it.
  ReleaseInfo release(const std::string& digest, json extraRoutes = json::object()) {
    json routes = {{"/asset", {{"file", (server_.folder() / "payload").string()}}},
                   {"/SHA256SUMS", {{"body", digest + "  qiv-9.0.0-x86_64.AppImage\n"}}}};
    // Routes given by the caller replace those of the same path, so a test can break the asset or
    // the checksum file and leave the other one working.
    routes.update(extraRoutes);
    server_.setRoutes(routes);
    ReleaseInfo info;
    info.tag = "9.0.0";
    // The AppImage must stay first and the checksum file last, because tests remove one or the
    // other by position. The size is 0 here, so the total seen in progress reports has to come
    // from the server's answer.
    info.assets = {{"qiv-9.0.0-x86_64.AppImage", server_.url("/asset"), 0},
                   {"SHA256SUMS", server_.url("/SHA256SUMS"), 0}};
    return info;
  }

  // Runs the task to its end and returns the text of its UpdateException. A task that succeeds
  // gives "no failure", which then shows up as a mismatch in the comparison; other exceptions pass
  // through to the test.
  std::string failureOf(Task<void> task) {
    try {
      test::runTask(std::move(task), 20s);
    } catch (const UpdateException& failure) {
      return failure.what();
    }
    return "no failure";
  }

  // The temporary file lies beside the AppImage, which keeps the final rename within one file
  // system.
  void expectNoTemporaryFile() { EXPECT_FALSE(fs::exists(appFolder_ / ".Qiv-x86_64.AppImage.update")); }

  test::ReleaseServer server_;
  fs::path appFolder_;
  fs::path appImage_;
  std::string payload_;
};

TEST_F(UpdateServiceTest, FetchesTheLatestReleaseOverVerifiedHttps) {
  server_.setRoutes({{"/latest", {{"body", R"({"tag_name": "v2.1.0", "body": "Notes", "assets": []})"}}}});
  // Without the test authority the server is not trusted. First: the TLS
  // layer resumes a session it verified once, whatever the later trust.
  UpdateServiceOptions untrusted;
  untrusted.latestReleaseUri = server_.url("/latest");
  auto plain = UpdateService::createForTesting(untrusted);
  std::string message;
  try {
    // The added word keeps a fetch that wrongly succeeds from being taken for a failure text.
    message = "fetched " + test::runTask(plain->fetchLatest(), 20s).tag;
  } catch (const UpdateException& failure) {
    message = failure.what();
  }
  EXPECT_EQ(message.rfind("Cannot reach GitHub: ", 0), 0u) << message;
  ReleaseInfo info = test::runTask(service()->fetchLatest(), 20s);
  EXPECT_EQ(info.tag, "2.1.0");
  EXPECT_EQ(info.notes, "Notes");
  EXPECT_NE(server_.requests().find("/latest qiv-update-check"), std::string::npos) << server_.requests();
}

TEST_F(UpdateServiceTest, ReportsEachFailureOfTheReleaseCheck) {
  struct Case {
    json route;
    std::string uri;
    std::string message;
  };
  // The expected messages are beginnings only, since some go on with the JSON parser's own words.
  const Case cases[] = {
      {{{"status", 503}, {"body", "busy"}}, "/latest", "GitHub answered 503 for the latest release"},
      {{{"body", R"({"body": "no tag"})"}}, "/latest", "Unexpected release data: release has no tag"},
      {{{"body", R"({"tag_name": 7})"}}, "/latest", "Unexpected release data"},
      {{{"body", "not json"}}, "/latest", "Unexpected release data: "},
      {{{"stall", true}}, "/latest", "GitHub did not answer in time"},
      {{}, "http://127.0.0.1:1/latest", "Cannot reach GitHub: refusing http://127.0.0.1:1/latest"},
  };
  for (const Case& c : cases) {
    server_.setRoutes({{"/latest", c.route}});
    UpdateServiceOptions options;
    // A full address is used as it stands, which lets the last case name a plain http one; other
    // entries are paths on the test server.
    options.latestReleaseUri = c.uri.rfind("http", 0) == 0 ? c.uri : server_.url(c.uri);
    options.trustedCertificates = server_.caFile();
    // Short only where the answer never comes: a loaded machine may take
    // seconds for a handshake.
    if (c.route.contains("stall")) options.requestTimeout = 2s;
    auto checker = UpdateService::createForTesting(options);
    std::string message;
    try {
      test::runTask(checker->fetchLatest(), 20s);
    } catch (const UpdateException& failure) {
      message = failure.what();
    }
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.route.dump();
  }
}

TEST_F(UpdateServiceTest, FollowsFiveHttpsRedirectsButNotSixNorAPlainOne) {
  json routes = {{"/latest", {{"body", R"({"tag_name": "1.0.0"})"}}}};
  for (int hop = 1; hop <= 6; ++hop) {
    // Hop n takes n redirects to reach the release: /hop2 leads to /hop1 and that to /latest. So
    // /hop5 uses exactly the five allowed and /hop6 needs one more.
    routes["/hop" + std::to_string(hop)] = {{"redirect", hop == 1 ? "/latest" : "/hop" + std::to_string(hop - 1)}};
  }
  routes["/to-plain"] = {{"redirect", "http://127.0.0.1:1/latest"}};
  server_.setRoutes(routes);
  auto fetchFrom = [&](const std::string& path) -> std::string {
    UpdateServiceOptions options;
    options.latestReleaseUri = server_.url(path);
    options.trustedCertificates = server_.caFile();
    try {
      return test::runTask(UpdateService::createForTesting(options)->fetchLatest(), 20s).tag;
    } catch (const UpdateException& failure) {
      return failure.what();
    }
  };
  EXPECT_EQ(fetchFrom("/hop5"), "1.0.0");
  EXPECT_EQ(fetchFrom("/hop6"), "Cannot reach GitHub: too many redirects");
  EXPECT_EQ(fetchFrom("/to-plain").rfind("Cannot reach GitHub: refusing http://", 0), 0u);
}

TEST_F(UpdateServiceTest, InstallsAMatchingAppImageInOneRenameWithItsModePlusUserExecute) {
  auto updater = service();
  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> reports;
  test::runTask(updater->installAppImage(release(sha256Hex(payload_)), {},
                                         [&](std::int64_t received, std::optional<std::int64_t> total) {
                                           reports.emplace_back(received, total);
                                         }),
                20s);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of 300 KiB.
  EXPECT_TRUE(readFile(appImage_) == payload_) << "the new version in place";
  gchar* mode = nullptr;
  // The argument list must end in a null pointer. The output of stat arrives in newly allocated
  // memory, which g_free releases below.
  const gchar* argv[] = {"stat", "-c", "%a", appImage_.c_str(), nullptr};
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &mode,
                           nullptr, nullptr, nullptr));
  EXPECT_STREQ(mode, "744\n") << "644 plus the owner's execute bit";
  g_free(mode);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().first, static_cast<std::int64_t>(payload_.size()));
  EXPECT_EQ(reports.back().second, static_cast<std::int64_t>(payload_.size()));
  EXPECT_GT(reports.size(), 1u) << "progress per chunk";
  expectNoTemporaryFile();
  EXPECT_EQ(server_.requests().find("qiv-update-check") != std::string::npos, true);
}

TEST_F(UpdateServiceTest, RefusesADownloadThatDoesNotMatchItsChecksum) {
  // Sixty-four hex digits make a well-formed line, so the refusal comes from comparing digests and
  // not from a missing entry. The service made here lives until the whole expression ends, and
  // thus outlasts the task that failureOf runs.
  EXPECT_EQ(failureOf(service()->installAppImage(release(std::string(64, '0')), {}, {})),
            "The downloaded file does not match its published checksum");
  EXPECT_EQ(readFile(appImage_), "old version");
  expectNoTemporaryFile();
}

TEST_F(UpdateServiceTest, ReportsEachFailureOfTheInstallation) {
  const std::string digest = sha256Hex(payload_);
  EXPECT_EQ(failureOf(service("")->installAppImage(release(digest), {}, {})), "Not running from an AppImage");
  // Each case starts from a complete release and spoils one thing, so the message can be traced to
  // that one cause. The AppImage is checked once after all of them, as none may touch it.
  ReleaseInfo noAppImage = release(digest);
  noAppImage.assets.erase(noAppImage.assets.begin());
  EXPECT_EQ(failureOf(service()->installAppImage(noAppImage, {}, {})), "Release 9.0.0 has no Linux AppImage");
  ReleaseInfo noSums = release(digest);
  noSums.assets.pop_back();
  EXPECT_EQ(failureOf(service()->installAppImage(noSums, {}, {})),
            "Release 9.0.0 publishes no checksums; download it manually");
  EXPECT_EQ(failureOf(service()->installAppImage(release(digest, {{"/SHA256SUMS", {{"body", digest + "  other\n"}}}}),
                                                 {}, {})),
            "qiv-9.0.0-x86_64.AppImage is not listed in SHA256SUMS");
  EXPECT_EQ(failureOf(service()->installAppImage(release(digest, {{"/SHA256SUMS", {{"status", 404}}}}), {}, {})),
            "Checksum download failed: server answered 404");
  EXPECT_EQ(failureOf(service()->installAppImage(release(digest, {{"/asset", {{"status", 500}}}}), {}, {})),
            "Download failed: server answered 500");
  ReleaseInfo plainAsset = release(digest);
  plainAsset.assets[0].downloadUrl = "http://127.0.0.1:1/asset";
  EXPECT_EQ(failureOf(service()->installAppImage(plainAsset, {}, {})).rfind("Download failed: refusing http://", 0),
            0u);
  EXPECT_EQ(failureOf(service((server_.folder() / "missing" / "Qiv.AppImage").string())
                          ->installAppImage(release(digest), {}, {})),
            "Cannot write to " + (server_.folder() / "missing").string() + "; download the new version manually");
  EXPECT_TRUE(readFile(appImage_) == "old version");
  expectNoTemporaryFile();
}

TEST_F(UpdateServiceTest, CancellingAStalledDownloadStopsAtOnceAndRemovesTheTemporaryFile) {
  auto updater = service();
  CancelSource cancel;
  ReleaseInfo info = release(sha256Hex(payload_), {{"/asset", {{"stall", true}}}});
  bool done = false, cancelled = false;
  std::optional<std::int64_t> total;
  // The coroutine writes to locals of this test by reference, so the test waits for done before it
  // reads the results.
  spawn([&]() -> Task<void> {
    try {
      co_await updater->installAppImage(info, cancel.token(),
                                        [&](std::int64_t, std::optional<std::int64_t> t) { total = t; });
    } catch (const UpdateCancelled&) {
      cancelled = true;
    }
    done = true;
  });
  // Cancelling earlier could hit the checksum fetch or the connection. A progress report proves
  // that the download itself is under way and that the temporary file should exist.
  ASSERT_TRUE(test::runMainLoopUntil([&] { return total.has_value(); }, 20s)) << "the first chunk";
  EXPECT_EQ(*total, 1 << 20);
  EXPECT_TRUE(fs::exists(appFolder_ / ".Qiv-x86_64.AppImage.update"));
  auto start = std::chrono::steady_clock::now();
  cancel.cancel();
  ASSERT_TRUE(test::runMainLoopUntil([&] { return done; }, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "not at the next chunk, which comes only after 60 s";
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(readFile(appImage_), "old version");
  expectNoTemporaryFile();
}

TEST_F(UpdateServiceTest, RelaunchesTheAppImageDetachedOnceTheWatchedProcessEnded) {
  fs::path marker = server_.folder() / "relaunched";
  // The script stands in for the new version and records how it was started: its argument count,
  // then the id of its session.
  writeFile(appImage_, "#!/bin/sh\necho \"$# $(ps -o sid= -p $$)\" > '" + marker.string() + "'\n");
  fs::permissions(appImage_, fs::perms(0755));
  // The watched process lives until the test closes its end of the pipe,
  // however long the steps before take on a loaded machine.
  int lifeline[2];
  // A read on the pipe blocks while a write end is open and returns 0 once the last one closes,
  // which ends the child.
  ASSERT_EQ(pipe(lifeline), 0);
  pid_t watched = fork();
  if (watched == 0) {
    // The child inherits a copy of the write end. If it kept that copy, its own read would never
    // see the end of the pipe.
    close(lifeline[1]);
    char byte;
    while (read(lifeline[0], &byte, 1) > 0) {
    }
    // _exit skips the exit handlers and stream flushing that the child copied from the test
    // process.
    _exit(0);
  }
  close(lifeline[0]);
  test::runTask(service()->scheduleRelaunchForTesting(watched));
  test::runMainLoopFor(200ms);
  EXPECT_FALSE(fs::exists(marker)) << "waits while the process lives";
  close(lifeline[1]);
  int status = 0;
  // An ended child keeps its process id until its parent collects it, so this wait is what makes
  // the id vanish.
  waitpid(watched, &status, 0);
  // Nothing on this process's main loop tells of the file: look every 50 ms.
  for (int i = 0; i < 200 && readFile(marker).empty(); ++i) test::runMainLoopFor(50ms);
  ASSERT_FALSE(readFile(marker).empty()) << "relaunched within 10 s";
  std::istringstream said(readFile(marker));
  int arguments = -1;
  pid_t session = 0;
  said >> arguments >> session;
  EXPECT_EQ(arguments, 0) << "started without arguments";
  EXPECT_NE(session, getsid(0)) << "in a session of its own";

  test::runTask(service("")->scheduleRelaunchForTesting(getpid()));  // nothing without an AppImage
}

}  // namespace
}  // namespace qiv
