// The voice memo page of the preferences: the microphone and speaker, the
// speech model (download with progress and cancel, remove), transcription
// after recording, the language, and the audio check. Every change goes to
// the settings at once.
//
// Main loop only. Managed by the dialog's tab; must not outlive `container`.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>

#include <optional>
#include <string>
#include <vector>

#include "core/async/lifetime.h"
#include "data/services/audio/audio_device_source.h"
#include "data/services/audio/whisper_service.h"
#include "domain/entities/voice_memo_model.h"
#include "presentation/providers/provider_container.h"
#include "presentation/widgets/classic/classic_form.h"
#include "presentation/widgets/classic/classic_metrics.h"

namespace qiv {

class VoiceMemoSettingsForm : public Gtk::Box {
 public:
  VoiceMemoSettingsForm(ProviderContainer& container, const ClassicMetrics& metrics);
  ~VoiceMemoSettingsForm() override;

  // "<bytes / 1048576, rounded> MB".
  static std::string megabytes(std::int64_t bytes);
  // The model list's entry for `model` ("Base · 141 MB · recommended").
  static std::string modelEntry(domain::VoiceMemoModel model);

  // For tests: the controls and texts as shown now.
  // Null while the list is read or could not be.
  ClassicDropdown* microphoneForTesting() { return microphone_; }
  ClassicDropdown* speakerForTesting() { return speaker_; }
  ClassicDropdown& modelForTesting() { return *model_; }
  ClassicDropdown& languageForTesting() { return *language_; }
  ClassicCheckbox& transcribeForTesting() { return *transcribe_; }
  std::string modelStatusForTesting() const;
  Gtk::Button* modelButtonForTesting() { return modelButton_; }
  std::string checkStatusForTesting() const { return checkStatus_.get_text(); }
  Gtk::Button& checkButtonForTesting() { return checkButton_; }
  Gtk::Button& checkCancelForTesting() { return checkCancel_; }
  std::string checkDetailsForTesting() const;

 private:
  void refreshDevices();
  void fillDevices(Gtk::Box& slot, ClassicDropdown*& dropdown, const AsyncValue<std::vector<audio::AudioDevice>>& list,
                   const std::string& stored, bool microphone);
  void refreshTranscription();
  void refreshModelStatus();
  void refreshCheck();
  void download();
  void remove();

  ProviderContainer& container_;
  ClassicMetrics metrics_;
  Gtk::Box micSlot_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box speakerSlot_{Gtk::ORIENTATION_VERTICAL};
  ClassicDropdown* microphone_ = nullptr;
  ClassicDropdown* speaker_ = nullptr;
  ClassicDropdown* model_ = nullptr;
  ClassicDropdown* language_ = nullptr;
  ClassicCheckbox* transcribe_ = nullptr;
  ClassicField* modelField_ = nullptr;
  Gtk::Label modelNote_;
  Gtk::Box modelStatus_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Button* modelButton_ = nullptr;
  Gtk::Label* modelSentence_ = nullptr;
  Gtk::Button checkButton_{"Test"};
  Gtk::Button checkCancel_{"Cancel"};
  Gtk::Label checkStatus_;
  Gtk::Box checkDetails_{Gtk::ORIENTATION_VERTICAL, 4};

  // The page's own state.
  std::optional<domain::VoiceMemoModel> downloading_;
  std::optional<audio::ModelDownloadProgress> progress_;
  std::optional<std::string> message_;

  sigc::connection settings_;
  sigc::connection check_;
  FamilySubscription microphones_, speakers_, ready_;
  LifetimeGuard lifetime_;  // last: tokens die first
};

}  // namespace qiv
