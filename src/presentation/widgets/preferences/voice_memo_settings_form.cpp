/*
 * Builds the voice memo page once, in the constructor, and then keeps it in step with the
 * settings, the device and model providers and the audio check. A control sends its change out
 * through a spawned setter; the refresh methods put the stored values back into the controls. The
 * device rows, the model status row and the check details are torn down and rebuilt at each
 * refresh, so a pointer into them holds only until the next one. Download and removal run as
 * coroutines that may outlast the page, and they test a lifetime token before touching it again.
 */
#include "presentation/widgets/preferences/voice_memo_settings_form.h"

#include <gtkmm/frame.h>
#include <gtkmm/image.h>
#include <gtkmm/levelbar.h>

#include <algorithm>
#include <cmath>

#include "presentation/widgets/compact_layout.h"
#include "core/async/spawn.h"
#include "core/utils/duration_formatter.h"
#include "presentation/providers/audio_check_notifier.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/voice_memo_notifier.h"
#include "presentation/providers/voice_memo_providers.h"

namespace qiv {

using domain::VoiceMemoModel;

namespace {

// Pairs of stored code and shown name. A stored code that is missing here is shown as English by
// refreshTranscription().
const std::vector<std::pair<std::string, std::string>> kLanguages = {
    {"auto", "Detect automatically"}, {"en", "English"},   {"de", "German"},    {"es", "Spanish"},
    {"fr", "French"},                 {"it", "Italian"},   {"nl", "Dutch"},     {"pl", "Polish"},
    {"pt", "Portuguese"},             {"ru", "Russian"},   {"uk", "Ukrainian"},
};
constexpr VoiceMemoModel kModels[] = {VoiceMemoModel::none, VoiceMemoModel::tiny, VoiceMemoModel::base,
                                      VoiceMemoModel::small};
constexpr double kListWidth = 260;

// Makes a left-aligned, wrapping label. The limit of one character keeps a long sentence from
// asking for a wide page, and hexpand lets the label take whatever width there is. It is managed,
// so the caller must pack it into a container, which then owns it.
Gtk::Label& label(const std::string& text, bool hint = false) {
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  l->set_xalign(0);
  l->set_line_wrap(true);
  l->set_max_width_chars(1);
  l->set_hexpand(true);
  if (hint) l->get_style_context()->add_class("qiv-classic-hint");
  return *l;
}

void markError(Gtk::Widget& widget, bool error) {
  if (error) {
    widget.get_style_context()->add_class("error");
  } else {
    widget.get_style_context()->remove_class("error");
  }
}

// Empties a box that is about to be refilled. remove() keeps a managed child alive so that it
// could be put elsewhere, so the delete is what frees it. A child that is a class member is not
// managed and is only taken out. Pointers to deleted children must be reset by the caller.
void clear(Gtk::Box& box) {
  for (Gtk::Widget* child : box.get_children()) {
    box.remove(*child);
    if (child->is_managed_()) delete child;
  }
}

// Rounds to the nearest whole number: 0.126 gives 13.
long long percent(double fraction) { return std::lround(fraction * 100); }

}  // namespace

// Halves round up: 1572864 bytes are 1.5 and give "2 MB", while a size below 524288 bytes gives "0
// MB".
std::string VoiceMemoSettingsForm::megabytes(std::int64_t bytes) {
  return std::to_string(std::llround(static_cast<double>(bytes) / 1048576.0)) + " MB";
}

// An entry without a model shows its label alone, since it has no size to download.
std::string VoiceMemoSettingsForm::modelEntry(VoiceMemoModel model) {
  const domain::VoiceMemoModelInfo info = domain::voiceMemoModelInfo(model);
  if (!info.model) return info.label;
  std::string text = std::string(info.label) + " · " + megabytes(info.sizeBytes);
  if (info.recommended) text += " · recommended";
  return text;
}

// Builds the three groups, connects the sources of change and then fills in the current values.
// The callbacks hold a reference to the settings notifier, so the notifier must outlive the page.
// The slots, the check buttons and the status boxes are members: packing them does not hand over
// their ownership.
VoiceMemoSettingsForm::VoiceMemoSettingsForm(ProviderContainer& container, const ClassicMetrics& metrics)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12), container_(container), metrics_(metrics) {
  ensureClassicStyles();
  SettingsNotifier& settings = container_.read(settingsProvider);

  // Devices.
  auto* devices = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  devices->pack_start(*Gtk::make_managed<ClassicField>(
                          metrics_, ClassicField::Options{.label = "Microphone", .note = "Used for voice memos and for the check below."},
                          micSlot_),
                      Gtk::PACK_SHRINK);
  devices->pack_start(
      *Gtk::make_managed<ClassicField>(
          metrics_,
          ClassicField::Options{.label = "Speaker",
                                .note = "Applies to voice memos. Other audio attachments play through the system default."},
          speakerSlot_),
      Gtk::PACK_SHRINK);
  auto* refresh = Gtk::make_managed<Gtk::Button>("Refresh");
  refresh->set_halign(Gtk::ALIGN_START);
  refresh->signal_clicked().connect([this] { spawn(refreshAudioDevices(container_)); });
  devices->pack_start(*Gtk::make_managed<ClassicFieldIndent>(metrics_, *refresh), Gtk::PACK_SHRINK);
  pack_start(*Gtk::make_managed<ClassicGroupBox>("Devices", *devices), Gtk::PACK_SHRINK);

  // Transcription.
  auto* transcription = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  ClassicDropdown::Entries models;
  for (VoiceMemoModel m : kModels) models.emplace_back(domain::voiceMemoModelName(m), modelEntry(m));
  // Drops the message of the last download or removal, because it was about the model selected
  // before.
  model_ = Gtk::make_managed<ClassicDropdown>(metrics_, models, kListWidth, [this, &settings](const std::string& id) {
    message_.reset();
    spawn(settings.setVoiceMemoModel(domain::voiceMemoModelFromName(id)));
  });
  auto* modelBox = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  modelBox->pack_start(*model_, Gtk::PACK_SHRINK);
  modelNote_.set_xalign(0);
  modelNote_.get_style_context()->add_class("qiv-classic-hint");
  modelBox->pack_start(modelNote_, Gtk::PACK_SHRINK);
  modelBox->pack_start(modelStatus_, Gtk::PACK_SHRINK);
  transcription->pack_start(*Gtk::make_managed<ClassicField>(metrics_, ClassicField::Options{.label = "Model", .expand = true},
                                                             *modelBox),
                            Gtk::PACK_SHRINK);
  transcribe_ = Gtk::make_managed<ClassicCheckbox>(
      metrics_, "Transcribe after recording",
      "A memo is stored first and transcribed from the stored audio. Off stores it untranscribed; \"Transcribe\" in "
      "the attachment menu still works later.",
      [&settings](bool on) { spawn(settings.setVoiceMemoTranscribe(on)); });
  transcription->pack_start(*Gtk::make_managed<ClassicFieldIndent>(metrics_, *transcribe_), Gtk::PACK_SHRINK);
  language_ = Gtk::make_managed<ClassicDropdown>(metrics_, kLanguages, kListWidth, [&settings](const std::string& code) {
    spawn(settings.setVoiceMemoLanguage(code));
  });
  transcription->pack_start(*Gtk::make_managed<ClassicField>(metrics_, ClassicField::Options{.label = "Language"}, *language_),
                            Gtk::PACK_SHRINK);
  pack_start(*Gtk::make_managed<ClassicGroupBox>("Transcription", *transcription), Gtk::PACK_SHRINK);

  // Check.
  auto* check = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  check->pack_start(label("Records a few seconds, plays them back and transcribes them, using the devices and model "
                          "above. Nothing is saved.",
                          true),
                    Gtk::PACK_SHRINK);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  row->pack_start(checkButton_, Gtk::PACK_SHRINK);
  row->pack_start(checkCancel_, Gtk::PACK_SHRINK);
  // Keeps show_all() from revealing Cancel while no check runs. refreshCheck() alone decides when
  // it is visible.
  checkCancel_.set_no_show_all(true);
  checkStatus_.set_xalign(0);
  checkStatus_.set_ellipsize(Pango::ELLIPSIZE_END);
  row->pack_start(checkStatus_, Gtk::PACK_EXPAND_WIDGET);
  check->pack_start(*row, Gtk::PACK_SHRINK);
  check->pack_start(checkDetails_, Gtk::PACK_SHRINK);
  // One button both starts a check and ends its recording. The stage is read at the click, not
  // when the page is built, so the action matches the label that refreshCheck() last gave the
  // button.
  checkButton_.signal_clicked().connect([this] {
    AudioCheckNotifier& notifier = container_.read(audioCheckProvider);
    if (notifier.value().stage == AudioCheckStage::recording) {
      spawn(notifier.finish());
    } else {
      spawn(notifier.start());
    }
  });
  checkCancel_.signal_clicked().connect([this] { spawn(container_.read(audioCheckProvider).cancel()); });
  pack_start(*Gtk::make_managed<ClassicGroupBox>("Check", *check), Gtk::PACK_SHRINK);

  pack_start(label("Recording works without a model — memos are always stored as audio, and play back like any other "
                   "attachment. A model only adds the text.",
                   true),
             Gtk::PACK_SHRINK);

  // The signal does not say which setting changed, so both device rows and the transcription group
  // are refreshed for any change, including one made outside this page.
  settings_ = settings.signalChanged().connect([this] {
    refreshDevices();
    refreshTranscription();
  });
  check_ = container_.read(audioCheckProvider).signalChanged().connect(sigc::mem_fun(*this, &VoiceMemoSettingsForm::refreshCheck));
  microphones_ = container_.watch(microphoneDevicesProvider, std::int64_t{0}, [this] { refreshDevices(); });
  speakers_ = container_.watch(speakerDevicesProvider, std::int64_t{0}, [this] { refreshDevices(); });
  // Readiness affects only the status row, so the rest of the transcription group is left alone.
  ready_ = container_.watch(voiceMemoModelReadyProvider, std::int64_t{0}, [this] { refreshModelStatus(); });
  show_all();
  // The first fill. It has to come after the groups are built, because refreshTranscription()
  // dereferences the model list, the checkbox and the language list without a null test.
  refreshDevices();
  refreshTranscription();
  refreshCheck();
}

