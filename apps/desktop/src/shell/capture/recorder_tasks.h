#pragma once
// Recorder requests from the runtime. Every request waits until the recorder thread answers, so it
// runs on the blocking pool and the awaiting task is resumed with the answer: an executor never
// waits on the recorder (one did, and deadlocked against a recorder that waited for the runtime).
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "shell/capture/recorder.h"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace shell::recorder {

// The work's result; none when the pool could not run it or it ended abnormally.
template <class F>
rt::Task<std::optional<std::invoke_result_t<F&>>> off_executor(F work) {
    using R = std::invoke_result_t<F&>;
    std::optional<R> answer;
    try {
        answer.emplace(co_await rt::blocking(std::move(work)));
    } catch (...) {
        answer.reset();
    }
    co_return answer;
}

// A recorder request; a request the pool lost answers as a recorder that is gone.
template <class F>
rt::Task<std::invoke_result_t<F&>> ask_off_executor(F request) {
    auto answer = co_await off_executor(std::move(request));
    if (!answer) co_return base::fail(std::string(unavailable_message));
    co_return std::move(*answer);
}

inline rt::Task<RecorderResult<CaptureStatus>> status_off_executor(RecorderHandle recorder) {
    auto ask = [recorder = std::move(recorder)] { return request_status(recorder); };
    auto status = co_await ask_off_executor(std::move(ask));
    co_return status;
}

}  // namespace shell::recorder
