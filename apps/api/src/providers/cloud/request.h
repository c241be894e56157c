#pragma once
// One saved recording sent to one cloud speech service, in order: the key, the client and the
// request limits; the saved file opened without following a link and checked against its
// manifest; 16 kHz mono PCM when the recording has a usable prepared copy (or the in-process
// normaliser makes one); the size and container checks; the latency marks; the OpenAI, xAI or
// Gemini request (Gemini bodies above the inline limit go through the file route); the reply and
// its text. No retry happens here; dropping the task cancels the exchange in flight.
#include "api_error.h"
#include "http_client/body_source.h"
#include "jobs/neighbours.h"
#include "jobs/records.h"
#include "providers/cloud/limits.h"
#include "providers/cloud/upload.h"
#include "providers/records.h"
#include "runtime/task.h"

#include <memory>
#include <string_view>
#include <vector>

namespace providers::cloud {

class CloudProvider;

inline constexpr std::string_view no_key_message = "Configure a valid server-side provider API key.";
inline constexpr std::string_view container_mismatch_message = "Audio container does not match its declared MIME type.";

rt::Task<api::Result<Transcript>> request_transcription(std::shared_ptr<const CloudProvider> provider, jobs::OpenedAudio audio,
                                                        jobs::TranscriptionOptions options);

// The OpenAI form: `file` (the audio body as "recording.<extension>"), `model`, `response_format`,
// the languages and hints the model takes, and the prompt.
std::vector<upload::FormField> openai_fields(const jobs::TranscriptionOptions& options, const AudioType& type,
                                             http_client::BodySource audio);
// The xAI form: `model`, `language`, `format`, one `keyterm` per hint, then `file`.
std::vector<upload::FormField> xai_fields(const jobs::TranscriptionOptions& options, const AudioType& type,
                                          http_client::BodySource audio);

}  // namespace providers::cloud
