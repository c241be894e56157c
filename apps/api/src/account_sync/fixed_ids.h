#pragma once
// The fixed identifiers of the synchronised settings: one per setting key, the same on every
// device, computed from the key's position alone (00000000-0000-4000-8000-0000000000NN, NN = the
// position plus one).
#include "base/uuid.h"

#include <cstdint>
#include <optional>

namespace account_sync {

// Positions in `SettingKey` order: ui_language, input_language, output_language,
// transcription_model, dictation_mode, cleanup, delivery, theme, polish_instructions.
inline constexpr std::uint8_t setting_key_count = 9;

// The fixed identifier of the key at `position` (below setting_key_count).
base::Uuid builtin_id(std::uint8_t position);
// The key position whose fixed identifier `id` is; none for any other identifier.
std::optional<std::uint8_t> builtin_id_index(const base::Uuid& id);

}  // namespace account_sync
