#pragma once
// A loopback-owner check whose answers the test sets: by default no listener is anyone's.
#include "platform/loopback_owner.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace platform::testing {

class FakeLoopbackOwner {
public:
    // Every pid owns every port, or none does.
    void answer_all(bool owned) {
        std::lock_guard lock(state_->mutex);
        state_->all = owned;
    }
    // How often the check was asked.
    int asked() const { return state_->asked.load(); }

    loopback::OwnerCheck check() const {
        return [state = state_](int, std::uint16_t) {
            ++state->asked;
            std::lock_guard lock(state->mutex);
            return state->all;
        };
    }

private:
    struct State {
        std::mutex mutex;
        bool all = false;
        std::atomic<int> asked{0};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace platform::testing
