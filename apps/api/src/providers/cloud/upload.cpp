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
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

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

// Whole blocks travel between the threads of a stream in batches: a few large hand-overs instead
// of one per block, while every read stays one block. A raw batch holds 768 KiB of audio; a
// base64 one 384 KiB, with its 512 KiB of text beside it. Eight slots keep the reader well ahead
// of a hasher or sender that is slow to be scheduled, within 7 MiB of buffers.
constexpr std::size_t blocks_per_batch(bool base64) { return base64 ? 8 : 16; }
constexpr std::size_t batch_slots = 8;

// Buffers are left uninitialised: every byte handed on was written first.
struct Batch {
    std::unique_ptr<std::uint8_t[]> raw;    // base64 bodies: the audio as read
    std::unique_ptr<std::uint8_t[]> bytes;  // what is sent (raw bodies: the audio as read)
    std::size_t audio_size = 0;             // audio bytes in the batch
    std::size_t size = 0;                   // bytes to send
    std::size_t before_last = 0;            // bytes to send before the last block read into it
    bool final = false;                     // the audio's last batch: its end, or a failed read
};

// The body stream: prefix, the audio (raw or base64), suffix. Three stages work on the audio:
// the reader takes the file block by block from offset 0 into batches and encodes them; the
// hasher feeds every block to the verifier; the sender (libcurl's transfer thread, through read)
// hands the batches over. The reader and the hasher run on threads of their own, started by the
// first read, at most batch_slots batches in front of the slower of the other two, so reading,
// digesting and encoding overlap the sending; where a thread cannot be started, the sender does
// their work itself between its batches.
//
// Every batch but the last goes out as soon as it is read. The last one waits for the hasher:
// it leaves only once the digest of every byte read is the one expected and the file holds
// nothing past its declared end; otherwise only the blocks before its last block go, and the
// stream fails with changed_message. A failed or short read sends the blocks before it and fails.
class AudioStream {
public:
    AudioStream(std::string head, files::File file, std::uint64_t length, std::optional<Verifier> verifier,
                std::optional<Envelope> envelope)
        : head_(std::move(head)), file_(std::move(file)), remaining_(length), verifier_(std::move(verifier)),
          envelope_(std::move(envelope)), base64_(envelope_.has_value()), audio_over_(length == 0) {
        if (envelope_) pending_ = as_bytes(envelope_->prefix);
    }

    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    ~AudioStream() { halt(); }

    ReadResult read(std::span<std::byte> into) {
        std::size_t written = 0;
        while (written < into.size()) {
            if (!pending_.empty()) {
                const std::size_t n = std::min(into.size() - written, pending_.size());
                std::memcpy(into.data() + written, pending_.data(), n);
                pending_ = pending_.subspan(n);
                written += n;
                continue;
            }
            // What this call placed before the failure goes out; the failure ends the next call.
            if (failure_) {
                if (written > 0) return written;
                return base::fail(*failure_);
            }
            if (!audio_over_) {
                // Rather than wait with bytes in hand, send them.
                if (!next_batch(written == 0)) return written;
                continue;
            }
            if (!suffix_given_ && envelope_) {
                suffix_given_ = true;
                pending_ = as_bytes(envelope_->suffix);
                continue;
            }
            break;
        }
        return written;
    }

private:
    static std::span<const std::byte> as_bytes(const std::string& text) { return std::as_bytes(std::span(text.data(), text.size())); }

    // ---- the sender ----

    // Releases the batch just sent and takes the next into pending_. False when it is not ready
    // and `wait` is not set.
    bool next_batch(bool wait) {
        if (!started_) start();
        std::unique_lock lock(mutex_);
        if (holding_) {
            holding_ = false;
            ++sent_count_;
            changed_.notify_all();
        }
        const std::size_t k = sent_count_;
        const auto ready = [&] { return k < read_count_ && (!slots_[k % batch_slots].final || k < hash_count_); };
        if (!threaded_) {
            const bool unread = k == read_count_;
            lock.unlock();
            if (unread) reader_step();
            while (hasher_step()) {
            }
            lock.lock();
        }
        if (!ready()) {
            if (!wait) return false;
            changed_.wait(lock, ready);
        }
        const Batch& batch = slots_[k % batch_slots];
        holding_ = true;
        std::size_t size = batch.size;
        if (batch.final) {
            audio_over_ = true;
            if (read_failure_) {
                failure_ = read_failure_;
            } else if (verify_failure_) {
                failure_ = verify_failure_;
                size = batch.before_last;
            }
        }
        pending_ = std::as_bytes(std::span<const std::uint8_t>(batch.bytes.get(), size));
        return true;
    }

    void start() {
        started_ = true;
        try {
            reader_ = std::thread([this] { run_reader(); });
            hasher_ = std::thread([this] { run_hasher(); });
            std::lock_guard lock(mutex_);
            threaded_ = true;
        } catch (const std::system_error&) {
            // What a thread did before the other failed to start stays counted; the sender goes on.
            halt();
            std::lock_guard lock(mutex_);
            stopping_ = false;
        }
    }

