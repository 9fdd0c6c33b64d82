// The transcription model chosen for voice memos. Stored by the value's name.
// (Labels, model files and sizes come with the voice memo feature.)
#pragma once

#include <optional>
#include <string>

namespace qiv {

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

}  // namespace qiv
