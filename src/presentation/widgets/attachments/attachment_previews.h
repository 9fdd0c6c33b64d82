// The small views of an attachment row: the thumbnail and the preview of a
// picture (both through the shared attachment image cache) and the audio
// bar of a sound file, which follows the one application-wide playback.
// Main loop only.
#pragma once

#include <gdkmm/pixbuf.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/scale.h>

#include "core/async/lifetime.h"
#include "domain/entities/attachment.h"
#include "presentation/widgets/attachments/attachment_image.h"

namespace qiv {

class ProviderContainer;
class AudioPlaybackNotifier;

// A picture drawn scaled (cover: cropped to fill; else fitted inside,
// left-aligned) with rounded corners.
class RoundedPicture : public Gtk::DrawingArea {
 public:
  RoundedPicture(bool cover, double radius) : cover_(cover), radius_(radius) {}
  void setPicture(Glib::RefPtr<Gdk::Pixbuf> picture);
  const Glib::RefPtr<Gdk::Pixbuf>& picture() const { return picture_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  bool cover_;
  double radius_;
  Glib::RefPtr<Gdk::Pixbuf> picture_;
};

// The base of the thumbnail and the preview: loads the attachment's
// picture through the cache and shows it, or the failure view.
class AttachmentPictureView : public Gtk::Box {
 public:
  bool loaded() const { return bool(picture_.picture()); }
  bool broken() const { return broken_; }

 protected:
  AttachmentPictureView(bool cover, double radius);
  // Called by the subclass once its failure view exists.
  void start(ProviderContainer& container, const domain::Attachment& attachment, Gtk::Widget& failure);
  void showPicture(Glib::RefPtr<Gdk::Pixbuf> picture);
  RoundedPicture picture_;
  int maxHeight_ = 0;  // of a fitted picture; 0: the size asked for

 private:
  void load(AttachmentImage image, Gtk::Widget* failureView);

  bool broken_ = false;
  bool loadStarted_ = false;
  LifetimeGuard lifetime_;  // last: tokens die first
};

class AttachmentThumbnail : public AttachmentPictureView {
 public:
  AttachmentThumbnail(ProviderContainer& container, const domain::Attachment& attachment, int size = 32);

 private:
  Gtk::Image failure_;
};

class AttachmentImagePreview : public AttachmentPictureView {
 public:
  static constexpr int kMaxHeight = 260;
  AttachmentImagePreview(ProviderContainer& container, const domain::Attachment& attachment);

 private:
  Gtk::Label failure_;
};

class AttachmentAudioBar : public Gtk::Box {
 public:
  AttachmentAudioBar(ProviderContainer& container, domain::Attachment attachment);
  ~AttachmentAudioBar() override;

  const Gtk::Button& playButton() const { return play_; }
  const Gtk::Scale& slider() const { return slider_; }
  const Gtk::Label& timeText() const { return time_; }
  const Gtk::Label& errorText() const { return error_; }

 private:
  void follow();

  AudioPlaybackNotifier& playback_;
  domain::Attachment attachment_;
  Gtk::Box bar_;
  Gtk::Button play_;
  Gtk::Scale slider_;
  Gtk::Label time_;
  Gtk::Box errorRow_;
  Gtk::Label error_;
  bool following_ = false;
  sigc::connection changed_;
};

}  // namespace qiv
