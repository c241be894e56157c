#pragma once
// The hint list of one recording's speech request, shared by the local engine and the cloud
// upload.
#include "base/uuid.h"

#include <string>
#include <string_view>
#include <vector>

namespace local_stt {

// The hints the recording's scope entry selects within 210 tokens less the estimate of
// `prompt_text` (at most 128, none when the text alone is over 210), then `prompt_text` itself
// when it is not empty.
std::vector<std::string> scoped_hint_list(const base::Uuid& recording_id, const std::vector<std::string>& hints,
                                          std::string_view prompt_text);

}  // namespace local_stt
