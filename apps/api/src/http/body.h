#pragma once
// Bodies of requests and answers: a stream of frames read without blocking. A source answers
// each poll with a frame, the end, an error, or "pending" after keeping the reader's waker;
// `Body::next` turns that into an awaitable read on the runtime.
#include "base/result.h"
#include "http/waker.h"
#include "runtime/task.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace http {

struct BodyError {
    enum class Kind : std::uint8_t {
        length_limit,  // more bytes than the cap allows
        timed_out,     // the idle deadline passed
        io,            // the sender failed or went away
    };
    Kind kind = Kind::io;
    std::string message;

    bool operator==(const BodyError&) const = default;
};

struct Pending {};
struct Data {
    std::string bytes;
};
struct Trailers {
    std::vector<std::pair<std::string, std::string>> fields;
};
struct End {};

// `Body::next` never yields Pending.
using Frame = std::variant<Pending, Data, Trailers, End, BodyError>;

class BodySource {
public:
    virtual ~BodySource() = default;
    virtual Frame poll(const std::shared_ptr<Waker>& waker) = 0;
};

namespace detail {
class AsyncWaker;
}

class Body {
public:
    Body();  // empty
    explicit Body(std::unique_ptr<BodySource> source);
    Body(Body&&) noexcept;
    Body& operator=(Body&&) noexcept;
    ~Body();

    static Body from_bytes(std::string bytes);

    // The next frame; waits (without blocking the thread) while the source is pending.
    rt::Task<Frame> next();
    // The bytes of a body made by `from_bytes` and not read yet; null for a streamed body.
    const std::string* buffered() const;
    // Hands the source to a wrapper (request limits); this body is empty afterwards.
    std::unique_ptr<BodySource> take_source();

private:
    std::unique_ptr<BodySource> source_;
    std::shared_ptr<detail::AsyncWaker> waker_;
};

// The whole body in memory. `limit` (when given) fails the read with a length-limit error as
// soon as more bytes than that arrive. Trailers are ignored.
rt::Task<base::Expected<std::string, BodyError>> collect(Body& body, std::optional<std::uint64_t> limit);

BodyError length_limit_error();

// A body fed from elsewhere (the webview's request stream, a streamed answer, a test).
class BodyWriter {
public:
    struct State;
    explicit BodyWriter(std::shared_ptr<State> state);
    BodyWriter(BodyWriter&&) noexcept;
    BodyWriter& operator=(BodyWriter&&) noexcept;
    // A writer dropped before `finish` fails the body, so a cut-off stream never reads as
    // complete.
    ~BodyWriter();

    // Queues `bytes` at once, whatever the reader has taken so far.
    void write(std::string bytes);
    // Queues `bytes` once fewer than the pipe's capacity are waiting; false when the reader is
    // gone.
    rt::Task<bool> send(std::string bytes);
    void finish();
    void fail(std::string message);
    // True while the body has not been dropped by its reader.
    bool reader_alive() const;

private:
    std::shared_ptr<State> state_;
};

struct Pipe {
    BodyWriter writer;
    Body body;
};

// `capacity` bounds what `send` lets wait in the pipe; `write` ignores it.
Pipe body_pipe(std::size_t capacity = 256 * 1024);

}  // namespace http
