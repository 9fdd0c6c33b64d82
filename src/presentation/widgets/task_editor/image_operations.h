// The operations that put pictures into a note and take them out again:
// storing image bytes as an attachment of the task, inserting chosen or
// pasted images, replacing, saving, removing and deleting an image, and
// reading and writing an image's width. They edit through the note
// editor's controller, so every change reaches the store with the editor
// panel's auto-save; attachments are written at once. Main loop only.
#pragma once

#include <gtkmm/textchildanchor.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "core/delta/delta.h"
#include "presentation/widgets/task_editor/editor_controller.h"

namespace qiv {

class ProviderContainer;
class ViewContext;

// The file types the image choosers offer, in this order.
extern const std::vector<std::string> kImageFileExtensions;

// One image embed of a note: its place in the editor's buffer.
struct ImageEmbed {
  Glib::RefPtr<Gtk::TextChildAnchor> anchor;

  // Where it stands in the controller's document; none once it was removed.
  std::optional<std::size_t> offset(const EditorController& controller) const;
  // The embed's source text, or none when it holds no text.
  std::optional<std::string> source() const;
  // The embed's inline attributes (null when none, or removed).
  DeltaJson attributes(const EditorController& controller) const;
};

// The source text of an embed value ({"image": "..."}), or none.
std::optional<std::string> imageSourceOf(const DeltaJson& embed);
// The width stored on the embed, or none.
std::optional<double> imageWidthOf(const EditorController& controller, const ImageEmbed& embed);
// Writes the width into the embed's style (none: removes it) as an
// ordinary document change.
void setImageWidth(EditorController& controller, const ImageEmbed& embed, std::optional<double> width);

// The number of image embeds in `document` whose source is `source`.
std::size_t countImageRefs(const Delta& document, const std::string& source);

// "YYYYMMDD-HHMMSS" of the local time now.
std::string pastedImageStamp();

// Replaces the selection (in document order, whichever way it was made)
// by an image embed of `source` and puts the caret right behind it.
void insertImageAtSelection(EditorController& controller, const std::string& source);

// Stores `bytes` as a new attachment of `taskId` and answers its link, or
// none when no store is open.
[[nodiscard]] Task<std::optional<std::string>> storeImageAsAttachment(ProviderContainer& container,
                                                                      std::vector<std::uint8_t> bytes,
                                                                      std::string filename, std::int64_t taskId);

// The toolbar's "Insert image": picks image files and inserts each as an
// attachment image at the selection, in the chosen order. A file that
// cannot be read stops there: what was inserted stays, the lists are
// refreshed and the window says which file failed.
[[nodiscard]] Task<void> insertImagesFromPicker(ProviderContainer& container, EditorController& controller,
                                                std::int64_t taskId);
// Inserts `paths` as the picker does (the chooser's answer).
[[nodiscard]] Task<void> insertImageFiles(ProviderContainer& container, EditorController& controller,
                                          std::int64_t taskId, std::vector<std::string> paths);

// Inserts the clipboard's images as attachment images; true when at least
// one was inserted (the text paste is then skipped). Throws
// ClipboardImageException for an image file on the clipboard that cannot
// be read.
[[nodiscard]] Task<bool> pasteImagesFromClipboard(ProviderContainer& container, EditorController& controller,
                                                  std::int64_t taskId);

// The image menu's entries.
[[nodiscard]] Task<void> replaceImage(ProviderContainer& container, EditorController& controller, ImageEmbed embed,
                                      std::int64_t taskId);
// Replaces the image with the file at `path` (the chooser's answer).
[[nodiscard]] Task<void> replaceImageWithFile(ProviderContainer& container, EditorController& controller,
                                              ImageEmbed embed, std::int64_t taskId, std::string path);
[[nodiscard]] Task<void> saveImageAs(ViewContext context, ProviderContainer& container, ImageEmbed embed);
void removeImageEmbed(EditorController& controller, const ImageEmbed& embed);
[[nodiscard]] Task<void> deleteImage(ProviderContainer& container, EditorController& controller, ImageEmbed embed,
                                     std::int64_t taskId);

}  // namespace qiv
