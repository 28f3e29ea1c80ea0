#pragma once

#include <QString>

namespace koratel {

// Typing exactly this into the sender box fills in the preset.
inline constexpr QStringView PresetTrigger = u"629";
inline constexpr QStringView PresetMessage = u"In Office Now...";

// Whole text, exact code units: no trimming, no case folding.
inline bool isPresetTrigger(const QString &senderText) { return senderText == PresetTrigger; }

} // namespace koratel