// The settings slot is a lambda that captures this, which sigc++ cannot track. Without the
// disconnect, a later settings change would call into a destroyed form.
VoiceMemoSettingsForm::~VoiceMemoSettingsForm() {
  settings_.disconnect();
  check_.disconnect();
}

// Rebuilds one device row from the state of its list: a waiting text, an error with its reason, or
// a dropdown. `dropdown` is set to null right after the old widget is deleted and is assigned
// again only in the last case, so it never points to a deleted list. `stored` is the device name
// from the settings, and `microphone` selects which of the two settings a choice is written to.
void VoiceMemoSettingsForm::fillDevices(Gtk::Box& slot, ClassicDropdown*& dropdown,
                                        const AsyncValue<std::vector<audio::AudioDevice>>& list,
                                        const std::string& stored, bool microphone) {
  clear(slot);
  dropdown = nullptr;
  if (list.isLoading()) {
    slot.pack_start(label("Looking…"), Gtk::PACK_SHRINK);
  } else if (list.hasError()) {
    slot.pack_start(label("Unavailable"), Gtk::PACK_SHRINK);
    Gtk::Label& note = label("No audio devices could be listed: " + list.errorMessage(), true);
    markError(note, true);
    slot.pack_start(note, Gtk::PACK_SHRINK);
  } else {
    ClassicDropdown::Entries entries{{"", "System default"}};
    // An empty stored name counts as known, so it is never reported as a missing device.
    bool known = stored.empty();
    for (const audio::AudioDevice& device : list.value()) {
      entries.emplace_back(device.name, device.name + (device.isDefault ? " (default)" : ""));
      known = known || device.name == stored;
    }
    // Keeps a stored device selectable while it is unplugged, instead of silently showing another
    // one. With "USB Mic" stored and only "Built-in" found, the list ends with "USB Mic (not
    // connected)" and that entry is selected. The setting itself is not changed.
    if (!known) entries.emplace_back(stored, stored + " (not connected)");
    SettingsNotifier& settings = container_.read(settingsProvider);
    dropdown = Gtk::make_managed<ClassicDropdown>(metrics_, entries, kListWidth, [&settings, microphone](const std::string& name) {
      spawn(microphone ? settings.setVoiceMemoInputDevice(name) : settings.setVoiceMemoOutputDevice(name));
    });
    dropdown->setValue(stored);
    // The entry of a device that is gone is the selected one: the list
    // shows it in the error colour.
    markError(dropdown->list(), !known);
    slot.pack_start(*dropdown, Gtk::PACK_SHRINK);
  }
  slot.show_all();
}

