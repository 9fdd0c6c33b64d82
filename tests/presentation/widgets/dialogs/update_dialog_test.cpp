#include "presentation/widgets/dialogs/update_dialog.h"

#include <gtest/gtest.h>
#include <gtkmm/button.h>

#include <filesystem>
#include <fstream>

#include "core/utils/hashing.h"
#include "qiv/engine/plugins/url_launcher.h"
#include "support/async_test.h"
#include "support/release_server.h"
#include "support/ui_driver.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Accepts any address and reports success at once, so a "Could not open" failure in a test has to
// come from the dialog's own side and not from the launcher.
class FakeUrlLauncher : public engine::UrlLauncher {
 public:
  bool canLaunch(const std::string&) override { return true; }
  void launch(std::string url, std::function<void(bool)> done) override {
    // Stored before `done` runs, so code reacting to the callback already finds the address
    // recorded.
    opened.push_back(url);
    done(true);
  }
  std::vector<std::string> opened;
};

// A file that cannot be opened reads as an empty string, so a comparison fails instead of an
// exception ending the test.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class UpdateDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(test::initGtkForTests()) << "needs an X display"; }
  void SetUp() override {
    appImage_ = server_.folder() / "Qiv-x86_64.AppImage";
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // permissions change and before `serve` hashes the payload. The 3 bytes here against the
    // payload's 204800 let a test tell by size which file is installed.
    std::ofstream(appImage_) << "old";
    fs::permissions(appImage_, fs::perms(0755));
    std::ofstream(server_.folder() / "payload") << std::string(200 * 1024, 'p');
  }

  // Serves release `tag` with an AppImage asset (when `withAppImage`) whose
  // checksum is `digest` (the payload's when empty).
  void serve(const std::string& tag, bool withAppImage, std::string digest = "", json asset = json()) {
    // Passing a digest of one's own is how a test makes the checksum disagree with the payload.
    if (digest.empty()) digest = sha256Hex(readFile(server_.folder() / "payload"));
    // The brace levels matter: the outer list holds the array's elements, and its single element
    // is a list of two name/value pairs, which nlohmann::json turns into an object.
    json assets = json::array({{{"name", "SHA256SUMS"}, {"browser_download_url", server_.url("/sums")}}});
    if (withAppImage) {
      assets.push_back({{"name", "qiv-" + tag + "-x86_64.AppImage"}, {"browser_download_url", server_.url("/asset")}});
    }
    json release = {{"tag_name", "v" + tag}, {"body", "What changed"}, {"html_url", "https://127.0.0.1/page"},
                    {"assets", assets}};
    // A null `asset` means the whole payload is sent; a test passes its own route to change how
    // the download behaves.
    if (asset.is_null()) asset = {{"file", (server_.folder() / "payload").string()}};
    // The checksum line names the same file as the asset entry, both built from `tag`, e.g.
    // "qiv-2.0.0-x86_64.AppImage". `/asset` is routed even without an AppImage; the release then
    // just does not list it.
    server_.setRoutes({{"/latest", {{"body", release.dump()}}},
                       {"/sums", {{"body", digest + "  qiv-" + tag + "-x86_64.AppImage\n"}}},
                       {"/asset", asset}});
  }

  std::unique_ptr<UpdateDialog> open(bool asAppImage, std::function<Task<bool>()> beforeRestart = {}) {
    UpdateDialog::Dependencies dependencies;
    dependencies.urls = urls_;
    dependencies.beforeRestart = std::move(beforeRestart);
    dependencies.runningVersion = []() -> Task<std::string> { co_return "1.0.0"; };
    dependencies.endProcess = [this] { ++ended_; };
    dependencies.makeService = [this, asAppImage] {
      UpdateServiceOptions options;
      options.latestReleaseUri = server_.url("/latest");
      options.trustedCertificates = server_.caFile();
      // Without this path the service is not told of any AppImage to replace, which stands for a
      // program running some other way.
      if (asAppImage) options.appImagePath = appImage_.string();
      return UpdateService::createForTesting(options);
    };
    auto dialog = std::make_unique<UpdateDialog>(std::move(dependencies));
    // The qualified name reaches the widget's own `show` even where the dialog class declares
    // another function of that name.
    dialog->Gtk::Widget::show();
    // EXPECT and not ASSERT, because a fatal assertion cannot return from a function that has a
    // result.
    EXPECT_TRUE(test::waitFor([&] { return dialog->stage() != UpdateStage::checking; }));
    return dialog;
  }

  // Labels come in the order the widget search finds them, and callers compare that order too.
  // Buttons without a label are left out.
  static std::vector<std::string> buttons(UpdateDialog& dialog) {
    std::vector<std::string> labels;
    for (Gtk::Button* button : test::findAll<Gtk::Button>(dialog)) {
      if (button->get_visible() && !button->get_label().empty()) labels.push_back(button->get_label());
    }
    return labels;
  }
  // `clicked()` emits the signal without a pointer event, so the button need not be on screen. The
  // ASSERT leaves only this helper; the calling test goes on.
  static void press(UpdateDialog& dialog, const std::string& label) {
    Gtk::Button* button = test::findButton(dialog, label);
    ASSERT_NE(button, nullptr) << label;
    button->clicked();
  }
  // The download is written beside the AppImage, under its file name with a leading dot and
  // ".update" appended.
  bool temporaryLeft() const { return fs::exists(server_.folder() / ".Qiv-x86_64.AppImage.update"); }

  test::ReleaseServer server_;
  fs::path appImage_;
  std::shared_ptr<FakeUrlLauncher> urls_ = std::make_shared<FakeUrlLauncher>();
  int ended_ = 0;
};

