/*
 * Shows one embedded picture inside the text view and runs its menu. The constructor takes the
 * source from the embed and starts a load; the load ends by setting either a picture or the failed
 * flag and calling render(), which puts the image or the broken box in as the only child. Editor
 * changes and new view sizes call render() again, while a commit that drops the cached attachment
 * starts a new load. Work that outlasts a suspension or an idle callback checks a lifetime token
 * before it touches the view, because editing the text can destroy it.
 */
#include "presentation/widgets/task_editor/attachment_image_view.h"

#include <glibmm/base64.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/label.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/separatormenuitem.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/async/next_idle.h"
#include "core/async/spawn.h"
#include "core/utils/attachment_uri.h"
#include "presentation/providers/provider_container.h"
#include "presentation/providers/task_providers.h"
#include "presentation/widgets/attachments/attachment_image.h"
#include "presentation/widgets/task_editor/gtk_clipboard_service.h"
#include "presentation/widgets/task_editor/resize_dialog.h"
#include "presentation/widgets/view_context.h"

namespace qiv {
namespace {

constexpr std::string_view kAttachmentPrefix = "qiv-attachment://";

// Searching backwards from position 0 can match only at the start, so the rest of a long data URI
// is not scanned.
bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

void styleBroken(Gtk::Box& box) {
  // Built on first use and then shared by all broken boxes.
  static Glib::RefPtr<Gtk::CssProvider> css = [] {
    Glib::RefPtr<Gtk::CssProvider> provider = Gtk::CssProvider::create();
    provider->load_from_data(
        ".qiv-broken-image { border: 1px solid alpha(currentColor, 0.2); border-radius: 4px;"
        " background-color: alpha(currentColor, 0.05); padding: 8px 12px; }"
        ".qiv-broken-image label { font-size: smaller; opacity: 0.7; }");
    return provider;
  }();
  box.get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  box.get_style_context()->add_class("qiv-broken-image");
}

const char* labelOf(ImageAction action) {
  switch (action) {
    case ImageAction::resize: return "Resize...";
    case ImageAction::replace: return "Replace image...";
    case ImageAction::save: return "Save image as...";
    case ImageAction::remove: return "Remove from text";
    case ImageAction::erase: return "Delete image";
  }
  return "";
}

// Null means that the entry has a single line; showMenu() then adds no note.
const char* secondLineOf(ImageAction action) {
  switch (action) {
    case ImageAction::remove: return "Keeps the file in Attachments";
    case ImageAction::erase: return "Also deletes the attachment";
    default: return nullptr;
  }
}

}  // namespace

// Splits at the first comma: what stands between "data:" and the comma is the header, the rest is
// the payload. In "data:image/png;base64,AAAA" the comma is at 21, the header is
// "image/png;base64", and the payload decodes to three bytes. Without the ";base64" ending the
// payload is percent-decoded. An empty result counts as none.
std::optional<std::vector<std::uint8_t>> dataUriBytes(const std::string& uri) {
  // Base64 spends four characters on three bytes, hence the 4/3. Checking the length first avoids
  // decoding a payload that is far over the cap.
  if (!startsWith(uri, "data:") || uri.size() > kMaxImageBytes * 4 / 3 + 256) return std::nullopt;
  const std::size_t comma = uri.find(',');
  if (comma == std::string::npos) return std::nullopt;
  const std::string header = uri.substr(5, comma - 5);
  if (header.size() >= 7 && header.compare(header.size() - 7, 7, ";base64") == 0) {
    const std::string decoded = Glib::Base64::decode(uri.substr(comma + 1));
    if (decoded.empty()) return std::nullopt;
    return std::vector<std::uint8_t>(decoded.begin(), decoded.end());
  }
  gchar* unescaped = g_uri_unescape_string(uri.c_str() + comma + 1, nullptr);
  if (unescaped == nullptr) return std::nullopt;
  // strlen gives the full length here, since g_uri_unescape_string returns null for an escaped
  // zero byte.
  std::vector<std::uint8_t> bytes(unescaped, unescaped + std::strlen(unescaped));
  g_free(unescaped);
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

// The initializers rely on the declaration order in the class: source_ is read from embed_, so
// embed_ must stay declared before it. The source is fixed from then on; later loads use the same
// string.
AttachmentImageView::AttachmentImageView(EditorController& controller, Gtk::TextView& view,
                                         Glib::RefPtr<Gtk::TextChildAnchor> anchor, ImageViewHost host)
    : controller_(controller), view_(view), embed_{std::move(anchor)}, host_(std::move(host)),
      source_(embed_.source().value_or("")), broken_(Gtk::ORIENTATION_HORIZONTAL, 6) {
  set_visible_window(false);
  set_halign(Gtk::ALIGN_START);
  set_margin_top(4);
  set_margin_bottom(4);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("image-missing-symbolic", Gtk::ICON_SIZE_BUTTON);
  broken_.pack_start(*icon, Gtk::PACK_SHRINK);
  broken_.pack_start(*Gtk::make_managed<Gtk::Label>("Image not available"), Gtk::PACK_SHRINK);
  broken_.set_halign(Gtk::ALIGN_START);
  styleBroken(broken_);
  image_.set_halign(Gtk::ALIGN_START);
  // A change in the editor may carry a new stored width. render() scales again only if the
  // resulting width differs, so calling it for each change costs little.
  connections_.push_back(controller_.signalChanged().connect([this] { render(); }));
  connections_.push_back(view_.signal_size_allocate().connect([this](Gtk::Allocation&) {
    // After the allocation: a new picture size asks for another one.
    if (!rerender_.connected()) rerender_ = connectIdle([this] {
      render();
      return false;
    });
  }));
  if (host_.container != nullptr && startsWith(source_, kAttachmentPrefix)) {
    // Replaced bytes drop the cached picture and are committed: show the
    // new one then.
    connections_.push_back(host_.container->listen(attachmentCommitsProvider, [this] {
      // Reloads only if a picture is on display and its cache entry is gone; other commits leave
      // the view alone.
      if (picture_ && !AttachmentImage(source_.substr(kAttachmentPrefix.size()), nullptr).cached()) startLoading();
    }));
  }
  startLoading();
}

// The connected callbacks capture `this`, so they have to be cut before the members go.
AttachmentImageView::~AttachmentImageView() {
  rerender_.disconnect();
  for (sigc::connection& c : connections_) c.disconnect();
}

void AttachmentImageView::on_realize() {
  // The base call comes first because the widget has no GdkWindow until it is realized.
  Gtk::EventBox::on_realize();
  get_window()->set_cursor(Gdk::Cursor::create(get_display(), "pointer"));
}

std::optional<std::pair<int, int>> AttachmentImageView::naturalSize() const {
  if (!picture_) return std::nullopt;
  return std::make_pair(picture_->get_width(), picture_->get_height());
}

int AttachmentImageView::shownWidth() const {
  Glib::RefPtr<const Gdk::Pixbuf> shown = image_.get_pixbuf();
  return picture_ && shown ? shown->get_width() : 0;
}

// Reads the source according to its scheme and decodes it. Scheme, container and token are copied
// into the coroutine, so the loading part does not depend on the view. During a reload the old
// picture stays on screen, because picture_ is replaced only at the end.
void AttachmentImageView::startLoading() {
  LifetimeToken alive = lifetime_.token();
  const std::string source = source_;
  ProviderContainer* container = host_.container;
  render();
  spawn([this, alive, source, container]() -> Task<void> {
    Glib::RefPtr<Gdk::Pixbuf> picture;
    try {
      if (startsWith(source, kAttachmentPrefix) && source.size() > kAttachmentPrefix.size()) {
        if (container == nullptr) throw ImageLoadError("No store");
        picture = co_await attachmentImageFor(*container, source.substr(kAttachmentPrefix.size())).load();
      } else if (startsWith(source, "data:")) {
        std::optional<std::vector<std::uint8_t>> bytes = dataUriBytes(source);
        if (!bytes) throw ImageLoadError("Bad data URI");
        picture = co_await decodeImage(std::move(*bytes));
      } else if (startsWith(source, "http://") || startsWith(source, "https://") || source.empty()) {
        // Sources from other devices, agents and pasted pages: never fetched.
        throw ImageLoadError("Not shown");
      } else {
        std::string path = source;
        if (startsWith(source, "file://")) {
          // Turns the URI into a file name, undoing percent escapes; null means it is not a valid
          // local file URI. The returned string is owned here and freed after the copy.
          gchar* local = g_filename_from_uri(source.c_str(), nullptr, nullptr);
          if (local == nullptr) throw ImageLoadError("Not a local file");
          path = local;
          g_free(local);
        }
        std::optional<std::string> content = readCappedFile(path, kMaxImageBytes, nullptr);
        if (!content) throw ImageLoadError("Cannot read the file");
        picture = co_await decodeImage(std::vector<std::uint8_t>(content->begin(), content->end()));
      }
    } catch (const std::exception&) {
      // Every load error ends as a null picture, which becomes failed_ below; the reason is not
      // kept.
      picture.reset();
    }
    // The view may have been destroyed during the awaits. No member may be touched before this
    // check.
    if (!alive.alive()) co_return;
    picture_ = picture;
    failed_ = !picture;
    // Forces render() to set the new pixbuf even if it comes out at the same width as the old one.
    shownAt_ = -1;
    render();
  });
}

// Width left for a picture between the text margins, less 4 pixels; 0 means no limit is known. A
// view 820 wide with margins of 10 gives 796. A view narrower than its margins still gives 1, so
// that it is not mistaken for unbounded.
int AttachmentImageView::availableWidth() const {
  const int width = view_.get_allocated_width();
  if (width <= 1) return 0;  // not laid out yet: unbounded
  return std::max(1, width - view_.get_left_margin() - view_.get_right_margin() - 4);
}

// Brings the child widget in line with the current state and can be called at any time. The width
// is the stored one if it is at least 1, else the picture's own, cut to the available width; the
// stored value itself is not changed, so the picture grows back when the editor widens.
void AttachmentImageView::render() {
  Gtk::Widget* child = get_child();
  if (failed_) {
    if (child != &broken_) {
      if (child != nullptr) remove();
      add(broken_);
      broken_.show_all();
    }
    return;
  }
  if (!picture_) return;  // still loading
  const std::optional<double> stored = imageWidthOf(controller_, embed_);
  double width = stored && *stored >= 1 ? *stored : picture_->get_width();
  const int available = availableWidth();
  if (available > 0 && available < width) width = available;
  const int w = std::clamp(static_cast<int>(std::lround(width)), 1, kMaxImageSide);
  if (w != shownAt_) {
    shownAt_ = w;
    // The height follows the width actually used: a 1600 by 900 picture shown at 796 becomes
    // 447.75, rounded to 448. The lower bound of 1 keeps very flat pictures from rounding to zero,
    // which scale_simple cannot produce.
    const int h = std::clamp(static_cast<int>(std::lround(picture_->get_height() * (static_cast<double>(w) / picture_->get_width()))),
                             1, kMaxImageSide);
    image_.set(w == picture_->get_width() ? picture_ : picture_->scale_simple(w, h, Gdk::INTERP_BILINEAR));
  }
  // An event box holds one child, so the other widget has to be removed before this one is added.
  if (child != &image_) {
    if (child != nullptr) remove();
    add(image_);
    image_.show();
  }
}

// Saving and erasing need a stored attachment; a picture from a data URI or a path gets only
// resize, replace and remove.
std::vector<ImageAction> AttachmentImageView::menuActions() const {
  const bool attachment = attachmentWorldIdOf(source_).has_value();
  std::vector<ImageAction> actions = {ImageAction::resize, ImageAction::replace};
  if (attachment) actions.push_back(ImageAction::save);
  actions.push_back(ImageAction::remove);
  if (attachment) actions.push_back(ImageAction::erase);
  return actions;
}

bool AttachmentImageView::on_button_press_event(GdkEventButton* event) {
  if (event->type == GDK_BUTTON_PRESS && (event->button == 1 || event->button == 3)) {
    showMenu(reinterpret_cast<const GdkEvent*>(event));
    return true;
  }
  return Gtk::EventBox::on_button_press_event(event);
}

// Builds a new menu each time, dropping the previous one, and opens it at the pointer, or below
// the picture when there is no event.
void AttachmentImageView::showMenu(const GdkEvent* event) {
  menu_ = std::make_unique<Gtk::Menu>();
  menu_->attach_to_widget(*this);
  LifetimeToken alive = lifetime_.token();
  for (ImageAction action : menuActions()) {
    if (action == ImageAction::remove) menu_->append(*Gtk::make_managed<Gtk::SeparatorMenuItem>());
    auto* item = Gtk::make_managed<Gtk::MenuItem>();
    auto* lines = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
    auto* label = Gtk::make_managed<Gtk::Label>(labelOf(action));
    label->set_xalign(0);
    lines->pack_start(*label, Gtk::PACK_SHRINK);
    if (const char* second = secondLineOf(action)) {
      auto* note = Gtk::make_managed<Gtk::Label>(second);
      note->set_xalign(0);
      note->get_style_context()->add_class("dim-label");
      lines->pack_start(*note, Gtk::PACK_SHRINK);
    }
    item->add(*lines);
    item->get_accessible()->set_name(labelOf(action));
    item->signal_activate().connect([this, alive, action] {
      // After the menu closed, so that dialogs open over the window.
      connectIdleOnce([this, alive, action] {
        // The token is tested first, since building a ViewContext from a destroyed view would
        // already be an error.
        if (alive.alive() && ViewContext(*this).mounted()) spawn(run(action));
      });
    });
    menu_->append(*item);
  }
  menu_->show_all();
  if (event != nullptr) {
    menu_->popup_at_pointer(event);
  } else {
    menu_->popup_at_widget(this, Gdk::GRAVITY_SOUTH_WEST, Gdk::GRAVITY_NORTH_WEST, nullptr);
  }
}

// Without a container, replace and save do nothing and erase only takes the embed out of the text.
// The task id is 0 if the host gives no callback.
Task<void> AttachmentImageView::run(ImageAction action) {
  // Everything the entry needs is copied: the view goes away as soon as
  // its embed leaves the text.
  ProviderContainer* container = host_.container;
  EditorController& controller = controller_;
  const ImageEmbed embed = embed_;
  const std::int64_t taskId = host_.attachmentTaskId ? host_.attachmentTaskId() : 0;
  switch (action) {
    case ImageAction::resize: co_await resize(); break;
    case ImageAction::replace:
      if (container != nullptr) co_await replaceImage(*container, controller, embed, taskId);
      break;
    case ImageAction::save:
      // Uses the text view as context, because it stays when this picture's embed is removed.
      if (container != nullptr) co_await saveImageAs(ViewContext(view_), *container, embed);
      break;
    case ImageAction::remove: removeImageEmbed(controller, embed); break;
    case ImageAction::erase:
      if (container != nullptr) {
        co_await deleteImage(*container, controller, embed, taskId);
      } else {
        removeImageEmbed(controller, embed);
      }
      break;
  }
}

Task<void> AttachmentImageView::resize() {
  LifetimeToken alive = lifetime_.token();
  std::optional<double> natural;
  if (picture_) natural = picture_->get_width();
  // Starts from the stored width, else the picture's own, else 320 when nothing has been decoded.
  const double start = imageWidthOf(controller_, embed_).value_or(natural.value_or(320));
  std::optional<ResizeResult> result = co_await ResizeDialog::ask(start, natural);
  // The dialog can stay open while the note changes, so a cancelled dialog, a destroyed view and
  // an unmounted one all end here without an edit.
  if (!result || !alive.alive() || !ViewContext(*this).mounted()) co_return;
  setImageWidth(controller_, embed_, result->width);
}

}  // namespace qiv
