/*
 * Puts a clipboard service with two throwing reads behind the resilient wrapper and checks that
 * those answer no value while the others pass through unchanged. Installing twice must keep the
 * first wrapper, not wrap it again.
 */
#include "presentation/widgets/task_editor/resilient_clipboard_service.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/async_test.h"

namespace qiv {
namespace {

class BrokenOffer final : public ClipboardService {
 public:
  Task<std::optional<std::string>> getPlainText() override { co_return "text"; }
  Task<std::optional<std::string>> getHtmlText() override {
    // The co_return below is never reached but makes this a coroutine, so the exception surfaces
    // when the task is run, not at the call.
    throw std::runtime_error("the offering program went away");
    co_return std::nullopt;
  }
  Task<std::optional<std::string>> getHtmlFile() override {
    throw std::runtime_error("unreadable");
    co_return std::nullopt;
  }
  Task<std::optional<std::string>> getMarkdownFile() override { co_return "# kept"; }
};

TEST(ResilientClipboardServiceTest, InstallsOnceAndAFailingReadAnswersNone) {
  auto inner = std::make_shared<BrokenOffer>();
  setClipboardService(inner);
  installResilientClipboardService();
  std::shared_ptr<ClipboardService> wrapper = clipboardService();
  installResilientClipboardService();
  EXPECT_EQ(clipboardService(), wrapper) << "a second call changes nothing";
  EXPECT_EQ(std::dynamic_pointer_cast<ResilientClipboardService>(wrapper)->inner(), inner);

  EXPECT_EQ(test::runTask(wrapper->getHtmlText()), std::nullopt);
  EXPECT_EQ(test::runTask(wrapper->getHtmlFile()), std::nullopt);
  EXPECT_EQ(test::runTask(wrapper->getMarkdownFile()), "# kept");
  EXPECT_EQ(test::runTask(wrapper->getPlainText()), "text");
  // The service is global, so it is cleared for later tests.
  setClipboardService(nullptr);
}

}  // namespace
}  // namespace qiv