TEST_F(UpdateDialogTest, OffersWhatFitsTheReleaseAndTheWayTheProgramRuns) {
  struct Case {
    std::string tag;
    bool withAppImage, asAppImage;
    UpdateStage stage;
    std::vector<std::string> buttons;
  };
  // Install needs both an AppImage asset and a program running as one; Download needs the asset
  // without the latter; otherwise only the release page is left. An older release, 0.9.0 against
  // 1.0.0, counts as up to date.
  const std::vector<Case> cases = {
      {"2.0.0", true, false, UpdateStage::available, {"Later", "Download"}},
      {"2.0.0", false, false, UpdateStage::available, {"Later", "Open Release Page"}},
      {"2.0.0", false, true, UpdateStage::available, {"Later", "Open Release Page"}},
      {"2.0.0", true, true, UpdateStage::available, {"Later", "Open Release Page", "Install"}},
      {"1.0.0", true, true, UpdateStage::upToDate, {"OK"}},
      {"0.9.0", true, true, UpdateStage::upToDate, {"OK"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag + (c.withAppImage ? " with" : " without") + " asset, " + (c.asAppImage ? "as" : "not as") +
                 " AppImage");
    serve(c.tag, c.withAppImage);
    auto dialog = open(c.asAppImage);
    EXPECT_EQ(dialog->stage(), c.stage);
    EXPECT_EQ(buttons(*dialog), c.buttons);
    if (c.stage == UpdateStage::upToDate) {
      EXPECT_TRUE(test::findLabel(*dialog, "Qiv 1.0.0 is the latest version."));
    } else {
      EXPECT_TRUE(test::findLabel(*dialog, "Qiv " + c.tag + " is available (you have 1.0.0)."));
      EXPECT_TRUE(test::findLabel(*dialog, "What changed"));
    }
  }
  serve("2.0.0", true);
  auto dialog = open(false);
  press(*dialog, "Download");
  ASSERT_TRUE(test::waitFor([&] { return !urls_->opened.empty(); }));
  EXPECT_EQ(urls_->opened.back(), server_.url("/asset"));
}

TEST_F(UpdateDialogTest, InstallsAndRestartsOnlyWhenTheExitSequenceAgrees) {
  serve("2.0.0", true);
  bool agree = false;
  int asked = 0;
  // `agree` is captured by reference and read at each call, so changing it later changes the
  // answer to the second press.
  auto dialog = open(true, [&]() -> Task<bool> {
    ++asked;
    co_return agree;
  });
  press(*dialog, "Install");
  ASSERT_TRUE(test::waitFor([&] { return dialog->stage() == UpdateStage::installed; }));
  EXPECT_TRUE(test::findLabel(*dialog, "Qiv 2.0.0 is installed. Restart to start using it."));
  EXPECT_EQ(readFile(appImage_).size(), 200u * 1024);
  EXPECT_EQ(buttons(*dialog), (std::vector<std::string>{"Later", "Restart Now"}));
  press(*dialog, "Restart Now");
  ASSERT_TRUE(test::waitFor([&] { return asked == 1; }));
  // `asked` rises before the dialog has the answer; settling lets it act on the refusal, so the
  // zero below is not read too early.
  test::settle();
  EXPECT_EQ(ended_, 0) << "a cancelled exit keeps the program and the dialog";
  EXPECT_EQ(dialog->stage(), UpdateStage::installed);
  // Agreeing schedules the relaunch (its shell waits for this test to end;
  // the AppImage is gone by then, so it ends too) and ends the process.
  agree = true;
  press(*dialog, "Restart Now");
  ASSERT_TRUE(test::waitFor([&] { return ended_ == 1; }));
}

TEST_F(UpdateDialogTest, CancellingADownloadGoesBackToTheOfferAndInstallStartsAfresh) {
  // The route announces 1 << 20 bytes, shown as 1.0 MB, and stalls after the first 4.0 KB, which
  // holds the dialog in its downloading state until the test acts.
  serve("2.0.0", true, "", {{"stall", true}, {"length", 1 << 20}});
  auto dialog = open(true);
  // The second round shows that a cancelled download leaves nothing behind that would change the
  // next one.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    press(*dialog, "Install");
    ASSERT_TRUE(test::waitFor([&] { return test::findLabel(*dialog, "4.0 KB of 1.0 MB") != nullptr; }));
    EXPECT_TRUE(test::findLabel(*dialog, "Downloading Qiv 2.0.0..."));
    EXPECT_EQ(buttons(*dialog), std::vector<std::string>{"Cancel"});
    press(*dialog, "Cancel");
    ASSERT_TRUE(test::waitFor([&] { return dialog->stage() == UpdateStage::available; }, 20s));
    EXPECT_EQ(dialog->release()->tag, "2.0.0");
    EXPECT_FALSE(temporaryLeft());
  }
  // Closing the dialog mid-download stops it as well.
  press(*dialog, "Install");
  // The temporary file has to be seen first; otherwise the wait for its absence could succeed
  // before the download had begun.
  ASSERT_TRUE(test::waitFor([&] { return temporaryLeft(); }));
  dialog.reset();
  ASSERT_TRUE(test::waitFor([&] { return !temporaryLeft(); }, 20s));
  EXPECT_EQ(readFile(appImage_), "old");
}