void VoiceMemoSettingsForm::refreshDevices() {
  // The device names are passed on by reference. Holding the shared pointer keeps them alive
  // during the rebuild, even if the notifier moves on to new settings.
  const std::shared_ptr<const AppSettings> settings = container_.read(settingsProvider).settings();
  fillDevices(micSlot_, microphone_, container_.read(microphoneDevicesProvider, std::int64_t{0}),
              settings->voiceMemoInputDevice, true);
  fillDevices(speakerSlot_, speaker_, container_.read(speakerDevicesProvider, std::int64_t{0}),
              settings->voiceMemoOutputDevice, false);
}

// Puts the stored model, checkbox and language into their controls and then redraws the status
// row. Without a model, the checkbox and the language are greyed out but still show their stored
// values, which apply again once a model is chosen.
void VoiceMemoSettingsForm::refreshTranscription() {
  const std::shared_ptr<const AppSettings> settings = container_.read(settingsProvider).settings();
  const bool off = !domain::voiceMemoModelInfo(settings->voiceMemoModel).model;
  model_->setValue(std::string(domain::voiceMemoModelName(settings->voiceMemoModel)));
  // Locked during a download, because the progress and its Cancel button are shown only while the
  // downloading model is the selected one.
  model_->set_sensitive(!downloading_);
  modelNote_.set_text(off ? "Memos are recorded and stored as audio only." : "Runs on this device. Nothing is sent anywhere.");
  transcribe_->setValue(settings->voiceMemoTranscribe);
  transcribe_->set_sensitive(!off);
  const bool listed = std::any_of(kLanguages.begin(), kLanguages.end(),
                                  [&](const auto& l) { return l.first == settings->voiceMemoLanguage; });
  // Display only: an unlisted code such as "ja" shows as English, and the stored code stays until
  // the user picks a language.
  language_->setValue(listed ? settings->voiceMemoLanguage : std::string("en"));
  language_->set_sensitive(!off);
  refreshModelStatus();
}

