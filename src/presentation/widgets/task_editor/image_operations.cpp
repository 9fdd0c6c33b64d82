/*
 * Carries out the note editor's image commands: insert, paste, replace, resize, save and delete.
 * New images are read into bytes, stored as attachments of the task, and placed in the note as an
 * embed holding only the attachment's URI. Commands on an existing image go the other way, from
 * the embed's anchor to its source, from there to the world id, and then to the repository's
 * record. Storing and dialogs suspend the coroutine, so code that edits the note afterwards first
 * checks a lifetime token taken from the controller before the wait.
 */
#include "presentation/widgets/task_editor/image_operations.h"

#include <gtkmm/dialog.h>
#include <gtkmm/filechoosernative.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "data/database/sql_error.h"
#include "core/delta/css_declarations.h"
#include "core/utils/attachment_uri.h"
#include "core/utils/qiv_date_utils.h"
#include "domain/repositories/attachment_repository.h"
#include "presentation/providers/engine_providers.h"
#include "presentation/providers/provider_container.h"
#include "presentation/providers/task_providers.h"
#include "presentation/widgets/attachments/add_attachments.h"
#include "presentation/widgets/attachments/attachment_image.h"
#include "presentation/widgets/dialogs/file_chooser_runner.h"
#include "presentation/widgets/dialogs/save_dialog.h"
#include "presentation/widgets/message_bar.h"
#include "presentation/widgets/task_editor/clipboard_images.h"
#include "presentation/widgets/task_editor/gtk_clipboard_service.h"
#include "presentation/widgets/view_context.h"

