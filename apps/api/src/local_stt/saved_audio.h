#pragma once
// A saved recording transcribed with the local worker: the worker is checked first, then the
// audio is converted (or its prepared copy trimmed), and sent whole or window by window.
#include "api_error.h"
#include "jobs/records.h"
#include "local_stt/client.h"
#include "local_stt/settings.h"
#include "providers/records.h"
#include "recordings/records.h"
#include "runtime/task.h"

namespace local_stt {

inline constexpr std::uint64_t transcript_limit = 1'048'576;

rt::Task<api::Result<providers::Transcript>> transcribe_saved_audio(Client& client, Config config, recordings::OpenedAudio audio,
                                                                    jobs::TranscriptionOptions options, bool live);

}  // namespace local_stt
