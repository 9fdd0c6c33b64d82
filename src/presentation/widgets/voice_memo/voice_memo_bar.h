// The row above a note that shows the one voice memo of the application:
// while it opens, records, saves and is transcribed (dot, time, status or
// level, Discard, Stop, Cancel), and afterwards its notice (an error or the
// time limit) until dismissed. Takes no space while there is nothing to
// show. It also takes the memos the time limit stops, as its Stop would.
// Main loop only.
#pragma once

#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include <array>
#include <chrono>

#include "core/async/lifetime.h"
#include "core/async/scoped_connection.h"
#include "presentation/widgets/voice_memo/voice_memo_ops.h"

namespace qiv {

class ProviderContainer;
struct VoiceMemoState;

namespace voice_memo_detail {

// A 10 × 10 circle in the error colour that pulses while active.
class RecordingDot : public Gtk::DrawingArea {
 public:
  RecordingDot();
  ~RecordingDot() override;
  void setActive(bool active);
  double opacityForTesting() const { return opacity_; }

 private:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  bool pulse();
  bool active_ = false;
  double opacity_ = 1.0;
  std::chrono::steady_clock::time_point since_;
  ScopedConnection timer_;
};

// 24 segments, the first round(level × 24) lit; each fades over 120 ms.
class LevelMeter : public Gtk::DrawingArea {
 public:
  static constexpr int kSegments = 24;
  LevelMeter();
  ~LevelMeter() override;
  void setLevel(double level);
  static int litSegments(double level);

 private:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  bool fade();
  int lit_ = 0;
  std::array<double, kSegments> opacity_{};
  std::chrono::steady_clock::time_point lastFade_;
  ScopedConnection timer_;
};

}  // namespace voice_memo_detail

class VoiceMemoBar : public Gtk::Box {
 public:
  // `container` outlives the bar; `note` names the editor's controller and
  // task (asked when Stop is pressed and after its wait).
  VoiceMemoBar(ProviderContainer& container, OpenNoteSource note);
  ~VoiceMemoBar() override;

  // What the middle of the busy row reads for `state` ("" while recording:
  // the level meter stands there).
  static std::string statusText(const VoiceMemoState& state);

  const Gtk::Label& textForTesting() const { return text_; }
  const Gtk::Label& elapsedForTesting() const { return elapsed_; }
  Gtk::Button& stopForTesting() { return stop_; }
  Gtk::Button& discardForTesting() { return discard_; }
  Gtk::Button& cancelForTesting() { return cancel_; }
  Gtk::Button& dismissForTesting() { return dismiss_; }
  const voice_memo_detail::LevelMeter& meterForTesting() const { return meter_; }
  const voice_memo_detail::RecordingDot& dotForTesting() const { return dot_; }

 private:
  void update();

  ProviderContainer& container_;
  OpenNoteSource note_;
  Gtk::Image icon_;
  voice_memo_detail::RecordingDot dot_;
  Gtk::Label elapsed_;
  Gtk::Label text_;
  voice_memo_detail::LevelMeter meter_;
  Gtk::Image limit_;
  Gtk::Button cancel_{"Cancel"};
  Gtk::Button discard_;
  Gtk::Button stop_{"Stop"};
  Gtk::Button dismiss_;
  sigc::connection state_;
  int limitHandler_ = 0;
  LifetimeGuard lifetime_;  // last: tokens die first
};

}  // namespace qiv
