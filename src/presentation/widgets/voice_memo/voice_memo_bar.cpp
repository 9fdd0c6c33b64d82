/*
 * Shows the state of a voice memo, from opening the microphone to transcription, as one bar whose
 * parts come and go. update() is the one place that turns the state into visible parts; it runs at
 * construction and whenever the notifier signals a change. The buttons do not change the bar
 * themselves: they start voice memo operations, whose effect comes back through that signal. The
 * dot and the level meter animate on timers of their own, the dot while recording and the meter
 * until its segments have reached their targets.
 */
#include "presentation/widgets/voice_memo/voice_memo_bar.h"

#include <gtkmm/cssprovider.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/async/spawn.h"
#include "core/async/timer_source.h"
#include "core/utils/duration_formatter.h"
#include "presentation/providers/voice_memo_notifier.h"

namespace qiv {

using std::chrono::milliseconds;

namespace {

constexpr const char* kCss = R"(
.qiv-memo-bar { padding: 4px 8px; border-radius: 4px; margin: 4px 6px; }
.qiv-memo-bar.busy { background-color: alpha(@theme_selected_bg_color, 0.15); color: @theme_fg_color; }
.qiv-memo-bar.failure { background-color: alpha(@error_color, 0.15); color: @error_color; }
.qiv-memo-bar.neutral { background-color: alpha(@theme_fg_color, 0.08); }
.qiv-memo-bar .elapsed { font-weight: 600; font-feature-settings: "tnum"; }
)";

void addCss(Gtk::Widget& widget) {
  // Parsed on the first call and then shared by all widgets that ask for it.
  static Glib::RefPtr<Gtk::CssProvider> css = [] {
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data(kCss);
    return provider;
  }();
  widget.get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

Gdk::RGBA themeColour(Gtk::Widget& widget, const char* name, const char* fallback) {
  Gdk::RGBA colour;
  // A theme need not define the named colour; the fallback is used then.
  if (!widget.get_style_context()->lookup_color(name, colour)) colour.set(fallback);
  return colour;
}

}  // namespace

namespace voice_memo_detail {

RecordingDot::RecordingDot() { set_size_request(10, 10); }
RecordingDot::~RecordingDot() { timer_.disconnect(); }

void RecordingDot::setActive(bool active) {
  // update() calls this at each state change, so an unchanged value must return early: otherwise
  // the pulse would start again from full opacity many times a second.
  if (active == active_) return;
  active_ = active;
  timer_.disconnect();
  // An inactive dot is drawn steadily at full opacity, and an active one starts its pulse from
  // there.
  opacity_ = 1.0;
  if (active_) {
    since_ = std::chrono::steady_clock::now();
    timer_ = startTimer(std::chrono::milliseconds(33), sigc::mem_fun(*this, &RecordingDot::pulse));
  }
  queue_draw();
}

bool RecordingDot::pulse() {
  // 1.0 down to 0.35 and back up, 900 ms each way.
  const double t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since_).count();
  // At t = 1350 ms the phase is 1.5, towardsLow is 0.5 and the opacity 1.0 - 0.65 * 0.5 = 0.675.
  // Since the time elapsed counts and not the ticks, a late timer does not slow the pulse.
  const double phase = std::fmod(t, 1800.0) / 900.0;  // 0..2
  const double towardsLow = phase <= 1.0 ? phase : 2.0 - phase;
  opacity_ = 1.0 - 0.65 * towardsLow;
  queue_draw();
  // Keeps the timer going; setActive() or the destructor ends it.
  return true;
}

bool RecordingDot::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const Gdk::RGBA colour = themeColour(*this, "error_color", "#cc0000");
  const double w = get_allocated_width(), h = get_allocated_height();
  cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), opacity_);
  cr->arc(w / 2, h / 2, 5, 0, 2 * M_PI);
  cr->fill();
  return true;
}

LevelMeter::LevelMeter() {
  set_size_request(kSegments * 6, 12);
  // The resting opacity of an unlit segment, the same as the target in fade().
  opacity_.fill(0.15);
}
LevelMeter::~LevelMeter() { timer_.disconnect(); }

// Levels outside 0 to 1 are clamped first, so the result stays between 0 and kSegments; a level of
// 0.5 lights half of them.
int LevelMeter::litSegments(double level) {
  return static_cast<int>(std::lround(std::clamp(level, 0.0, 1.0) * kSegments));
}

void LevelMeter::setLevel(double level) {
  const int lit = litSegments(level);
  // Small changes of level that light the same number of segments cost no timer and no redraw.
  if (lit == lit_) return;
  lit_ = lit;
  // A fade already running picks up the new lit_ at its next tick. When a new one starts,
  // lastFade_ is set to now, or the first step would cover the whole pause and jump to the target.
  if (!timer_.connected()) {
    lastFade_ = std::chrono::steady_clock::now();
    timer_ = startTimer(std::chrono::milliseconds(16), sigc::mem_fun(*this, &LevelMeter::fade));
  }
}

