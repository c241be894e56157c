#pragma once
// The instruction every cloud transcription carries: transcribe only, in the spoken language,
// with the vocabulary hints as possible spellings.
#include "jobs/records.h"

#include <string>

namespace providers::cloud {

std::string transcription_prompt(const jobs::TranscriptionOptions& options);

}  // namespace providers::cloud
