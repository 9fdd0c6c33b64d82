#include "presentation/widgets/attachments/add_attachments.h"

#include <gtkmm/dialog.h>
#include <gtkmm/filechoosernative.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "data/database/sql_error.h"
#include "core/async/next_idle.h"
#include "presentation/widgets/dialogs/save_dialog.h"
#include "domain/repositories/attachment_repository.h"
#include "platform/app_directories.h"
#include "presentation/providers/provider_container.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/task_providers.h"
#include "presentation/widgets/dialogs/file_chooser_runner.h"
#include "presentation/widgets/message_bar.h"
#include "presentation/widgets/view_context.h"

namespace qiv {

namespace {

constexpr std::size_t kReadSlice = 1u << 20;

// Where the last files were added from in this process; empty before.
std::string& lastAttachmentFolder() {
  static std::string folder;
  return folder;
}

}  // namespace

Task<std::vector<std::uint8_t>> readAttachmentFile(std::string path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) throw std::runtime_error("cannot open the file");
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) throw std::runtime_error("cannot open the file");
  const std::string tooLarge = "the file is larger than " + std::to_string(kMaxAttachmentBytes >> 20) + " MB";
  if (size > kMaxAttachmentBytes) throw std::runtime_error(tooLarge);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open the file");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  // A slice a turn, so a large file never holds frames back; a file that
  // grows while it is read is still held to the cap. Each slice is read
  // aside and appended: growing `bytes` by a whole slice past the size
  // reserved would move every byte read so far in one turn.
  std::vector<std::uint8_t> slice(kReadSlice);
  while (true) {
    in.read(reinterpret_cast<char*>(slice.data()), static_cast<std::streamsize>(slice.size()));
    bytes.insert(bytes.end(), slice.begin(), slice.begin() + in.gcount());
    if (in.bad()) throw std::runtime_error("cannot read the file");
    if (bytes.size() > kMaxAttachmentBytes) throw std::runtime_error(tooLarge);
    if (!in) break;
    co_await nextIdle();
  }
  co_return bytes;
}

Task<std::size_t> storeFilesAsAttachments(ProviderContainer& container, std::int64_t taskId,
                                          std::vector<std::string> paths) {
  std::shared_ptr<domain::AttachmentRepository> repository = container.read(attachmentRepositoryProvider);
  if (!repository) co_return 0;
  std::size_t stored = 0;
  std::string failure;
  for (const std::string& path : paths) {
    try {
      std::vector<std::uint8_t> bytes = co_await readAttachmentFile(path);
      co_await repository->createAttachment(std::move(bytes), std::filesystem::path(path).filename().string(), taskId);
      ++stored;
    } catch (const std::exception& error) {
      failure = "Failed to add " + std::filesystem::path(path).filename().string() + ": " + failureInWords(error);
      break;
    }
  }
  if (!failure.empty()) MessageBar::show(ViewContext::ofRootWindow(), failure, MessageKind::failure);
  co_return stored;
}

Task<void> addAttachments(ProviderContainer& container, std::int64_t taskId) {
  Glib::RefPtr<Gtk::FileChooserNative> chooser =
      Gtk::FileChooserNative::create("Add Attachments", Gtk::FILE_CHOOSER_ACTION_OPEN, "_Add", "_Cancel");
  chooser->set_select_multiple(true);
  // Files to attach are the user's documents, not where the last chooser
  // went (often the database's own folder).
  if (!startChooserIn(chooser, lastAttachmentFolder())) startChooserIn(chooser, documentsDirectory());
  if (co_await runFileChooser(chooser) != Gtk::RESPONSE_ACCEPT) co_return;
  std::vector<std::string> paths;
  for (const Glib::ustring& uri : chooser->get_uris()) {
    if (std::optional<std::string> path = savedFilePath(uri.raw())) paths.push_back(std::move(*path));
  }
  if (paths.empty()) co_return;
  lastAttachmentFolder() = std::filesystem::path(paths.front()).parent_path().string();
  (void)co_await storeFilesAsAttachments(container, taskId, std::move(paths));
}

}  // namespace qiv
