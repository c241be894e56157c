#include "providers/cloud/upload.h"

#include "base/base64.h"
#include "base/uuid.h"
#include "http/text.h"
#include "json_records/value_tree.h"
#include "providers/cloud/errors.h"
#include "providers/cloud/prompt.h"
#include "runtime/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

namespace providers::cloud::upload {
namespace {

namespace files = platform::files;
using api::ApiError;
using api::ErrorCode;
using ReadResult = base::Expected<std::size_t, std::string>;

// Reads from the logical offset of head-then-file until `into` is full or the file ends; gives
// how many bytes it placed.
base::IoResult<std::size_t> read_audio_at(std::string_view head, int fd, std::uint64_t offset, std::span<std::uint8_t> into) {
    std::size_t have = 0;
    if (offset < head.size()) {
        have = std::min<std::size_t>(into.size(), head.size() - static_cast<std::size_t>(offset));
        std::memcpy(into.data(), head.data() + offset, have);
    }
    while (have < into.size()) {
        const std::uint64_t at = offset + have - head.size();
        const ssize_t got = ::pread(fd, into.data() + have, into.size() - have, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return base::fail(base::last_os_error());
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    return have;
}

// Whether the file holds a byte at the logical offset (the end it should have).
base::IoResult<bool> byte_beyond(std::string_view head, int fd, std::uint64_t offset) {
    std::uint8_t extra = 0;
    auto got = read_audio_at(head, fd, offset, std::span(&extra, 1));
    if (!got) return base::fail(got.error());
    return *got == 1;
}

// The body stream: prefix, the audio blocks (raw or base64), suffix.
class AudioStream {
public:
    AudioStream(std::string head, files::File file, std::uint64_t length, std::optional<Verifier> verifier,
                std::optional<Envelope> envelope)
        : head_(std::move(head)), file_(std::move(file)), remaining_(length), verifier_(std::move(verifier)),
          envelope_(std::move(envelope)) {
        if (envelope_) pending_ = envelope_->prefix;
    }

    ReadResult read(std::span<std::byte> into) {
        std::size_t written = 0;
        while (written < into.size()) {
            // What this call placed before the failure goes out; the failure ends the next call.
            if (failure_) {
                if (written > 0) return written;
                return base::fail(*failure_);
            }
            if (pending_at_ < pending_.size()) {
                const std::size_t n = std::min(into.size() - written, pending_.size() - pending_at_);
                std::memcpy(into.data() + written, pending_.data() + pending_at_, n);
                pending_at_ += n;
                written += n;
                continue;
            }
            if (remaining_ > 0) {
                next_block();
                continue;
            }
            if (!suffix_given_ && envelope_) {
                suffix_given_ = true;
                pending_ = std::move(envelope_->suffix);
                pending_at_ = 0;
                continue;
            }
            break;
        }
        return written;
    }

private:
    void next_block() {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, block_bytes));
        block_.resize(n);
        auto got = read_audio_at(head_, file_.fd(), offset_, block_);
        if (!got) return fail("Saved audio could not be read: " + got.error().message());
        if (*got < n) return fail(std::string(ended_early_message));
        if (verifier_) verifier_->state.update(std::span<const std::uint8_t>(block_));
        if (n == remaining_) {
            // The last block leaves only once the whole file proved to be the one digested.
            if (verifier_ && verifier_->state.finish() != verifier_->expected) return fail(std::string(changed_message));
            auto longer = byte_beyond(head_, file_.fd(), offset_ + n);
            if (!longer) return fail("Saved audio could not be read: " + longer.error().message());
            if (*longer) return fail(std::string(changed_message));
        }
        pending_.clear();
        if (envelope_)
            base::append_base64(pending_, block_);
        else
            pending_.assign(reinterpret_cast<const char*>(block_.data()), n);
        pending_at_ = 0;
        offset_ += n;
        remaining_ -= n;
    }

    void fail(std::string text) {
        failure_ = std::move(text);
        pending_.clear();
        pending_at_ = 0;
        file_ = files::File();
    }

    std::string head_;
    files::File file_;
    std::uint64_t offset_ = 0;
    std::uint64_t remaining_;
    std::optional<Verifier> verifier_;
    std::optional<Envelope> envelope_;
    bool suffix_given_ = false;
    std::vector<std::uint8_t> block_;
    std::string pending_;
    std::size_t pending_at_ = 0;
    std::optional<std::string> failure_;
};

bool checked_add(std::uint64_t& total, std::uint64_t more) {
    if (more > std::numeric_limits<std::uint64_t>::max() - total) return false;
    total += more;
    return true;
}

bool plain_parameter(std::string_view text) { return text.find_first_of(std::string_view("\"\r\n\0", 4)) == std::string_view::npos; }

bool media_type(std::string_view text) {
    const auto slash = text.find('/');
    return slash != std::string_view::npos && http::is_token(text.substr(0, slash)) && http::is_token(text.substr(slash + 1));
}

}  // namespace

http_client::BodySource memory_body(std::string bytes) {
    struct State {
        std::string bytes;
        std::size_t at = 0;
    };
    auto state = std::make_shared<State>(State{std::move(bytes)});
    const std::uint64_t size = state->bytes.size();
    return {size, [state](std::span<std::byte> into) -> ReadResult {
                const std::size_t n = std::min(into.size(), state->bytes.size() - state->at);
                std::memcpy(into.data(), state->bytes.data() + state->at, n);
                state->at += n;
                return n;
            }};
}

api::Result<SavedAudio> open_saved_audio(const std::filesystem::path& path, std::uint64_t manifest_length,
                                         std::uint64_t provider_limit) {
    auto mismatch = [&]() -> ApiError {
        if (manifest_length > provider_limit) return audio_too_large();
        return ApiError::make(ErrorCode::audio_not_saved, "Saved audio size does not match its manifest.", false);
    };
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A link in the audio's place is not the saved file.
        if (errno == ELOOP) return base::fail(mismatch());
        return base::fail(saved_audio_unreadable());
    }
    files::File file(fd);
    struct stat info {};
    if (::fstat(file.fd(), &info) != 0) return base::fail(saved_audio_unreadable());
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != manifest_length) return base::fail(mismatch());
    return SavedAudio{std::move(file), manifest_length};
}

