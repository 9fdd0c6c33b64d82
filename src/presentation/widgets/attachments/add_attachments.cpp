#include "presentation/widgets/attachments/add_attachments.h"

#include <gtkmm/dialog.h>
#include <gtkmm/filechoosernative.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "presentation/widgets/dialogs/save_dialog.h"
#include "domain/repositories/attachment_repository.h"
#include "presentation/providers/provider_container.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/task_providers.h"
#include "presentation/widgets/dialogs/file_chooser_runner.h"
#include "presentation/widgets/message_bar.h"
#include "presentation/widgets/view_context.h"

namespace qiv {

namespace {

std::vector<std::uint8_t> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open the file");
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read the file");
  return bytes;
}

}  // namespace

void refreshAttachments(ProviderContainer& container, std::int64_t /*taskId*/) {
  // The families reload every watched entry; the counter reaches the rest.
  container.invalidate(taskAttachmentsProvider);
  auto& counter = container.controller(attachmentRefreshProvider);
  counter.value(counter.value() + 1);
}

Task<std::size_t> storeFilesAsAttachments(ProviderContainer& container, std::int64_t taskId,
                                          std::vector<std::string> paths) {
  std::shared_ptr<domain::AttachmentRepository> repository = container.read(attachmentRepositoryProvider);
  if (!repository) co_return 0;
  std::size_t stored = 0;
  std::string failure;
  for (const std::string& path : paths) {
    try {
      std::vector<std::uint8_t> bytes = readWholeFile(path);
      co_await repository->createAttachment(std::move(bytes), std::filesystem::path(path).filename().string(), taskId);
      ++stored;
    } catch (const std::exception& error) {
      failure = "Failed to add " + std::filesystem::path(path).filename().string() + ": " + error.what();
      break;
    }
  }
  refreshAttachments(container, taskId);
  if (!failure.empty()) MessageBar::show(ViewContext::ofRootWindow(), failure, MessageKind::failure);
  co_return stored;
}

Task<void> addAttachments(ProviderContainer& container, std::int64_t taskId) {
  Glib::RefPtr<Gtk::FileChooserNative> chooser =
      Gtk::FileChooserNative::create("", Gtk::FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  chooser->set_select_multiple(true);
  if (co_await runFileChooser(chooser) != Gtk::RESPONSE_ACCEPT) co_return;
  std::vector<std::string> paths;
  for (const Glib::ustring& uri : chooser->get_uris()) {
    if (std::optional<std::string> path = savedFilePath(uri.raw())) paths.push_back(std::move(*path));
  }
  if (paths.empty()) co_return;
  (void)co_await storeFilesAsAttachments(container, taskId, std::move(paths));
}

}  // namespace qiv
