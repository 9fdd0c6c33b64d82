/*
 * Draws pictures and controls sounds inside attachment rows. A picture view shows a cached pixbuf
 * at once; otherwise its first draw starts a load through the shared cache, which ends in the
 * picture or the subclass's failure view. A lifetime token stops late results from reaching a view
 * that is gone. The audio bar's controls send requests to the shared playback notifier, whose
 * change signal brings the new state back through follow().
 */
#include "presentation/widgets/attachments/attachment_previews.h"
#include "core/async/next_idle.h"
#include "presentation/widgets/shown_by_state.h"

#include <gdkmm/general.h>
#include <glibmm/main.h>

#include <algorithm>
#include <cmath>

#include "core/async/spawn.h"
#include "core/utils/duration_formatter.h"
#include "presentation/providers/media_providers.h"
#include "presentation/widgets/attachments/attachment_image.h"

namespace qiv {
namespace {

// Leaves a closed path for the caller to clip; cairo joins the arcs with straight lines. The
// radius is held to half the shorter side, so 20 × 4 with radius 4 uses 2.
void roundedRect(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double w, double h, double r) {
  r = std::min({r, w / 2, h / 2});
  cr->begin_new_sub_path();
  cr->arc(x + w - r, y + r, r, -M_PI / 2, 0);
  cr->arc(x + w - r, y + h - r, r, 0, M_PI / 2);
  cr->arc(x + r, y + h - r, r, M_PI / 2, M_PI);
  cr->arc(x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cr->close_path();
}

}  // namespace

void RoundedPicture::setPicture(Glib::RefPtr<Gdk::Pixbuf> picture) {
  picture_ = std::move(picture);
  queue_resize();
  queue_draw();
}

bool RoundedPicture::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (!picture_) return true;
  const double width = get_allocated_width();
  const double height = get_allocated_height();
  const double pw = picture_->get_width();
  const double ph = picture_->get_height();
  // Covering takes the larger ratio and cuts off the rest: 640 × 480 in 32 × 32 scales by 1/15 to
  // 42.7 × 32, then shifts left by 5.3. Fitting takes the smaller and stops at 1, so small
  // pictures are not enlarged.
  const double scale = cover_ ? std::max(width / pw, height / ph) : std::min({width / pw, height / ph, 1.0});
  const double shownW = cover_ ? width : pw * scale;
  const double shownH = cover_ ? height : ph * scale;
  // Clipped before the translate and scale, so the corner radius stays in widget pixels.
  roundedRect(cr, 0, 0, shownW, shownH, radius_);
  cr->clip();
  cr->translate(cover_ ? (width - pw * scale) / 2 : 0, cover_ ? (height - ph * scale) / 2 : 0);
  cr->scale(scale, scale);
  Gdk::Cairo::set_source_pixbuf(cr, picture_, 0, 0);
  cr->paint();
  return true;
}

AttachmentPictureView::AttachmentPictureView(bool cover, double radius)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL), picture_(cover, radius) {}