namespace qiv {

// Without the leading dot, unlike the endings the clipboard service matches.
const std::vector<std::string> kImageFileExtensions = {"png", "jpg", "jpeg", "gif", "bmp", "webp"};

namespace {

// The bytes of a local image file within the cap; throws with the reason.
std::vector<std::uint8_t> readImageFile(const std::string& path) {
  bool tooLarge = false;
  std::optional<std::string> content = readCappedFile(path, kMaxImageBytes, &tooLarge);
  if (tooLarge) throw std::runtime_error("the file is larger than 32 MB");
  if (!content) throw std::runtime_error("cannot read the file");
  // An empty file still has content, of length zero, so it returns an empty vector and does not
  // throw.
  return {content->begin(), content->end()};
}

// Gives "cat.png" for "/pictures/cat.png"; used for attachment names and in messages.
std::string lastSegment(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The caller has to hold the returned reference while the dialog runs and until the chosen URIs
// are read from it.
Glib::RefPtr<Gtk::FileChooserNative> imageChooser(const char* title, bool multiple) {
  Glib::RefPtr<Gtk::FileChooserNative> chooser =
      Gtk::FileChooserNative::create(title, Gtk::FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  chooser->set_select_multiple(multiple);
  chooser->add_filter(extensionFilter("Images", kImageFileExtensions));
  return chooser;
}

// A single embed takes up one position in the document, which is why the edits below replace or
// format a length of 1.
Delta imageDelta(const std::string& source) { return Delta().insertEmbed(DeltaJson{{"image", source}}); }

}  // namespace

// Works the position out anew from the anchor on each call, because edits elsewhere in the note
// shift it. Do not keep the result across a wait. None means there is no anchor or the image has
// been deleted from the text.
std::optional<std::size_t> ImageEmbed::offset(const EditorController& controller) const {
  if (!anchor || anchor->get_deleted()) return std::nullopt;
  const Glib::RefPtr<Gtk::TextBuffer>& buffer = controller.document().buffer();
  Gtk::TextIter at = buffer->get_iter_at_child_anchor(anchor);
  if (at.get_buffer() != buffer) return std::nullopt;
  return controller.document().indexOf(at);
}

// Reads the source through the anchor alone, so it needs neither the controller nor a position.
std::optional<std::string> ImageEmbed::source() const {
  if (!anchor) return std::nullopt;
  return imageSourceOf(RichTextDocument::embedOf(anchor->gobj()));
}

// Gives an empty value when the embed is no longer in the document, so callers must check for an
// object before looking up keys.
DeltaJson ImageEmbed::attributes(const EditorController& controller) const {
  std::optional<std::size_t> at = offset(controller);
  return at ? controller.document().inlineAttributesAt(*at) : DeltaJson();
}

// Accepts only an object whose "image" is a string; another kind of embed, or an image with a
// number as its value, gives none.
std::optional<std::string> imageSourceOf(const DeltaJson& embed) {
  if (!embed.is_object() || !embed.contains("image") || !embed["image"].is_string()) return std::nullopt;
  return embed["image"].get<std::string>();
}

std::optional<double> imageWidthOf(const EditorController& controller, const ImageEmbed& embed) {
  return imageWidthOf(embed.attributes(controller));
}

// Width is kept inside the embed's "style" attribute, so the existing style is read first and
// passed through styleWithWidth rather than overwritten. A missing or non-string style counts as
// none. Does nothing when the embed is gone.
void setImageWidth(EditorController& controller, const ImageEmbed& embed, std::optional<double> width) {
  std::optional<std::size_t> at = embed.offset(controller);
  if (!at) return;
  const DeltaJson attributes = embed.attributes(controller);
  std::optional<std::string> style;
  if (attributes.is_object() && attributes.contains("style") && attributes["style"].is_string()) {
    style = attributes["style"].get<std::string>();
  }
  std::optional<std::string> written = styleWithWidth(style, width);
  // A null value is how a Delta removes an attribute, so "style" disappears when no declarations
  // are left to write.
  controller.formatText(*at, 1, "style", written ? DeltaJson(*written) : DeltaJson());
}

std::size_t countImageRefs(const Delta& document, const std::string& source) {
  std::size_t count = 0;
  for (const DeltaOp& op : document.ops()) {
    // An embed that is not an image has no source, and none never equals a string, so it is not
    // counted. Sources must match exactly.
    if (op.isEmbed() && imageSourceOf(op.embed) == source) ++count;
  }
  return count;
}

// Fields are padded with zeros to a fixed width, so 9:05:07 ends the stamp with "-090507" and
// names sort by time.
std::string pastedImageStamp() {
  const LocalDateTime now = LocalDateTime::now();
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", now.year, now.month, now.day, now.hour, now.minute,
                now.second);
  return text;
}

void insertImageAtSelection(EditorController& controller, const std::string& source) {
  // A selection made backwards has its extent before its base: the range
  // replaced is the ordered one, never a negative length.
  const TextSelection s = controller.selection();
  // With base 8 and extent 5 this replaces 3 characters from position 5 and leaves the caret at 6,
  // just after the image. Repeated calls therefore place several images one after another, in
  // order; only the first replaces the selected text.
  controller.replaceText(s.start(), s.end() - s.start(), imageDelta(source), TextSelection{s.start() + 1, s.start() + 1});
}

// Bytes and name are taken by value because they must outlive the caller's expression while the
// coroutine waits. None means there is no repository, and a failed store comes out as an
// exception. The link is built from the world id, not the record id that the repository's replace
// and delete calls take.
Task<std::optional<std::string>> storeImageAsAttachment(ProviderContainer& container, std::vector<std::uint8_t> bytes,
                                                        std::string filename, std::int64_t taskId) {
  std::shared_ptr<domain::AttachmentRepository> repository = container.read(attachmentRepositoryProvider);
  if (!repository) co_return std::nullopt;
  domain::Attachment stored = co_await repository->createAttachment(std::move(bytes), std::move(filename), taskId);
  co_return attachmentUri(stored.worldId.value);
}

Task<void> insertImagesFromPicker(ProviderContainer& container, EditorController& controller, std::int64_t taskId) {
  // Taken before the first wait, since the controller is held by reference and may be gone by the
  // time the dialog closes.
  LifetimeToken alive = controller.lifetime();
  Glib::RefPtr<Gtk::FileChooserNative> chooser = imageChooser("Insert image", true);
  if (co_await runFileChooser(chooser) != Gtk::RESPONSE_ACCEPT || !alive.alive()) co_return;
  std::vector<std::string> paths;
  for (const Glib::ustring& uri : chooser->get_uris()) {
    // URIs that do not map to a local path are left out; if none remain, nothing happens.
    if (std::optional<std::string> path = savedFilePath(uri.raw())) paths.push_back(std::move(*path));
  }
  if (paths.empty()) co_return;
  co_await insertImageFiles(container, controller, taskId, std::move(paths));
}

Task<void> insertImageFiles(ProviderContainer& container, EditorController& controller, std::int64_t taskId,
                            std::vector<std::string> paths) {
  LifetimeToken alive = controller.lifetime();
  std::string failure;
  for (const std::string& path : paths) {
    try {
      // The file is read inside the try, so an unreadable or oversized file is reported the same
      // way as a failed store.
      std::optional<std::string> link = co_await storeImageAsAttachment(container, readImageFile(path), lastSegment(path), taskId);
      if (!link) continue;
      // Checked after each store and before the controller is touched, as the editor may have
      // closed during the wait.
      if (!alive.alive()) break;
      insertImageAtSelection(controller, *link);
    } catch (const std::exception& error) {
      failure = "Failed to add " + lastSegment(path) + ": " + failureInWords(error);
      // The first failure ends the run. If the second of three files fails, the first stays in the
      // note and the third is not tried, so at most one message is shown.
      break;
    }
  }
  if (!failure.empty()) MessageBar::show(ViewContext::ofRootWindow(), failure, MessageKind::failure);
}

Task<bool> pasteImagesFromClipboard(ProviderContainer& container, EditorController& controller, std::int64_t taskId) {
  LifetimeToken alive = controller.lifetime();
  // Held in the coroutine for its whole run, because the reader below gets only the bare pointer.
  std::shared_ptr<engine::Pasteboard> pasteboard = container.read(pasteboardProvider);
  std::vector<ClipboardImage> images =
      co_await readClipboardImages(pasteboard.get(), [] { return "pasted image " + pastedImageStamp() + ".png"; });
  if (images.empty() || !alive.alive()) co_return false;
  bool inserted = false;
  std::string failure;
  for (ClipboardImage& image : images) {
    try {
      // The bytes are moved but the name is copied, since the failure message below still needs
      // it.
      std::optional<std::string> link = co_await storeImageAsAttachment(container, std::move(image.bytes), image.name, taskId);
      if (!link) continue;
      if (!alive.alive()) break;
      insertImageAtSelection(controller, *link);
      inserted = true;
    } catch (const std::exception& error) {
      failure = "Failed to add " + image.name + ": " + failureInWords(error);
      break;
    }
  }
  if (!failure.empty()) MessageBar::show(ViewContext::ofRootWindow(), failure, MessageKind::failure);
  // True also when adding failed and a message was shown: the clipboard did hold images and the
  // user has been told. False means nothing was inserted and nothing was reported.
  co_return inserted || !failure.empty();
}

Task<void> replaceImage(ProviderContainer& container, EditorController& controller, ImageEmbed embed, std::int64_t taskId) {
  LifetimeToken alive = controller.lifetime();
  Glib::RefPtr<Gtk::FileChooserNative> chooser = imageChooser("Replace image", false);
  if (co_await runFileChooser(chooser) != Gtk::RESPONSE_ACCEPT || !alive.alive()) co_return;
  std::optional<std::string> path = savedFilePath(chooser->get_uri().raw());
  if (!path) co_return;
  co_await replaceImageWithFile(container, controller, std::move(embed), taskId, std::move(*path));
}

// Takes one of two routes. An image that is not an attachment gets its embed swapped for one
// pointing at a newly stored attachment. An attachment keeps its embed and URI and has its stored
// content replaced, so the note's text is not edited and other embeds with the same URI refer to
// the new content too.
Task<void> replaceImageWithFile(ProviderContainer& container, EditorController& controller, ImageEmbed embed,
                                std::int64_t taskId, std::string path) {
  LifetimeToken alive = controller.lifetime();
  std::vector<std::uint8_t> bytes;
  try {
    // Read before anything is changed, so a bad file leaves both the note and the stored
    // attachment as they were.
    bytes = readImageFile(path);
  } catch (const std::exception& error) {
    MessageBar::show(ViewContext::ofRootWindow(), "Failed to replace the image with " + lastSegment(path) + ": " + error.what(),
                     MessageKind::failure);
    co_return;
  }
  const std::string name = lastSegment(path);
  const std::optional<std::string> source = embed.source();
  const std::optional<std::string> worldId = attachmentWorldIdOf(source);
  if (!worldId) {
    std::optional<std::string> link = co_await storeImageAsAttachment(container, std::move(bytes), name, taskId);
    if (!link) co_return;
    if (alive.alive()) {
      // The position is looked up only now, after the wait, because the note may have been edited
      // or the image deleted meanwhile. For an image at 12, one position is replaced and the caret
      // goes to 13.
      if (std::optional<std::size_t> at = embed.offset(controller)) {
        controller.replaceText(*at, 1, imageDelta(*link), TextSelection{*at + 1, *at + 1});
      }
    }
    co_return;
  }
  std::shared_ptr<domain::AttachmentRepository> repository = container.read(attachmentRepositoryProvider);
  if (!repository) co_return;
  std::optional<domain::Attachment> attachment = co_await repository->getAttachmentByWorldId(*worldId);
  if (!attachment) co_return;
  co_await repository->replaceAttachmentContent(attachment->id, std::move(bytes), name);
  // Runs after the content has been replaced; evicting earlier would let a load in between bring
  // back the old picture.
  AttachmentImage::evictWorldId(*worldId);
}

Task<void> saveImageAs(ViewContext context, ProviderContainer& container, ImageEmbed embed) {
  const std::optional<std::string> worldId = attachmentWorldIdOf(embed.source());
  if (!worldId) co_return;
  std::shared_ptr<domain::AttachmentRepository> repository = container.read(attachmentRepositoryProvider);
  if (!repository) co_return;
  std::optional<domain::Attachment> attachment = co_await repository->getAttachmentByWorldId(*worldId);
  // A record can come without its content, in which case there is nothing to write and no dialog
  // is opened.
  if (!attachment || !attachment->content) co_return;
  // The extension comes without its dot, so "png" is passed on as ".png"; an empty one stays empty
  // rather than becoming a lone dot.
  const std::string ext = attachment->extension();
  std::optional<std::string> path =
      co_await pickSavePath("Save image", attachment->filename, ext.empty() ? std::string() : "." + ext);
  if (!path) co_return;
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(attachment->content->data()), static_cast<std::streamsize>(attachment->content->size()));
  // Closing flushes the last buffered bytes, so a full disk may show only here. The stream is
  // therefore tested after the close, and that test also covers a file that could not be opened.
  out.close();
  // The file has been written by now; a view that has gone away only means that no message is
  // shown.
  if (!context.mounted()) co_return;
  if (!out) {
    MessageBar::show(context, "Failed to save the image: cannot write " + *path, MessageKind::failure);
    co_return;
  }
  MessageBar::show(context, "Saved: " + lastSegment(*path));
}

void removeImageEmbed(EditorController& controller, const ImageEmbed& embed) {
  std::optional<std::size_t> at = embed.offset(controller);
  if (!at) return;
  // Replacing one position with empty text removes the embed, and the caret stays where the image
  // was.
  controller.replaceText(*at, 1, std::string(), TextSelection{*at, *at});
}

Task<void> deleteImage(ProviderContainer& container, EditorController& controller, ImageEmbed embed, std::int64_t taskId) {
  // The source has to be read before the embed is removed, because it is found through the anchor
  // in the text.
  const std::optional<std::string> source = embed.source();
  const std::optional<std::string> worldId = attachmentWorldIdOf(source);
  removeImageEmbed(controller, embed);
  if (!worldId) co_return;
  // Counted after the removal, so anything above zero means another embed still uses the
  // attachment. With two copies of an image, deleting one counts 1 and keeps the record; deleting
  // the other counts 0 and goes on to delete it.
  if (countImageRefs(controller.document().toDelta(), *source) > 0) co_return;
  std::shared_ptr<domain::AttachmentRepository> repository = container.read(attachmentRepositoryProvider);
  if (!repository) co_return;
  std::optional<domain::Attachment> attachment = co_await repository->getAttachmentByWorldId(*worldId);
  if (!attachment) co_return;
  co_await repository->deleteAttachment(attachment->id);
  AttachmentImage::evictWorldId(*worldId);
}

}  // namespace qiv
