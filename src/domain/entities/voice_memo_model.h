// The transcription model chosen for voice memos, stored by the value's
// name, and the speech model files it needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qiv::domain {

// The model files that can be downloaded.
enum class WhisperModel { tiny, base, small };

inline const char* whisperModelName(WhisperModel model) {
  switch (model) {
    case WhisperModel::tiny: return "tiny";
    case WhisperModel::base: return "base";
    case WhisperModel::small: return "small";
  }
  return "tiny";
}

// "ggml-<name>.bin".
inline std::string whisperModelFileName(WhisperModel model) {
  return std::string("ggml-") + whisperModelName(model) + ".bin";
}

// Where the model files are published when the settings name no other
// place: a repository on the model hub.
inline constexpr const char* kDefaultModelRepositoryUri = "https://huggingface.co/zelvar/qiv-speech-models";

// `repository` (the hub's base address and the repository path, as in
// kDefaultModelRepositoryUri), "/resolve/main/ggml-", the name and ".bin".
inline std::string whisperModelUri(WhisperModel model, std::string repository) {
  while (!repository.empty() && repository.back() == '/') repository.pop_back();
  return repository + "/resolve/main/" + whisperModelFileName(model);
}

enum class VoiceMemoModel { none, tiny, base, small };

inline const char* voiceMemoModelName(VoiceMemoModel value) {
  switch (value) {
    case VoiceMemoModel::tiny: return "tiny";
    case VoiceMemoModel::base: return "base";
    case VoiceMemoModel::small: return "small";
    case VoiceMemoModel::none: break;
  }
  return "none";
}

// The value named exactly `name`; none for none or any other text.
inline VoiceMemoModel voiceMemoModelFromName(const std::optional<std::string>& name) {
  if (name == "tiny") return VoiceMemoModel::tiny;
  if (name == "base") return VoiceMemoModel::base;
  if (name == "small") return VoiceMemoModel::small;
  return VoiceMemoModel::none;
}

// What the settings show of a choice, and the one file it needs. The size
// and the SHA-256 are of the published file: a download is kept only when
// it matches both, since the file goes to a native parser.
struct VoiceMemoModelInfo {
  const char* label;
  std::optional<WhisperModel> model;
  bool recommended;
  std::int64_t sizeBytes;
  const char* sha256;  // lower-case hex; empty without a file
};

inline VoiceMemoModelInfo voiceMemoModelInfo(VoiceMemoModel value) {
  switch (value) {
    case VoiceMemoModel::tiny:
      return {"Tiny", WhisperModel::tiny, false, 77691713,
              "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21"};
    case VoiceMemoModel::base:
      return {"Base", WhisperModel::base, true, 147951465,
              "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe"};
    case VoiceMemoModel::small:
      return {"Small", WhisperModel::small, false, 487601967,
              "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"};
    case VoiceMemoModel::none: break;
  }
  return {"Off", std::nullopt, false, 0, ""};
}

}  // namespace qiv::domain