    void halt() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (reader_.joinable()) reader_.join();
        if (hasher_.joinable()) hasher_.join();
    }

    // ---- the reader ----

    void run_reader() {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || read_done_ || reader_has_room(); });
                if (stopping_ || read_done_) return;
            }
            reader_step();
        }
    }

    // Under mutex_: the slot of the next batch is neither being hashed nor sent.
    bool reader_has_room() const { return read_count_ < std::min(hash_count_, sent_count_) + batch_slots; }

    // Reads the next batch, when there is one and room for it.
    void reader_step() {
        std::size_t k = 0;
        {
            std::lock_guard lock(mutex_);
            if (read_done_ || !reader_has_room()) return;
            k = read_count_;
        }
        Batch& batch = slots_[k % batch_slots];
        read_batch(batch, k);
        {
            std::lock_guard lock(mutex_);
            ++read_count_;
            if (batch.final) read_done_ = true;
        }
        changed_.notify_all();
    }

    // The first batches are short, so that sending starts early, and the last block travels
    // alone, so that little waits for its proof.
    void read_batch(Batch& batch, std::size_t index) {
        if (!batch.bytes) {
            // A slot's first batch is its largest: later ones hold no more of what remains.
            const auto audio = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, blocks_per_batch(base64_) * block_bytes));
            batch.bytes.reset(new std::uint8_t[base64_ ? static_cast<std::size_t>(base::base64_length(audio)) : audio]);
            if (base64_) batch.raw.reset(new std::uint8_t[audio]);
        }
        batch.audio_size = batch.size = batch.before_last = 0;
        batch.final = false;
        const std::size_t blocks = std::min(index < 4 ? std::size_t{1} << index : blocks_per_batch(base64_), blocks_per_batch(base64_));
        for (std::size_t k = 0; k < blocks && remaining_ > 0; ++k) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, block_bytes));
            if (n == remaining_ && k > 0) break;
            // Raw audio is read straight into its place for sending.
            const std::span<std::uint8_t> block(base64_ ? batch.raw.get() + batch.audio_size : batch.bytes.get() + batch.size, n);
            auto got = read_audio_at(head_, file_.fd(), offset_, block);
            if (!got || *got < n) {
                read_failure_ = got ? std::string(ended_early_message) : "Saved audio could not be read: " + got.error().message();
                batch.final = true;
                file_ = files::File();
                return;
            }
            batch.before_last = batch.size;
            if (base64_) {
                char* at = reinterpret_cast<char*>(batch.bytes.get() + batch.size);
                batch.size += static_cast<std::size_t>(base::write_base64(block, at) - at);
            } else {
                batch.size += n;
            }
            batch.audio_size += n;
            offset_ += n;
            remaining_ -= n;
        }
        batch.final = remaining_ == 0;
    }

    // ---- the hasher ----

    void run_hasher() {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || hash_count_ < read_count_ || read_done_; });
                if (stopping_ || (read_done_ && hash_count_ == read_count_)) return;
            }
            hasher_step();
        }
    }

    // Digests the next batch read; false when there is none.
    bool hasher_step() {
        std::size_t k = 0;
        {
            std::lock_guard lock(mutex_);
            if (hash_count_ == read_count_) return false;
            k = hash_count_;
        }
        const Batch& batch = slots_[k % batch_slots];
        // After a failed read there is nothing left to prove.
        if (!(batch.final && read_failure_)) {
            const std::span<const std::uint8_t> audio(base64_ ? batch.raw.get() : batch.bytes.get(), batch.audio_size);
            if (verifier_) verifier_->state.update(audio);
            if (batch.final) {
                verify_failure_ = verify_end();
                file_ = files::File();
            }
        }
        {
            std::lock_guard lock(mutex_);
            ++hash_count_;
        }
        changed_.notify_all();
        return true;
    }

    // Once every block was digested: whether the file still is the one the digest pass saw.
    std::optional<std::string> verify_end() {
        if (verifier_ && verifier_->state.finish() != verifier_->expected) return std::string(changed_message);
        auto longer = byte_beyond(head_, file_.fd(), offset_);
        if (!longer) return "Saved audio could not be read: " + longer.error().message();
        if (*longer) return std::string(changed_message);
        return std::nullopt;
    }

    // The reader's (the hasher's too once the reader is done: the file and the logical end).
    std::string head_;
    files::File file_;
    std::uint64_t offset_ = 0;
    std::uint64_t remaining_;
    std::optional<std::string> read_failure_;  // published with the final batch

    // The hasher's.
    std::optional<Verifier> verifier_;
    std::optional<std::string> verify_failure_;  // published with the final batch's digest

    // The sender's.
    std::optional<Envelope> envelope_;
    const bool base64_;
    std::span<const std::byte> pending_;
    bool started_ = false;
    bool holding_ = false;  // pending_ points into the batch sent_count_ names
    bool audio_over_;
    bool suffix_given_ = false;
    std::optional<std::string> failure_;

    // Each batch is written by the reader alone, then read by the hasher and the sender.
    std::array<Batch, batch_slots> slots_;

    // Under mutex_.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t read_count_ = 0;
    std::size_t hash_count_ = 0;
    std::size_t sent_count_ = 0;
    bool read_done_ = false;
    bool threaded_ = false;
    bool stopping_ = false;
    std::thread reader_;
    std::thread hasher_;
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