TEST_F(UpdateDialogTest, AFailureShowsItsMessageWithCloseOpenReleasePageAndRetry) {
  // Sixty-four digits give a well-formed SHA-256 value, so the failure comes from the comparison
  // and not from an unreadable checksum line.
  serve("2.0.0", true, std::string(64, 'f'));
  auto dialog = open(true);
  press(*dialog, "Install");
  ASSERT_TRUE(test::waitFor([&] { return dialog->stage() == UpdateStage::failed; }));
  EXPECT_TRUE(test::findLabel(*dialog, "The downloaded file does not match its published checksum"));
  EXPECT_EQ(buttons(*dialog), (std::vector<std::string>{"Close", "Open Release Page", "Retry"}));
  press(*dialog, "Open Release Page");
  ASSERT_TRUE(test::waitFor([&] { return !urls_->opened.empty(); }));
  EXPECT_EQ(urls_->opened.back(), "https://127.0.0.1/page");
  press(*dialog, "Retry");
  // Retry leads back to the offer, not straight into another download.
  ASSERT_TRUE(test::waitFor([&] { return dialog->stage() == UpdateStage::available; }));

  // A page address that is not https is never handed to the browser.
  json release = {{"tag_name", "3.0.0"}, {"html_url", "http://127.0.0.1/page"}};
  server_.setRoutes({{"/latest", {{"body", release.dump()}}}});
  press(*dialog, "Later");
  dialog = open(false);
  press(*dialog, "Open Release Page");
  ASSERT_TRUE(test::waitFor([&] { return dialog->stage() == UpdateStage::failed; }));
  EXPECT_TRUE(test::findLabel(*dialog, "Could not open http://127.0.0.1/page"));
  // Still the one https address from before: the refused page never reached the launcher.
  EXPECT_EQ(urls_->opened.size(), 1u);

  server_.setRoutes({{"/latest", {{"status", 500}}}});
  press(*dialog, "Retry");
  // The dialog already stands at `failed`, so the stage would say nothing about the new check; the
  // message does.
  ASSERT_TRUE(test::waitFor([&] { return test::findLabel(*dialog, "GitHub answered 500 for the latest release"); }));
}

}  // namespace
}  // namespace qiv