// Rebuilds the row below the model list. It is empty without a model, shows progress and Cancel
// while the selected model downloads, and otherwise tells whether the model is there, with Remove
// or Download. It also runs for each progress report, so the bar, the sentence and the button are
// new widgets every time.
void VoiceMemoSettingsForm::refreshModelStatus() {
  clear(modelStatus_);
  // clear() has just deleted the widgets behind these two pointers. They are reset before the
  // early return below, which would otherwise leave them dangling.
  modelButton_ = nullptr;
  modelSentence_ = nullptr;
  const VoiceMemoModel model = container_.read(settingsProvider).settings()->voiceMemoModel;
  const domain::VoiceMemoModelInfo info = domain::voiceMemoModelInfo(model);
  if (!info.model) return;
  // False when nothing is downloading, and also when the settings have come to name another model
  // during a download. In that case the row describes the newly selected model.
  if (downloading_ == model) {
    auto* bar = Gtk::make_managed<Gtk::ProgressBar>();
    bar->set_hexpand(true);
    const std::optional<double> fraction = progress_ ? progress_->fraction() : std::nullopt;
    if (fraction) {
      bar->set_fraction(*fraction);
    } else {
      bar->pulse();
    }
    // The total from the progress report is preferred, with the listed model size as the
    // substitute. A fraction of 0.42 and a total of 104857600 bytes give "42% of 100 MB".
    const std::int64_t total = progress_ && progress_->total ? *progress_->total : info.sizeBytes;
    modelSentence_ = &label(fraction ? std::to_string(percent(*fraction)) + "% of " + megabytes(total) : "Downloading…");
    // Undoes the wrapping set by label(), so the progress text stays on one line and is cut with
    // an ellipsis when space is short.
    modelSentence_->set_line_wrap(false);
    modelSentence_->set_ellipsize(Pango::ELLIPSIZE_END);
    modelButton_ = Gtk::make_managed<Gtk::Button>("Cancel");
    // Only asks the service to stop. The page leaves its downloading state when the awaited call
    // in download() ends, not at the click.
    modelButton_->signal_clicked().connect([this] {
      if (auto service = container_.read(whisperServiceProvider)) service->cancelDownload();
    });
    // A narrow window gets the bar on a line of its own, with the sentence and Cancel below it.
    // Otherwise all three share one line.
    if (isCompactLayout(*this)) {
      modelStatus_.pack_start(*bar, Gtk::PACK_SHRINK);
      auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
      row->pack_start(*modelSentence_, Gtk::PACK_EXPAND_WIDGET);
      row->pack_end(*modelButton_, Gtk::PACK_SHRINK);
      modelStatus_.pack_start(*row, Gtk::PACK_SHRINK);
    } else {
      auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
      bar->set_valign(Gtk::ALIGN_CENTER);
      row->pack_start(*bar, Gtk::PACK_EXPAND_WIDGET);
      row->pack_start(*modelSentence_, Gtk::PACK_SHRINK);
      row->pack_end(*modelButton_, Gtk::PACK_SHRINK);
      modelStatus_.pack_start(*row, Gtk::PACK_SHRINK);
    }
    modelStatus_.show_all();
    return;
  }
  const AsyncValue<bool> ready = container_.read(voiceMemoModelReadyProvider, std::int64_t{0});
  if (ready.isLoading()) {
    // The blank text keeps one line of height while readiness is being read, so the controls below
    // do not jump.
    modelStatus_.pack_start(label(" "), Gtk::PACK_SHRINK);
  } else if (ready.hasError()) {
    modelStatus_.pack_start(label(ready.errorMessage()), Gtk::PACK_SHRINK);
  } else {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(ready.value() ? "object-select-symbolic" : "folder-download-symbolic", Gtk::ICON_SIZE_MENU);
    // A message from the last download or removal takes the place of the readiness sentence and is
    // shown in the error style, "Download cancelled." included. The icon and the button still
    // follow the real readiness, so after a failed download the user can press Download again.
    modelSentence_ = &label(message_ ? *message_
                            : ready.value()
                                ? std::string(info.label) + " is downloaded and ready."
                                : "Not downloaded — " + megabytes(info.sizeBytes) + " from HuggingFace.");
    markError(*modelSentence_, message_.has_value());
    modelButton_ = Gtk::make_managed<Gtk::Button>(ready.value() ? "Remove" : "Download");
    if (ready.value()) {
      modelButton_->signal_clicked().connect(sigc::mem_fun(*this, &VoiceMemoSettingsForm::remove));
    } else {
      modelButton_->signal_clicked().connect(sigc::mem_fun(*this, &VoiceMemoSettingsForm::download));
    }
    row->pack_start(*icon, Gtk::PACK_SHRINK);
    row->pack_start(*modelSentence_, Gtk::PACK_EXPAND_WIDGET);
    row->pack_end(*modelButton_, Gtk::PACK_SHRINK);
    modelStatus_.pack_start(*row, Gtk::PACK_SHRINK);
  }
  modelStatus_.show_all();
}