bool LevelMeter::fade() {
  const auto now = std::chrono::steady_clock::now();
  // 0.75 is the distance between the two targets, 0.9 - 0.15, so a full change takes 120 ms. A
  // tick after 16 ms moves a segment by 0.1.
  const double step = 0.75 * std::chrono::duration<double, std::milli>(now - lastFade_).count() / 120.0;
  lastFade_ = now;
  bool moving = false;
  for (int i = 0; i < kSegments; ++i) {
    const double target = i < lit_ ? 0.9 : 0.15;
    double& o = opacity_[static_cast<std::size_t>(i)];
    // min and max stop exactly on the target, so the comparison of doubles below does become equal
    // and the fade can end.
    if (o < target) o = std::min(target, o + step);
    if (o > target) o = std::max(target, o - step);
    moving = moving || o != target;
  }
  queue_draw();
  // False ends the timer once all segments are at rest; setLevel() starts another when needed.
  return moving;
}

bool LevelMeter::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const Gdk::RGBA colour = get_style_context()->get_color(get_state_flags());
  const double width = get_allocated_width();
  const double height = 12;
  const double y = (get_allocated_height() - height) / 2;
  const double cell = width / kSegments;
  // At the requested width a cell is 6 pixels and its bar 4; in a very narrow widget the bar keeps
  // at least 1 pixel.
  const double w = std::max(1.0, cell - 2);  // 1 px on each side
  for (int i = 0; i < kSegments; ++i) {
    const double x = i * cell + 1, r = 1;
    cr->begin_new_sub_path();
    cr->arc(x + w - r, y + r, r, -M_PI / 2, 0);
    cr->arc(x + w - r, y + height - r, r, 0, M_PI / 2);
    cr->arc(x + r, y + height - r, r, M_PI / 2, M_PI);
    cr->arc(x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cr->close_path();
    cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), opacity_[static_cast<std::size_t>(i)]);
    cr->fill();
  }
  return true;
}

}  // namespace voice_memo_detail

// Gives the text for the states that show one; recording shows the meter instead and idle has its
// own notices, so both give an empty string.
std::string VoiceMemoBar::statusText(const VoiceMemoState& state) {
  switch (state.status) {
    case VoiceMemoStatus::starting: return "Opening the microphone…";
    case VoiceMemoStatus::saving: return "Saving…";
    case VoiceMemoStatus::transcribing:
      // The percentage appears only when the total is above one; a fraction of 0.456 is then shown
      // as 46%.
      if (state.transcription && state.transcription->total > 1)
        return "Saved. Transcribing… " +
               std::to_string(static_cast<long long>(std::lround(state.transcription->fraction() * 100))) + "%";
      return "Saved. Transcribing…";
    case VoiceMemoStatus::recording:
    case VoiceMemoStatus::idle: break;
  }
  return {};
}

