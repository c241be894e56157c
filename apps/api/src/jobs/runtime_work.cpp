#include "jobs/runtime_work.h"

#include <string>
#include <utility>

namespace jobs::runtime {
namespace {

api::ApiError busy(std::string_view message) {
    return api::ApiError::make(api::ErrorCode::rate_limited, std::string(message), true);
}

struct TwoPermits {
    rt::Semaphore::Permit first;
    rt::Semaphore::Permit second;
};

std::optional<std::shared_ptr<void>> take_two(rt::Semaphore& first, rt::Semaphore& second) {
    auto a = first.try_acquire();
    if (!a) return std::nullopt;
    auto b = second.try_acquire();
    if (!b) return std::nullopt;  // `a` goes back here
    return std::make_shared<TwoPermits>(TwoPermits{std::move(*a), std::move(*b)});
}

std::size_t permits(std::uint64_t count) { return static_cast<std::size_t>(count); }

}  // namespace

WorkLimits::WorkLimits(const limits::setting::Limits& limits)
    : limits_(limits),
      pending_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      work_(std::make_shared<rt::Semaphore>(permits(limits.work_concurrency))),
      device_(std::make_shared<rt::Semaphore>(permits(limits.device_work_concurrency))),
      single_(std::make_shared<rt::Semaphore>(1)) {}

std::shared_ptr<WorkLimits> WorkLimits::create(const limits::setting::Limits& limits) {
    return std::shared_ptr<WorkLimits>(new WorkLimits(limits));
}

api::Result<QueueSlot> WorkLimits::reserve_queue_slot(bool force) {
    auto& pending = *pending_;
    if (force) {
        pending.fetch_add(1);
    } else {
        std::uint64_t seen = pending.load();
        do {
            if (seen >= limits_.max_pending_jobs) return base::fail(busy(queue_full_message));
        } while (!pending.compare_exchange_weak(seen, seen + 1));
    }
    auto count = pending_;
    std::shared_ptr<void> hold(count.get(), [count](void*) { count->fetch_sub(1); });
    return QueueSlot(std::move(hold));
}

std::optional<WorkPermit> WorkLimits::acquire_work_permit() {
    auto held = take_two(*single_, *work_);
    if (!held) return std::nullopt;
    return WorkPermit(std::move(*held));
}

api::Result<TextPermit> WorkLimits::acquire_text_permit() {
    if (pending_->load() != 0 && work_->available() < 2) return base::fail(busy(text_waiting_message));
    auto device = device_->try_acquire();
    if (!device) return base::fail(busy(device_busy_message));
    auto work = work_->try_acquire();
    if (!work) return base::fail(busy(server_busy_message));
    return TextPermit(std::make_shared<TwoPermits>(TwoPermits{std::move(*device), std::move(*work)}));
}

}  // namespace jobs::runtime
