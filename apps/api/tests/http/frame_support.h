#pragma once
// Helpers of the frame tests: canned handlers and waiting for another thread's progress.
#include "http/router.h"
#include "json_records/records.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace frame_test {

inline rt::Task<http::Response> reply_text(std::string text, http::Request) {
    co_return http::Response::text(200, std::move(text));
}

// A handler answering 200 with `text`.
inline http::Handler replies(std::string text) {
    return [text = std::move(text)](http::Request request) { return reply_text(text, std::move(request)); };
}

// Polls `done` until it holds or `limit` passes; true when it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace frame_test

namespace frame_test {

// The body of a start request, as the JSON body tests read it.
struct StartProbe {
    bool acknowledge_paid = false;
};

}  // namespace frame_test

template <>
inline constexpr auto json_records::record_fields<frame_test::StartProbe> = json_records::record<frame_test::StartProbe>(
    "Start", json_records::field("acknowledge_paid", &frame_test::StartProbe::acknowledge_paid));