// Empty without a model, and also while readiness is loading or has failed, because those branches
// leave the pointer null.
std::string VoiceMemoSettingsForm::modelStatusForTesting() const {
  return modelSentence_ ? std::string(modelSentence_->get_text()) : std::string();
}

// Downloads the model selected at the time of the click. The page state is set and drawn before
// the coroutine starts, and is reset when the download succeeds, fails or is cancelled. Does
// nothing without a service.
void VoiceMemoSettingsForm::download() {
  std::shared_ptr<audio::WhisperService> service = container_.read(whisperServiceProvider);
  if (!service) return;
  const VoiceMemoModel model = container_.read(settingsProvider).settings()->voiceMemoModel;
  const domain::VoiceMemoModelInfo info = domain::voiceMemoModelInfo(model);
  // Asks the service rather than `downloading_`, which is empty in a newly made form even if a
  // form closed earlier left its download running.
  if (service->isDownloading()) {
    // One ".part" file per model: a second download would write into the
    // first one's file. The running one is left to finish.
    message_ = "Download failed: another model download is still running";
    refreshModelStatus();
    return;
  }
  downloading_ = model;
  message_.reset();
  // Starts with the listed size as the total, so the row has numbers to work with before the first
  // report arrives.
  progress_ = audio::ModelDownloadProgress{.received = 0, .total = info.sizeBytes};
  refreshTranscription();
  // The form can be destroyed while the download runs. The token tells the coroutine whether
  // `this` may still be used, and the captured shared pointer keeps the service alive until the
  // download ends.
  LifetimeToken alive = lifetime_.token();
  spawn([this, alive, service, model]() -> Task<void> {
    std::optional<std::string> message;
    try {
      co_await service->downloadModel(model, [this, alive](audio::ModelDownloadProgress progress) {
        // Reports can still arrive after the page has closed. They are dropped, and the download
        // itself continues.
        if (!alive.alive()) return;
        progress_ = progress;
        refreshModelStatus();
      });
    } catch (const audio::DownloadCancelled&) {
      message = "Download cancelled.";
    } catch (const std::exception& error) {
      message = std::string("Download failed: ") + error.what();
    }
    // Everything below touches the form, so this test has to come directly after the wait.
    if (!alive.alive()) co_return;
    // Empty after a success, so the row goes back to the readiness sentence.
    message_ = message;
    downloading_.reset();
    progress_.reset();
    // The file on disk may have changed, so the earlier answer about readiness no longer counts.
    // `downloading_` is cleared before the redraw, or the row would stay in its progress form.
    container_.invalidate(voiceMemoModelReadyProvider);
    // Refreshes the whole group and not just the status row, because the model list has to be
    // unlocked again.
    refreshTranscription();
  });
}

