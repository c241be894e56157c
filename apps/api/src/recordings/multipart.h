#pragma once
// A streaming reader of multipart/form-data bodies (RFC 7578 over the framing of RFC 2046):
// parts one after another, each part's content in pieces as it arrives. Memory stays bounded:
// part headers are capped, content is handed out in pieces of at most the asked size, and only
// the bytes that could still begin a delimiter are held back.
#include "base/result.h"
#include "http/body.h"
#include "runtime/task.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace recordings::multipart {

// The `boundary` of a `multipart/form-data` content type (type, subtype and parameter names in
// any letter case; the value a token or a quoted string of 1 to 70 characters); none otherwise.
std::optional<std::string> form_data_boundary(std::string_view content_type);

struct PartHeaders {
    // The `name` parameter of a `form-data` Content-Disposition; none without one.
    std::optional<std::string> name;
};

struct Error {
    enum class Kind : std::uint8_t {
        malformed,  // framing, part headers or an early end of the body
        body,       // the body itself failed (idle deadline, the sender gone)
    };
    Kind kind = Kind::malformed;
    std::optional<::http::BodyError> cause;
};

inline constexpr std::size_t max_part_headers_bytes = 16'384;
inline constexpr std::size_t default_piece_bytes = 65'536;

class Reader {
public:
    Reader(::http::Body body, std::string boundary);
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The next part's headers, the rest of the current part being skipped; none after the close
    // delimiter. The epilogue is never read.
    rt::Task<base::Expected<std::optional<PartHeaders>, Error>> next_part();
    // The next piece of the current part's content (1 to `max_bytes` bytes); none at its end.
    rt::Task<base::Expected<std::optional<std::string>, Error>> next_chunk(std::size_t max_bytes = default_piece_bytes);

private:
    enum class State : std::uint8_t { preamble, after_delimiter, headers, content, done };

    // Appends the body's next data; false at the end of the body.
    rt::Task<base::Expected<bool, Error>> fill();
    // Where the next delimiter begins, searching only bytes not searched before; npos if none yet.
    std::size_t find_delimiter();
    void consume(std::size_t bytes);
    base::Expected<PartHeaders, Error> parse_headers(std::string_view block) const;

    ::http::Body body_;
    std::string delimiter_;  // CRLF "--" boundary
    std::string buffer_;
    std::size_t position_ = 0;     // first unconsumed byte of buffer_
    std::size_t searched_to_ = 0;  // no delimiter begins in [position_, searched_to_)
    State state_ = State::preamble;
    bool ended_ = false;
};

}  // namespace recordings::multipart