void AttachmentPictureView::start(ProviderContainer& container, const domain::Attachment& attachment, Gtk::Widget& failure) {
  pack_start(picture_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(failure, Gtk::PACK_SHRINK);
  showWhen(failure, false);
  LifetimeToken alive = lifetime_.token();
  AttachmentImage image = attachmentImageFor(container, attachment.worldId.value);
  if (Glib::RefPtr<Gdk::Pixbuf> hit = image.cached()) {
    showPicture(hit);
    return;
  }
  Gtk::Widget* failureView = &failure;
  // Loaded once the picture is first drawn: a long list decodes only the
  // rows scrolled into view.
  picture_.signal_draw().connect(
      [this, alive, image, failureView](const Cairo::RefPtr<Cairo::Context>&) {
        // Runs ahead of on_draw at each draw, so the flag holds it to one load; returning false
        // lets the drawing go on. The load waits for an idle turn because showing a picture asks
        // for a new size, which does not belong inside a draw.
        if (loadStarted_) return false;
        loadStarted_ = true;
        connectIdleOnce([this, alive, image, failureView] {
          if (alive.alive()) load(image, failureView);
        });
        return false;
      },
      false);
}

void AttachmentPictureView::load(AttachmentImage image, Gtk::Widget* failureView) {
  LifetimeToken alive = lifetime_.token();
  spawn([this, alive, image, failureView]() -> Task<void> {
    Glib::RefPtr<Gdk::Pixbuf> picture;
    try {
      picture = co_await image.load();
    } catch (const std::exception&) {
    }
    // The view may have gone during the await; neither its members nor failureView may be touched
    // then.
    if (!alive.alive()) co_return;
    if (picture) {
      showPicture(picture);
    } else {
      broken_ = true;
      showWhen(picture_, false);
      showWhen(*failureView, true);
    }
  });
}

void AttachmentPictureView::showPicture(Glib::RefPtr<Gdk::Pixbuf> picture) {
  // Asks for no more height than the picture has: in the preview, 100 high gets 100 and 900 high
  // gets 260. With maxHeight_ at 0 the size set by the subclass stands.
  if (maxHeight_ > 0) picture_.set_size_request(-1, std::min(maxHeight_, picture->get_height()));
  picture_.setPicture(std::move(picture));
}

AttachmentThumbnail::AttachmentThumbnail(ProviderContainer& container, const domain::Attachment& attachment, int size)
    : AttachmentPictureView(true, 3) {
  picture_.set_size_request(size, size);
  set_size_request(size, size);
  failure_.set_from_icon_name("image-missing-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
  failure_.set_pixel_size(24);
  failure_.get_style_context()->add_class("dim-label");
  start(container, attachment, failure_);
}

AttachmentImagePreview::AttachmentImagePreview(ProviderContainer& container, const domain::Attachment& attachment)
    : AttachmentPictureView(false, 4), failure_("Image not available") {
  failure_.set_xalign(0);
  failure_.get_style_context()->add_class("dim-label");
  set_margin_start(56);
  set_margin_end(16);
  set_margin_bottom(12);
  // This and the size request must precede start(), which on a cache hit sets the real height at
  // once. Until then one pixel is enough for the draw that triggers the load.
  maxHeight_ = kMaxHeight;
  picture_.set_size_request(-1, 1);
  start(container, attachment, failure_);
}

AttachmentAudioBar::AttachmentAudioBar(ProviderContainer& container, domain::Attachment attachment)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), playback_(container.read(audioPlaybackProvider)),
      attachment_(std::move(attachment)), bar_(Gtk::ORIENTATION_HORIZONTAL, 6), slider_(Gtk::ORIENTATION_HORIZONTAL),
      errorRow_(Gtk::ORIENTATION_HORIZONTAL, 6) {
  play_.set_relief(Gtk::RELIEF_NONE);
  play_.signal_clicked().connect([this] { spawn(playback_.toggle(attachment_)); });
  slider_.set_draw_value(false);
  slider_.set_hexpand(true);
  slider_.signal_value_changed().connect([this] {
    // follow() moves the slider too; without this check a playback update would send a seek back.
    if (following_) return;
    spawn(playback_.seek(std::chrono::milliseconds(std::llround(slider_.get_value()))));
  });
  time_.get_style_context()->add_class("dim-label");
  Pango::AttrList attributes;
  Pango::Attribute small = Pango::Attribute::create_attr_scale(PANGO_SCALE_SMALL);
  attributes.insert(small);
  // Digits of equal width keep the text from shifting as the time runs. The list takes ownership
  // of the attribute, so it is not freed here.
  PangoAttribute* figures = pango_attr_font_features_new("tnum");
  pango_attr_list_insert(attributes.gobj(), figures);
  time_.set_attributes(attributes);
  bar_.pack_start(play_, Gtk::PACK_SHRINK);
  bar_.pack_start(slider_, Gtk::PACK_EXPAND_WIDGET);
  bar_.pack_start(time_, Gtk::PACK_SHRINK);
  bar_.set_margin_start(48);
  bar_.set_margin_end(16);
  bar_.set_margin_bottom(8);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("dialog-error-symbolic", Gtk::ICON_SIZE_BUTTON);
  icon->get_style_context()->add_class("error");
  error_.get_style_context()->add_class("error");
  error_.set_xalign(0);
  errorRow_.pack_start(*icon, Gtk::PACK_SHRINK);
  errorRow_.pack_start(error_, Gtk::PACK_EXPAND_WIDGET);
  errorRow_.set_margin_start(56);
  errorRow_.set_margin_bottom(8);
  pack_start(bar_, Gtk::PACK_SHRINK);
  pack_start(errorRow_, Gtk::PACK_SHRINK);
  show_all_children();
  changed_ = playback_.signalChanged().connect([this] { follow(); });
  follow();
}

// The slot holds a bare `this`, so it must not stay connected to the shared notifier once the bar
// is gone.
AttachmentAudioBar::~AttachmentAudioBar() { changed_.disconnect(); }

// Playback of another attachment counts here as stopped at 0 of 0 without an error, so starting
// one sound resets the other bars.
void AttachmentAudioBar::follow() {
  const AudioPlayback& state = playback_.value();
  const bool mine = state.attachmentId == attachment_.id;
  const std::chrono::milliseconds position = mine ? state.position : std::chrono::milliseconds(0);
  const std::chrono::milliseconds duration = mine ? state.duration : std::chrono::milliseconds(0);
  const bool failed = mine && state.error.has_value();
  showWhen(bar_, !failed);
  showWhen(errorRow_, failed);
  if (failed) {
    error_.set_text(*state.error);
    return;
  }
  const bool playing = mine && state.playing;
  play_.set_image_from_icon_name(playing ? "media-playback-pause-symbolic" : "media-playback-start-symbolic",
                                 Gtk::ICON_SIZE_BUTTON);
  play_.set_tooltip_text(playing ? "Pause" : "Play");
  const double d = static_cast<double>(duration.count());
  // Both calls below can emit value-changed, hence the flag. Without a duration the range is 0 to
  // 1, since a scale needs its ends apart, and the slider is made insensitive. A position of
  // 65,000 in a duration of 60,000 is held to 60,000.
  following_ = true;
  slider_.set_range(0, d > 0 ? d : 1);
  slider_.set_value(d > 0 ? std::clamp(static_cast<double>(position.count()), 0.0, d) : 0);
  following_ = false;
  slider_.set_sensitive(d > 0);
  time_.set_text(DurationFormatter::formatMediaPosition(position) + " / " + DurationFormatter::formatMediaPosition(duration));
}

}  // namespace qiv