// Deletes the model selected at the click; a later change of the selection does not redirect it.
// It follows the pattern of download(), with the token tested after the wait, but it shows no
// progress and does not lock the model list, so redrawing the status row is enough at the end.
void VoiceMemoSettingsForm::remove() {
  std::shared_ptr<audio::WhisperService> service = container_.read(whisperServiceProvider);
  if (!service) return;
  const VoiceMemoModel model = container_.read(settingsProvider).settings()->voiceMemoModel;
  LifetimeToken alive = lifetime_.token();
  spawn([this, alive, service, model]() -> Task<void> {
    std::optional<std::string> failure;
    try {
      co_await service->deleteModel(model);
    } catch (const std::exception& error) {
      failure = std::string("Could not remove the model: ") + error.what();
    }
    if (!alive.alive()) co_return;
    // A success stores an empty value here, which also removes an older message.
    message_ = failure;
    container_.invalidate(voiceMemoModelReadyProvider);
    refreshModelStatus();
  });
}

// Draws the whole check group from the notifier's state and keeps nothing of its own, so it can
// run at any stage and in any order. The details are rebuilt on each change, including each new
// level or elapsed time during a recording.
void VoiceMemoSettingsForm::refreshCheck() {
  const AudioCheckState& state = container_.read(audioCheckProvider).value();
  const bool recording = state.stage == AudioCheckStage::recording;
  const bool busy = recording || state.stage == AudioCheckStage::playing || state.stage == AudioCheckStage::transcribing;
  checkButton_.set_label(recording ? "Stop"
                         : state.stage == AudioCheckStage::done || state.stage == AudioCheckStage::failed ? "Test again"
                                                                                                           : "Test");
  // Usable while recording, where it stops the recording, and when no check runs. During playback
  // and transcription only Cancel is left.
  checkButton_.set_sensitive(recording || !busy);
  checkCancel_.set_visible(busy);
  std::string status;
  switch (state.stage) {
    case AudioCheckStage::idle: break;
    case AudioCheckStage::recording: status = "Recording — say a sentence, then press Stop."; break;
    case AudioCheckStage::playing: status = "Playing it back…"; break;
    case AudioCheckStage::transcribing:
      // A percentage is shown only when the work has more than one part. A total of 4 with a
      // fraction of 0.5 gives "Transcribing… 50%", while a total of 1 gives the plain text. The
      // progress bar below uses the same condition, so the two appear together.
      status = state.transcription && state.transcription->total > 1
                   ? "Transcribing… " + std::to_string(percent(state.transcription->fraction())) + "%"
                   : "Transcribing…";
      break;
    case AudioCheckStage::done:
      status = "Recorded " + DurationFormatter::formatMediaPosition(state.recorded) + ".";
      break;
    case AudioCheckStage::failed: status = "The check did not finish."; break;
  }
  checkStatus_.set_text(status);
  clear(checkDetails_);
  if (state.stage == AudioCheckStage::transcribing && state.transcription && state.transcription->total > 1) {
    auto* bar = Gtk::make_managed<Gtk::ProgressBar>();
    bar->set_fraction(state.transcription->fraction());
    checkDetails_.pack_start(*bar, Gtk::PACK_SHRINK);
  }
  if (recording) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    auto* level = Gtk::make_managed<Gtk::LevelBar>();
    // The level bar runs from 0 to 1 by default, so a level of 1.3 is drawn as full.
    level->set_value(std::clamp(state.level, 0.0, 1.0));
    level->set_hexpand(true);
    row->pack_start(*level, Gtk::PACK_EXPAND_WIDGET);
    row->pack_start(*Gtk::make_managed<Gtk::Label>(DurationFormatter::formatMediaPosition(state.elapsed)), Gtk::PACK_SHRINK);
    checkDetails_.pack_start(*row, Gtk::PACK_SHRINK);
  }
  // Error, note and transcript are tested separately, whatever the stage. A check can therefore
  // show several of them, in this order.
  if (state.error) {
    Gtk::Label& error = label(*state.error);
    markError(error, true);
    checkDetails_.pack_start(error, Gtk::PACK_SHRINK);
  }
  if (state.note) checkDetails_.pack_start(label(*state.note), Gtk::PACK_SHRINK);
  if (state.transcript) {
    Gtk::Label& text = label(*state.transcript);
    // Lets the user select and copy the transcript.
    text.set_selectable(true);
    text.set_margin_start(6);
    text.set_margin_end(6);
    text.set_margin_top(4);
    text.set_margin_bottom(4);
    auto* frame = Gtk::make_managed<Gtk::Frame>();
    frame->add(text);
    checkDetails_.pack_start(*frame, Gtk::PACK_SHRINK);
  }
  checkDetails_.show_all();
}

std::string VoiceMemoSettingsForm::checkDetailsForTesting() const {
  std::string text;
  // Visits the widgets depth first and adds one line of text per label. It is a std::function
  // because the lambda has to call itself by name.
  std::function<void(const Gtk::Widget&)> walk = [&](const Gtk::Widget& w) {
    if (auto* l = dynamic_cast<const Gtk::Label*>(&w)) text += l->get_text() + "\n";
    if (auto* c = dynamic_cast<const Gtk::Container*>(&w))
      for (const Gtk::Widget* child : const_cast<Gtk::Container*>(c)->get_children()) walk(*child);
  };
  walk(checkDetails_);
  return text;
}

}  // namespace qiv