VoiceMemoBar::VoiceMemoBar(ProviderContainer& container, OpenNoteSource note)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8), container_(container), note_(std::move(note)) {
  addCss(*this);
  get_style_context()->add_class("qiv-memo-bar");
  elapsed_.get_style_context()->add_class("elapsed");
  // In GTK 3 a provider added to a widget's style context does not reach its children, so the
  // label needs the styles itself for its .elapsed rule.
  addCss(elapsed_);
  text_.set_xalign(0);
  text_.set_ellipsize(Pango::ELLIPSIZE_END);
  text_.set_hexpand(true);
  meter_.set_hexpand(true);
  meter_.set_valign(Gtk::ALIGN_CENTER);
  dot_.set_valign(Gtk::ALIGN_CENTER);
  limit_.set_from_icon_name("alarm-symbolic", Gtk::ICON_SIZE_MENU);
  limit_.set_tooltip_text("Reached the 30 minute limit");
  discard_.set_image_from_icon_name("user-trash-symbolic", Gtk::ICON_SIZE_MENU);
  discard_.set_tooltip_text("Discard");
  discard_.set_relief(Gtk::RELIEF_NONE);
  stop_.set_image_from_icon_name("media-playback-stop-symbolic", Gtk::ICON_SIZE_MENU);
  stop_.set_always_show_image(true);
  dismiss_.set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_MENU);
  dismiss_.set_tooltip_text("Dismiss");
  dismiss_.set_relief(Gtk::RELIEF_NONE);
  pack_start(icon_, Gtk::PACK_SHRINK);
  pack_start(dot_, Gtk::PACK_SHRINK);
  pack_start(elapsed_, Gtk::PACK_SHRINK);
  pack_start(text_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(meter_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(limit_, Gtk::PACK_SHRINK);
  pack_start(cancel_, Gtk::PACK_SHRINK);
  pack_start(discard_, Gtk::PACK_SHRINK);
  pack_start(stop_, Gtk::PACK_SHRINK);
  pack_start(dismiss_, Gtk::PACK_SHRINK);

  // The bar hides its buttons once pressed: one that took the focus would
  // leave the window with none, and the window's shortcuts with nobody to
  // hear them. The focus stays in the note or the list.
  for (Gtk::Button* button : {&cancel_, &discard_, &stop_, &dismiss_}) button->set_focus_on_click(false);
  // One operation serves both buttons: it drops a recording in progress and also clears a notice
  // that is being dismissed.
  auto discard = [this] { spawn(cancelVoiceMemo(container_)); };
  discard_.signal_clicked().connect(discard);
  dismiss_.signal_clicked().connect(discard);
  cancel_.signal_clicked().connect([this] { cancelVoiceMemoTranscription(container_); });
  stop_.signal_clicked().connect([this] { spawn(stopVoiceMemo(*this, container_, note_)); });

  VoiceMemoNotifier& notifier = container_.read(voiceMemoProvider);
  state_ = notifier.signalChanged().connect(sigc::mem_fun(*this, &VoiceMemoBar::update));
  LifetimeToken alive = lifetime_.token();
  // When the limit ends a recording, no button of this bar was pressed, so the notifier hands the
  // stored memo over here. Without a note source an empty OpenNote is passed. The returned handle
  // lets the destructor clear this handler.
  limitHandler_ = notifier.setLimitStopHandler([this, alive](StoredVoiceMemo memo) {
    if (alive.alive()) handleStoredVoiceMemo(*this, container_, note_ ? note_() : OpenNote{}, memo);
  });
  // Without this a show_all() on a parent would show the bar and all of its parts, undoing what
  // update() has hidden.
  set_no_show_all(true);
  update();
}

VoiceMemoBar::~VoiceMemoBar() {
  // Disconnected first, so that no state change can call update() while the bar is being torn
  // down.
  state_.disconnect();
  container_.read(voiceMemoProvider).clearLimitStopHandler(limitHandler_);
}

void VoiceMemoBar::update() {
  const VoiceMemoState& state = container_.read(voiceMemoProvider).value();
  auto context = get_style_context();
  // The classes exclude each other, so the previous one goes before one is added below.
  for (const char* c : {"busy", "failure", "neutral"}) context->remove_class(c);
  // The state changes many times a second while recording (level, time):
  // only the parts whose visibility changes are hidden or shown, so that a
  // button being pressed is not unmapped between press and release, which
  // would lose the click.
  std::vector<Gtk::Widget*> shown;
  auto showOnly = [&] {
    // Children missing from shown are hidden; for a child whose visibility stays the same,
    // set_visible() changes nothing.
    for (Gtk::Widget* child : get_children()) {
      child->set_visible(std::find(shown.begin(), shown.end(), child) != shown.end());
    }
    show();
  };
  if (state.status == VoiceMemoStatus::idle) {
    dot_.setActive(false);
    // Idle without a notice hides the whole bar, leaving its parts as they were, since the next
    // update() sets them again.
    if (!state.hasNotice()) {
      hide();
      return;
    }
    // An error takes precedence; the only other notice shown is the one for the time limit.
    if (state.error) {
      context->add_class("failure");
      icon_.set_from_icon_name("microphone-disabled-symbolic", Gtk::ICON_SIZE_MENU);
      text_.set_text(*state.error);
    } else {
      context->add_class("neutral");
      icon_.set_from_icon_name("alarm-symbolic", Gtk::ICON_SIZE_MENU);
      text_.set_text("Recording stopped at the 30 minute limit. The memo was saved.");
    }
    shown = {&icon_, &text_, &dismiss_};
    showOnly();
    return;
  }
  context->add_class("busy");
  const bool recording = state.status == VoiceMemoStatus::recording;
  // While starting, saving or transcribing the dot stays visible but does not pulse.
  dot_.setActive(recording);
  shown = {&dot_, &elapsed_};
  elapsed_.set_text(DurationFormatter::formatMediaPosition(state.elapsed));
  if (recording) {
    meter_.setLevel(state.level);
    shown.push_back(&meter_);
  } else {
    text_.set_text(statusText(state));
    shown.push_back(&text_);
  }
  if (state.reachedLimit) shown.push_back(&limit_);
  // A transcription can only be cancelled, as the memo is saved by then. Before that, Discard
  // works while starting and recording, Stop only while recording, and while saving both are
  // visible but disabled.
  if (state.status == VoiceMemoStatus::transcribing) {
    shown.push_back(&cancel_);
  } else {
    discard_.set_sensitive(state.status != VoiceMemoStatus::saving);
    stop_.set_sensitive(state.status == VoiceMemoStatus::recording);
    shown.push_back(&discard_);
    shown.push_back(&stop_);
  }
  showOnly();
}

}  // namespace qiv
