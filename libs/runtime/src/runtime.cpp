#include "runtime/runtime.h"

#include <algorithm>

namespace rt {
namespace {

class Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "runtime"; }
    std::string message(int) const override { return "background task failed"; }
};

}  // namespace

const std::error_category& runtime_category() {
    static const Category category;
    return category;
}

std::error_code make_error_code(RuntimeError e) { return {static_cast<int>(e), runtime_category()}; }

asio::thread_pool& blocking_pool() {
    // Blocking work is mostly waiting on the disk or on processes, so the pool is wider than
    // the machine: a slow fsync must not starve other file work.
    static asio::thread_pool pool(std::max(8u, std::thread::hardware_concurrency() * 2));
    return pool;
}

Runtime::Runtime(unsigned worker_threads)
    : work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          context_.get_executor())) {
    worker_threads = std::max(1u, worker_threads);
    threads_.reserve(worker_threads);
    for (unsigned i = 0; i < worker_threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

namespace detail {

std::atomic<int>& completions_posting() {
    static std::atomic<int> count{0};
    return count;
}

void OutsideWork::begin() {
    std::lock_guard guard(mutex_);
    ++count_;
}

void OutsideWork::end() {
    std::lock_guard guard(mutex_);
    if (--count_ == 0) none_.notify_all();
}

void OutsideWork::wait_until_none() {
    std::unique_lock lock(mutex_);
    none_.wait(lock, [this] { return count_ == 0; });
}

}  // namespace detail

Runtime::~Runtime() {
    stop();
    // A post that queued a completion here may still be signalling this io_context.
    while (detail::completions_posting().load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

Executor Runtime::executor() { return context_.get_executor(); }

void Runtime::stop() {
    work_.reset();
    context_.stop();
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
    threads_.clear();
    // No task runs now, so no new work leaves; what left still posts to this io_context and may
    // use what the runtime's owner is about to destroy.
    asio::use_service<detail::OutsideWork>(context_).wait_until_none();
}

}  // namespace rt
