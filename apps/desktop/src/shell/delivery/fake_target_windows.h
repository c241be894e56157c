#pragma once
// A scripted window system for the delivery register: the window in front, each window's owner
// and each process's start time (absent: exited).
#include "shell/delivery/targets.h"

#include <map>
#include <mutex>

namespace shell::delivery {

class FakeTargetWindows final : public TargetWindows {
public:
    void set_front(std::optional<std::uint64_t> window) {
        std::lock_guard lock(mutex_);
        front_ = window;
    }
    void add_window(std::uint64_t window, std::uint32_t pid, std::optional<std::uint64_t> start) {
        std::lock_guard lock(mutex_);
        owners_[window] = pid;
        if (start) starts_[pid] = *start;
        else starts_.erase(pid);
    }
    void end_process(std::uint32_t pid) {
        std::lock_guard lock(mutex_);
        starts_.erase(pid);
    }
    void set_own_pid(std::uint32_t pid) {
        std::lock_guard lock(mutex_);
        own_ = pid;
    }

    std::optional<std::uint64_t> active_window() override {
        std::lock_guard lock(mutex_);
        return front_;
    }
    std::optional<std::uint32_t> window_pid(std::uint64_t window) override {
        std::lock_guard lock(mutex_);
        const auto found = owners_.find(window);
        if (found == owners_.end()) return std::nullopt;
        return found->second;
    }
    std::optional<std::uint64_t> process_start(std::uint32_t pid) override {
        std::lock_guard lock(mutex_);
        const auto found = starts_.find(pid);
        if (found == starts_.end()) return std::nullopt;
        return found->second;
    }
    std::uint32_t own_pid() override {
        std::lock_guard lock(mutex_);
        return own_;
    }

private:
    std::mutex mutex_;
    std::optional<std::uint64_t> front_;
    std::map<std::uint64_t, std::uint32_t> owners_;
    std::map<std::uint32_t, std::uint64_t> starts_;
    std::uint32_t own_ = 1;
};

}  // namespace shell::delivery
