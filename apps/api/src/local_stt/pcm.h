#pragma once
// A saved recording's audio as 16 kHz mono signed 16-bit PCM: plain WAV decoded in process,
// everything else through the converter.
#include "api_error.h"
#include "local_stt/settings.h"
#include "recordings/records.h"
#include "runtime/task.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace local_stt::pcm {

// The converter's input format for a MIME type (the part before ";", trimmed), or
// unsupported_capability.
api::Result<std::string> converter_container(std::string_view mime_type);

// The 19 converter arguments for the container and the canonical input path.
std::vector<std::string> converter_arguments(std::string_view container, const std::filesystem::path& input);

// Blocking. Decoded PCM (wrapped as WAV unless `raw`), nothing when the file is not a WAV this
// reader handles, or the error.
api::Result<std::optional<std::string>> read_chunks(const std::filesystem::path& path, std::uint64_t byte_limit, bool raw);

// Checks the file against its metadata and the byte limit, then decodes it.
rt::Task<api::Result<std::string>> convert_saved_audio(recordings::OpenedAudio audio, Config config);

}  // namespace local_stt::pcm
