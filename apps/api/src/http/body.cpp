#include "http/body.h"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <mutex>

namespace http {
namespace detail {

// Level-triggered and self-resetting: a wake that comes while nobody waits lets the next wait
// return at once. The waiting task parks on a timer that never expires and is released by
// cancelling it; every access to the timer happens under the mutex.
class AsyncWaker final : public Waker, public std::enable_shared_from_this<AsyncWaker> {
public:
    void wake() override {
        std::lock_guard lock(mutex_);
        woken_ = true;
        if (timer_) timer_->cancel();
    }

    rt::Task<void> wait() {
        auto executor = co_await asio::this_coro::executor;
        // Named, not written inside the co_await: g++ 12 destroys a lambda temporary of a
        // co_await expression twice, which would release `self` one time too many.
        auto initiation = [self = shared_from_this(), executor](auto handler) {
            std::lock_guard lock(self->mutex_);
            if (self->woken_) {
                self->woken_ = false;
                asio::post(executor, std::move(handler));
                return;
            }
            if (!self->timer_) self->timer_.emplace(executor);
            self->timer_->expires_at(asio::steady_timer::time_point::max());
            self->timer_->async_wait([self, handler = std::move(handler)](std::error_code) mutable {
                {
                    std::lock_guard lock(self->mutex_);
                    self->woken_ = false;
                }
                std::move(handler)();
            });
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
    }

private:
    std::mutex mutex_;
    bool woken_ = false;
    std::optional<asio::steady_timer> timer_;
};

}  // namespace detail

namespace {

class BytesSource final : public BodySource {
public:
    explicit BytesSource(std::string bytes) : bytes_(std::move(bytes)) {}

    Frame poll(const std::shared_ptr<Waker>&) override {
        if (done_) return End{};
        done_ = true;
        if (bytes_.empty()) return End{};
        return Data{std::move(bytes_)};
    }

    const std::string* buffered() const { return done_ ? nullptr : &bytes_; }

private:
    std::string bytes_;
    bool done_ = false;
};

}  // namespace

struct BodyWriter::State {
    std::mutex mutex;
    std::deque<std::string> chunks;
    std::size_t queued_bytes = 0;
    std::size_t capacity = 0;
    bool finished = false;
    bool reader_gone = false;
    std::optional<std::string> failure;
    std::shared_ptr<Waker> reader_waker;
    std::shared_ptr<detail::AsyncWaker> writer_waker = std::make_shared<detail::AsyncWaker>();

    void wake_reader(std::unique_lock<std::mutex>& lock) {
        auto waker = std::move(reader_waker);
        lock.unlock();
        if (waker) waker->wake();
    }
};

namespace {

class PipeSource final : public BodySource {
public:
    explicit PipeSource(std::shared_ptr<BodyWriter::State> state) : state_(std::move(state)) {}

    ~PipeSource() override {
        {
            std::lock_guard lock(state_->mutex);
            state_->reader_gone = true;
            state_->chunks.clear();
            state_->queued_bytes = 0;
        }
        state_->writer_waker->wake();
    }

    Frame poll(const std::shared_ptr<Waker>& waker) override {
        std::unique_lock lock(state_->mutex);
        if (!state_->chunks.empty()) {
            Data data{std::move(state_->chunks.front())};
            state_->chunks.pop_front();
            state_->queued_bytes -= data.bytes.size();
            lock.unlock();
            state_->writer_waker->wake();
            return data;
        }
        if (state_->failure) return BodyError{BodyError::Kind::io, *state_->failure};
        if (state_->finished) return End{};
        state_->reader_waker = waker;
        return Pending{};
    }

private:
    std::shared_ptr<BodyWriter::State> state_;
};

}  // namespace

Body::Body() = default;
Body::Body(std::unique_ptr<BodySource> source) : source_(std::move(source)) {}
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;
Body::~Body() = default;

Body Body::from_bytes(std::string bytes) { return Body(std::make_unique<BytesSource>(std::move(bytes))); }

const std::string* Body::buffered() const {
    if (const auto* bytes = dynamic_cast<const BytesSource*>(source_.get())) return bytes->buffered();
    return nullptr;
}

std::unique_ptr<BodySource> Body::take_source() {
    if (!source_) return std::make_unique<BytesSource>(std::string());
    return std::move(source_);
}

rt::Task<Frame> Body::next() {
    if (!source_) co_return End{};
    if (!waker_) waker_ = std::make_shared<detail::AsyncWaker>();
    for (;;) {
        Frame frame = source_->poll(waker_);
        if (!std::holds_alternative<Pending>(frame)) co_return frame;
        co_await waker_->wait();
    }
}

BodyError length_limit_error() { return BodyError{BodyError::Kind::length_limit, "length limit exceeded"}; }

rt::Task<base::Expected<std::string, BodyError>> collect(Body& body, std::optional<std::uint64_t> limit) {
    std::string out;
    for (;;) {
        Frame frame = co_await body.next();
        if (auto* data = std::get_if<Data>(&frame)) {
            if (limit && data->bytes.size() > *limit - out.size()) co_return base::fail(length_limit_error());
            out += data->bytes;
        } else if (auto* error = std::get_if<BodyError>(&frame)) {
            co_return base::fail(std::move(*error));
        } else if (std::holds_alternative<End>(frame)) {
            co_return out;
        }
    }
}

BodyWriter::BodyWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
BodyWriter::BodyWriter(BodyWriter&&) noexcept = default;
BodyWriter& BodyWriter::operator=(BodyWriter&& other) noexcept {
    if (this != &other) {
        if (state_) fail("request body sender went away");
        state_ = std::move(other.state_);
    }
    return *this;
}

BodyWriter::~BodyWriter() {
    if (state_) fail("request body sender went away");
}

void BodyWriter::write(std::string bytes) {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (state_->finished || state_->failure || state_->reader_gone) return;
    state_->queued_bytes += bytes.size();
    state_->chunks.push_back(std::move(bytes));
    state_->wake_reader(lock);
}

rt::Task<bool> BodyWriter::send(std::string bytes) {
    if (!state_) co_return false;
    for (;;) {
        {
            std::unique_lock lock(state_->mutex);
            if (state_->reader_gone || state_->finished || state_->failure) co_return false;
            if (state_->queued_bytes < state_->capacity) {
                state_->queued_bytes += bytes.size();
                state_->chunks.push_back(std::move(bytes));
                state_->wake_reader(lock);
                co_return true;
            }
        }
        co_await state_->writer_waker->wait();
    }
}

void BodyWriter::finish() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (!state_->failure) state_->finished = true;
    state_->wake_reader(lock);
}

void BodyWriter::fail(std::string message) {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (!state_->finished && !state_->failure) state_->failure = std::move(message);
    state_->wake_reader(lock);
}

bool BodyWriter::reader_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->reader_gone;
}

Pipe body_pipe(std::size_t capacity) {
    auto state = std::make_shared<BodyWriter::State>();
    state->capacity = capacity == 0 ? 1 : capacity;
    return Pipe{BodyWriter(state), Body(std::make_unique<PipeSource>(state))};
}

}  // namespace http
