#pragma once
// The bytes of a cloud transcription request. An UploadSource describes the audio one request
// attempt sends (a head, then the saved file from offset 0); the digest pass proves what the file
// holds, and every body checks on the way that it still holds exactly that: a body never hands
// over its last block of a file that changed, so a provider never receives a complete body of
// changed audio. Bodies are http_client::BodySource values of a size known before the first byte:
// raw audio, base64 audio inside a JSON envelope, and multipart forms around either.
//
// File reads use pread on the source's own descriptor, one block each. A streamed body is read
// ahead on a thread of its own (a few batches of blocks in front of the HTTP client's transfer
// thread, which sends them); the digest pass and small bodies are read on the blocking pool.
#include "api_error.h"
#include "base/digest.h"
#include "http_client/body_source.h"
#include "jobs/records.h"
#include "platform/files.h"
#include "runtime/task.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace providers::cloud::upload {

// Every read of saved audio takes at most this many bytes; a multiple of 3, so the base64 texts
// of whole blocks join into one.
inline constexpr std::size_t block_bytes = 49'152;
inline constexpr std::string_view changed_message = "Saved audio changed.";
inline constexpr std::string_view ended_early_message = "Saved audio ended before its declared length.";
inline constexpr std::string_view audio_placeholder = "TAMBLE_AUDIO_PLACEHOLDER";

// A digest state already fed with the key and the MIME type, and the digest expected once the
// head and the file's bytes are added.
struct Verifier {
    base::Sha256Stream state;
    base::Sha256 expected{};
};

struct UploadSource {
    std::string head;                 // the WAV header of prepared PCM; empty for the saved file
    platform::files::File file;       // taken out by the first body
    std::string mime_type;
    std::uint64_t upload_length = 0;  // head plus file bytes
    std::filesystem::path checkpoint_path;
    std::optional<base::Sha256> content_digest;  // SHA-256 of head and file
    std::optional<Verifier> verifier;
};

// The saved audio, open for reading, checked against its manifest.
struct SavedAudio {
    platform::files::File file;
    std::uint64_t length = 0;
};

// Opens `path` without following a link (and without waiting on a FIFO) and checks what fstat
// says of the open file: a regular file of exactly `manifest_length` bytes. An open that fails
// for another reason is saved_audio_unreadable; a link, a folder, another kind of file or
// another length is "Saved audio size does not match its manifest." (audio_not_saved), or
// audio_too_large when the manifest length is above `provider_limit`. Blocking.
api::Result<SavedAudio> open_saved_audio(const std::filesystem::path& path, std::uint64_t manifest_length,
                                         std::uint64_t provider_limit);

// The 44-byte header of 16 kHz mono 16-bit PCM of `pcm_length` bytes; audio_too_large when the
// RIFF size would not fit in 32 bits.
api::Result<std::string> wav_header(std::uint64_t pcm_length);

// One pass over head and file: sets content_digest and verifier and gives the upload digest,
// SHA-256(key header value, MIME type, head, file bytes). A missing file, a failed read, or a
// file whose bytes do not add up to upload_length is saved_audio_unreadable. Blocking.
api::Result<base::Sha256> digest_saved_audio_now(UploadSource& source, std::string_view key_header);
rt::Task<api::Result<base::Sha256>> digest_saved_audio(UploadSource& source, std::string_view key_header);

// What goes around base64 audio: the prefix ends with `"data":"`, the suffix starts with `"`.
struct Envelope {
    std::string prefix;
    std::string suffix;
};

// The body of the source's audio, taking its file. Raw without an envelope, base64 inside it with
// one. A raw body of at most block_bytes is read (and verified) here, so its failures come before
// anything is sent: saved_audio_unreadable. Any other body reads as it is sent and ends with
// changed_message when the bytes differ from the verifier's or the file is longer than declared,
// or ended_early_message when it is shorter. A source without a file is saved_audio_unreadable.
api::Result<http_client::BodySource> body_from_saved_audio_now(UploadSource& source, std::optional<Envelope> envelope);
rt::Task<api::Result<http_client::BodySource>> body_from_saved_audio(UploadSource& source, std::optional<Envelope> envelope);

// The length of prefix, base64 of `upload_length` bytes and suffix; audio_too_large on overflow.
api::Result<std::uint64_t> json_body_length(std::uint64_t upload_length, std::uint64_t prefix_length,
                                            std::uint64_t suffix_length);

// A Gemini generation request: the instruction of transcription_prompt, the fixed text part and
// `audio_part`, one candidate of plain text at temperature 0. Members in byte order of names.
nlohmann::json gemini_request(const jobs::TranscriptionOptions& options, const nlohmann::json& audio_part);
// The inline request cut around its audio; the malformed reply error should the placeholder be
// missing from the compact text.
api::Result<Envelope> build_json_body(const jobs::TranscriptionOptions& options, std::string_view mime_type);

// ---- multipart forms ------------------------------------------------------------------------

struct TextField {
    std::string name;
    std::string value;
};
struct FileField {
    std::string name;
    std::string file_name;
    std::string content_type;
    http_client::BodySource body;
};
using FormField = std::variant<TextField, FileField>;

struct MultipartBody {
    std::string content_type;  // "multipart/form-data; boundary=..."
    http_client::BodySource body;
};

// The fields in order, each with its Content-Disposition (and Content-Type for a file), under a
// fresh random boundary that no text field holds. A content type that is not type/subtype of
// token characters, or a name or file name with a quote, CR, LF or NUL, is unsupported_mime;
// a size past 64 bits is audio_too_large.
api::Result<MultipartBody> multipart_body(std::vector<FormField> fields);

// Bytes in memory as a body.
http_client::BodySource memory_body(std::string bytes);

}  // namespace providers::cloud::upload
