#include "lib/data_changes.h"

#include "runtime/sync.h"

#include <atomic>

namespace lib {
namespace {

struct Notice {
    std::atomic<std::uint64_t> generation{0};
    rt::Notify waiters;
};

// Never destroyed: subscribers may still wait on it while static objects go at exit.
Notice& notice() {
    static auto* shared = new Notice();
    return *shared;
}

}  // namespace

void notify_data_changed() {
    auto& shared = notice();
    shared.generation.fetch_add(1, std::memory_order_acq_rel);
    shared.waiters.notify_waiters();
}

std::uint64_t data_change_generation() { return notice().generation.load(std::memory_order_acquire); }

bool DataChangeSubscription::changed() const { return data_change_generation() > seen_; }

rt::Task<std::uint64_t> DataChangeSubscription::next() {
    auto& shared = notice();
    for (;;) {
        // Armed before the check, so a change between the check and the wait still wakes it.
        auto woken = shared.waiters.notified();
        const std::uint64_t now = shared.generation.load(std::memory_order_acquire);
        if (now > seen_) {
            seen_ = now;
            co_return now;
        }
        co_await std::move(woken);
    }
}

DataChangeSubscription subscribe_data_changed() { return DataChangeSubscription(data_change_generation()); }

}  // namespace lib