api::Result<std::string> wav_header(std::uint64_t pcm_length) {
    if (pcm_length > 4'294'967'259u) return base::fail(audio_too_large());
    std::string out;
    out.reserve(44);
    auto put16 = [&](std::uint16_t v) {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>(v >> 8);
    };
    auto put32 = [&](std::uint32_t v) {
        put16(static_cast<std::uint16_t>(v & 0xFFFF));
        put16(static_cast<std::uint16_t>(v >> 16));
    };
    out += "RIFF";
    put32(static_cast<std::uint32_t>(pcm_length + 36));
    out += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(1);
    put32(16'000);
    put32(32'000);
    put16(2);
    put16(16);
    out += "data";
    put32(static_cast<std::uint32_t>(pcm_length));
    return out;
}

api::Result<base::Sha256> digest_saved_audio_now(UploadSource& source, std::string_view key_header) {
    if (!source.file.is_open()) return base::fail(saved_audio_unreadable());
    base::Sha256Stream upload;
    base::Sha256Stream content;
    upload.update(key_header);
    upload.update(source.mime_type);
    upload.update(source.head);
    content.update(source.head);
    std::uint64_t count = source.head.size();
    std::vector<std::uint8_t> block(block_bytes);
    for (std::uint64_t at = 0;;) {
        ssize_t got = ::pread(source.file.fd(), block.data(), block.size(), static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return base::fail(saved_audio_unreadable());
        if (got == 0) break;
        const auto n = static_cast<std::size_t>(got);
        at += n;
        if (!checked_add(count, n) || count > source.upload_length) return base::fail(saved_audio_unreadable());
        upload.update(std::span<const std::uint8_t>(block).first(n));
        content.update(std::span<const std::uint8_t>(block).first(n));
    }
    if (count != source.upload_length) return base::fail(saved_audio_unreadable());
    const base::Sha256 digest = upload.finish();
    source.content_digest = content.finish();
    source.verifier.emplace();
    source.verifier->state.update(key_header);
    source.verifier->state.update(source.mime_type);
    source.verifier->expected = digest;
    return digest;
}

rt::Task<api::Result<base::Sha256>> digest_saved_audio(UploadSource& source, std::string_view key_header) {
    auto pass = [&source, key_header]() { return digest_saved_audio_now(source, key_header); };
    try {
        co_return co_await rt::blocking(std::move(pass));
    } catch (...) {
        co_return base::fail(saved_audio_unreadable());
    }
}

api::Result<http_client::BodySource> body_from_saved_audio_now(UploadSource& source, std::optional<Envelope> envelope) {
    if (!source.file.is_open()) return base::fail(saved_audio_unreadable());
    files::File file = std::move(source.file);
    source.file = files::File();
    if (source.upload_length < source.head.size()) return base::fail(saved_audio_unreadable());
    if (!envelope && source.upload_length <= block_bytes) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(source.upload_length));
        auto got = read_audio_at(source.head, file.fd(), 0, bytes);
        if (!got || *got != bytes.size()) return base::fail(saved_audio_unreadable());
        auto longer = byte_beyond(source.head, file.fd(), bytes.size());
        if (!longer || *longer) return base::fail(saved_audio_unreadable());
        if (source.verifier) {
            Verifier check = *source.verifier;
            check.state.update(std::span<const std::uint8_t>(bytes));
            if (check.state.finish() != check.expected) return base::fail(saved_audio_unreadable());
        }
        return memory_body(std::string(bytes.begin(), bytes.end()));
    }
    std::uint64_t size = source.upload_length;
    if (envelope) {
        auto length = json_body_length(source.upload_length, envelope->prefix.size(), envelope->suffix.size());
        if (!length) return base::fail(std::move(length.error()));
        size = *length;
    }
    auto stream = std::make_shared<AudioStream>(source.head, std::move(file), source.upload_length, source.verifier,
                                                std::move(envelope));
    return http_client::BodySource{size, [stream](std::span<std::byte> into) { return stream->read(into); }};
}

rt::Task<api::Result<http_client::BodySource>> body_from_saved_audio(UploadSource& source, std::optional<Envelope> envelope) {
    auto make = [&source, envelope = std::move(envelope)]() mutable { return body_from_saved_audio_now(source, std::move(envelope)); };
    try {
        co_return co_await rt::blocking(std::move(make));
    } catch (...) {
        co_return base::fail(saved_audio_unreadable());
    }
}

api::Result<std::uint64_t> json_body_length(std::uint64_t upload_length, std::uint64_t prefix_length,
                                            std::uint64_t suffix_length) {
    if (upload_length > 13'835'058'055'282'163'709ull) return base::fail(audio_too_large());
    std::uint64_t total = (upload_length + 2) / 3 * 4;
    if (!checked_add(total, prefix_length) || !checked_add(total, suffix_length)) return base::fail(audio_too_large());
    return total;
}

nlohmann::json gemini_request(const jobs::TranscriptionOptions& options, const nlohmann::json& audio_part) {
    nlohmann::json text_part = {{"text", "Transcribe the speech in this audio."}};
    nlohmann::json content = {{"parts", nlohmann::json::array({std::move(text_part), audio_part})}, {"role", "user"}};
    nlohmann::json request = nlohmann::json::object();
    request["contents"] = nlohmann::json::array({std::move(content)});
    request["generationConfig"] = {{"candidateCount", 1}, {"responseMimeType", "text/plain"}, {"temperature", 0}};
    request["systemInstruction"] = {{"parts", nlohmann::json::array({{{"text", transcription_prompt(options)}}})}};
    return request;
}

api::Result<Envelope> build_json_body(const jobs::TranscriptionOptions& options, std::string_view mime_type) {
    nlohmann::json inline_part = {{"inlineData", {{"data", audio_placeholder}, {"mimeType", mime_type}}}};
    const std::string text = json_records::value_to_compact(gemini_request(options, inline_part));
    const std::string marker = "\"data\":\"" + std::string(audio_placeholder) + "\"";
    const auto at = text.find(marker);
    if (at == std::string::npos) return base::fail(malformed_reply());
    return Envelope{text.substr(0, at) + "\"data\":\"", "\"" + text.substr(at + marker.size())};
}

api::Result<MultipartBody> multipart_body(std::vector<FormField> fields) {
    std::string boundary;
    for (;;) {
        const std::string id = base::Uuid::random_v4().to_string();
        boundary = "sorvane-form-";
        std::ranges::copy_if(id, std::back_inserter(boundary), [](char c) { return c != '-'; });
        const bool taken = std::ranges::any_of(fields, [&](const FormField& field) {
            const auto* text = std::get_if<TextField>(&field);
            return text && text->value.find(boundary) != std::string::npos;
        });
        if (!taken) break;
    }
    // Pieces in order: texts and the file bodies between them.
    struct Piece {
        std::string text;
        std::optional<http_client::BodySource> body;
    };
    std::vector<Piece> pieces(1);
    std::uint64_t size = 0;
    for (auto& field : fields) {
        std::string& text = pieces.back().text;
        text += "--" + boundary + "\r\n";
        if (auto* plain = std::get_if<TextField>(&field)) {
            if (!plain_parameter(plain->name)) return base::fail(unsupported_mime());
            text += "Content-Disposition: form-data; name=\"" + plain->name + "\"\r\n\r\n" + plain->value + "\r\n";
            continue;
        }
        auto& file = std::get<FileField>(field);
        if (!plain_parameter(file.name) || !plain_parameter(file.file_name) || !media_type(file.content_type))
            return base::fail(unsupported_mime());
        text += "Content-Disposition: form-data; name=\"" + file.name + "\"; filename=\"" + file.file_name +
                "\"\r\nContent-Type: " + file.content_type + "\r\n\r\n";
        if (!checked_add(size, file.body.size)) return base::fail(audio_too_large());
        pieces.push_back(Piece{{}, std::move(file.body)});
        pieces.push_back(Piece{"\r\n", std::nullopt});
    }
    pieces.back().text += "--" + boundary + "--\r\n";
    for (const auto& piece : pieces)
        if (!checked_add(size, piece.text.size())) return base::fail(audio_too_large());

    struct State {
        std::vector<Piece> pieces;
        std::size_t index = 0;
        std::uint64_t at = 0;  // within the current piece
    };
    auto state = std::make_shared<State>(State{std::move(pieces)});
    auto read = [state](std::span<std::byte> into) -> ReadResult {
        std::size_t written = 0;
        while (written < into.size() && state->index < state->pieces.size()) {
            Piece& piece = state->pieces[state->index];
            if (!piece.body) {
                const std::size_t n = std::min<std::size_t>(into.size() - written, piece.text.size() - state->at);
                std::memcpy(into.data() + written, piece.text.data() + state->at, n);
                written += n;
                state->at += n;
                if (state->at == piece.text.size()) ++state->index, state->at = 0;
                continue;
            }
            const std::uint64_t left = piece.body->size - state->at;
            if (left == 0) {
                ++state->index, state->at = 0;
                continue;
            }
            const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(into.size() - written, left));
            auto got = piece.body->read(into.subspan(written, room));
            if (!got) return base::fail(std::move(got.error()));
            if (*got == 0 || *got > room) return base::fail(std::string(ended_early_message));
            written += *got;
            state->at += *got;
        }
        return written;
    };
    return MultipartBody{"multipart/form-data; boundary=" + boundary, http_client::BodySource{size, std::move(read)}};
}

}  // namespace providers::cloud::upload
