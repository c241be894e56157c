#include "desktop_settings/catalog.h"
#include "latency/trace.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

namespace {

using latency::LatencyEvent;
using latency::LatencyTrace;
using latency::ManualTraceClock;
using latency::TraceTable;
using namespace std::chrono_literals;

base::Uuid id_of(int n) {
    base::Uuid id;
    id.bytes[15] = static_cast<std::uint8_t>(n);
    id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
    return id;
}

class TraceTest : public ::testing::Test {
protected:
    LatencyTrace trace_of(const base::Uuid& id) {
        LatencyTrace copy;
        EXPECT_TRUE(table_.read(id, [&](const LatencyTrace& trace) { copy = trace; }));
        return copy;
    }
    std::vector<std::pair<std::string, std::uint64_t>> events_of(const base::Uuid& id) {
        std::vector<std::pair<std::string, std::uint64_t>> out;
        for (const auto& event : trace_of(id).events) out.emplace_back(std::string(event.stage), event.elapsed_ms);
        return out;
    }
    bool has_trace(const base::Uuid& id) {
        return table_.read(id, [](const LatencyTrace&) {});
    }

    std::shared_ptr<ManualTraceClock> clock_ = std::make_shared<ManualTraceClock>();
    TraceTable table_{clock_};
    base::Uuid id_ = id_of(1);
};

using Events = std::vector<std::pair<std::string, std::uint64_t>>;

TEST_F(TraceTest, the_first_mark_creates_the_trace_at_elapsed_zero) {
    table_.mark(id_, "capture_requested");
    clock_->advance(250ms);
    table_.mark(id_, "first_audio");
    EXPECT_EQ(events_of(id_), (Events{{"capture_requested", 0}, {"first_audio", 250}}));
}

TEST_F(TraceTest, a_65th_recording_evicts_the_earliest_start) {
    for (int i = 0; i < 64; ++i) {
        table_.mark(id_of(i), "capture_requested");
        clock_->advance(1ms);
    }
    table_.mark(id_of(10), "first_audio");  // one of the 64: nothing goes
    EXPECT_EQ(table_.size(), 64u);
    table_.mark(id_of(64), "capture_requested");
    EXPECT_EQ(table_.size(), 64u);
    EXPECT_FALSE(has_trace(id_of(0)));
    EXPECT_TRUE(has_trace(id_of(1)));
    EXPECT_TRUE(has_trace(id_of(64)));
}

TEST_F(TraceTest, the_257th_mark_drops_the_earliest) {
    for (int i = 0; i < 257; ++i) {
        table_.mark(id_, i == 0 ? "shortcut_pressed" : "paste_sent");
        clock_->advance(1ms);
    }
    auto trace = trace_of(id_);
    ASSERT_EQ(trace.events.size(), 256u);
    EXPECT_EQ(trace.events.front().elapsed_ms, 1u);
    EXPECT_EQ(trace.events.front().stage, "paste_sent");
}

TEST_F(TraceTest, the_first_stop_sets_the_stop_value) {
    table_.mark(id_, "capture_requested");
    clock_->advance(100ms);
    table_.mark(id_, "stop_accepted");
    clock_->advance(100ms);
    table_.mark(id_, "stop_accepted");
    auto trace = trace_of(id_);
    EXPECT_EQ(trace.stop_elapsed_ms, 100u);
    EXPECT_EQ(events_of(id_), (Events{{"capture_requested", 0}, {"stop_accepted", 100}, {"stop_accepted", 200}}));
}

TEST_F(TraceTest, mark_at_places_marks_in_order_and_before_the_start_at_zero) {
    const auto start = clock_->now();
    table_.mark(id_, "capture_requested");
    table_.mark_at(id_, "job_durable", start + 500ms);
    table_.mark_at(id_, "first_audio", start + 200ms);
    table_.mark_at(id_, "shortcut_pressed", start - 1s);
    table_.mark_at(id_, "stop_accepted", start + 200ms);
    EXPECT_EQ(events_of(id_), (Events{{"capture_requested", 0},
                                      {"shortcut_pressed", 0},
                                      {"first_audio", 200},
                                      {"stop_accepted", 200},
                                      {"job_durable", 500}}));
    EXPECT_EQ(trace_of(id_).stop_elapsed_ms, std::nullopt);
}

TEST_F(TraceTest, mark_start_at_moves_the_start_only_before_any_mark) {
    const auto key_down = clock_->now() - 300ms;
    table_.record_text_detail(id_, "mode", "super");  // a trace without marks
    table_.mark_start_at(id_, "shortcut_pressed", key_down);
    table_.mark(id_, "capture_requested");
    EXPECT_EQ(events_of(id_), (Events{{"shortcut_pressed", 0}, {"capture_requested", 300}}));

    const auto other = id_of(2);
    table_.mark(other, "capture_requested");
    table_.mark_start_at(other, "shortcut_pressed", clock_->now() - 300ms);
    EXPECT_EQ(events_of(other), (Events{{"capture_requested", 0}, {"shortcut_pressed", 0}}));
}

TEST_F(TraceTest, page_time_stamps_are_taken_within_a_minute_back_and_a_second_ahead) {
    table_.mark(id_, "panel_opening");
    clock_->advance(70s);
    const double later_ms = *clock_->unix_now_ms();
    struct Case {
        const char* stage;
        double stamp;
        std::optional<std::uint64_t> elapsed;
    };
    const Case cases[] = {
        {"panel_opening_received", later_ms - 60'001, std::nullopt},
        {"panel_opening_painted", later_ms + 1'001, std::nullopt},
        {"panel_listening_received", later_ms + 500, 70'000},
        {"panel_listening_painted", later_ms - 60'000, 10'000},
        {"panel_opening_received", std::nan(""), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto before = trace_of(id_).events.size();
        table_.mark_at_unix_ms(id_, c.stage, c.stamp);
        auto trace = trace_of(id_);
        if (!c.elapsed) {
            EXPECT_EQ(trace.events.size(), before) << c.stage;
            continue;
        }
        auto found = std::find_if(trace.events.begin(), trace.events.end(),
                                  [&](const LatencyEvent& e) { return e.stage == c.stage; });
        ASSERT_NE(found, trace.events.end()) << c.stage;
        EXPECT_EQ(found->elapsed_ms, *c.elapsed) << c.stage;
    }
    clock_->set_unix_ms(std::nullopt);  // a system clock before the epoch
    table_.mark_at_unix_ms(id_, "panel_opening_painted", later_ms);
    EXPECT_EQ(trace_of(id_).events.size(), 3u);
}

TEST_F(TraceTest, details_off_the_allow_list_are_dropped_without_a_trace) {
    table_.record_text_detail(id_, "model", "whisper-huge");
    table_.record_text_detail(id_, "prepared_bytes", "12");
    table_.record_number_detail(id_, "mode", 1);
    table_.record_flag_detail(id_, "audio_ctx", true);
    table_.record_number_detail(id_, "unknown_key", 1);
    table_.count_detail(id_, "model");
    EXPECT_FALSE(has_trace(id_));

    table_.record_text_detail(id_, "model", "whisper-tiny");
    table_.record_number_detail(id_, "prepared_bytes", 12);
    table_.record_flag_detail(id_, "no_timestamps", true);
    auto details = trace_of(id_).details;
    EXPECT_EQ(details.at("model"), latency::DetailValue(std::string("whisper-tiny")));
    EXPECT_EQ(details.at("prepared_bytes"), latency::DetailValue(std::uint64_t{12}));
    EXPECT_EQ(details.at("no_timestamps"), latency::DetailValue(true));
}

TEST_F(TraceTest, the_bundled_default_model_is_kept_in_the_trace) {
    table_.record_text_detail(id_, "model", desktop_settings::catalog::default_local_model);
    EXPECT_EQ(trace_of(id_).details.at("model"),
              latency::DetailValue(std::string(desktop_settings::catalog::default_local_model)));
}

TEST_F(TraceTest, a_full_detail_map_still_replaces_existing_keys) {
    // 16 integer keys, 8 counters and 8 texts fill the 32 places.
    const char* integers[] = {"audio_ctx", "final_window_ms", "prepared_bytes", "committed_bytes_at_final",
                              "preview_tail_ms_at_stop", "silence_input_bytes", "silence_output_bytes",
                              "silence_input_ms", "silence_output_ms", "silence_removed_ms", "silence_prepare_ms",
                              "cloud_upload_bytes", "mode_draft_age_ms", "mode_draft_input_bytes",
                              "mode_final_input_bytes", "mode_draft_shared_prefix_bytes"};
    const char* counters[] = {"final_inference_calls", "preview_inference_calls", "recognition_loop_detected",
                              "recognition_loop_retried", "recognition_loop_collapsed", "recognition_cache_hits",
                              "mode_draft_requests", "mode_release_draft_requests"};
    for (const char* key : integers) table_.record_number_detail(id_, key, 1);
    for (const char* key : counters) table_.count_detail(id_, key);
    table_.record_text_detail(id_, "mode", "command");
    table_.record_text_detail(id_, "model", "ivrit-turbo");
    table_.record_text_detail(id_, "backend", "cuda");
    table_.record_text_detail(id_, "microphone", "built_in_for_bluetooth");
    table_.record_text_detail(id_, "cloud_upload", "original");
    table_.record_text_detail(id_, "preview_retention", "quiet_tail");
    table_.record_text_detail(id_, "mode_draft_miss", "disabled");
    table_.record_text_detail(id_, "mode_draft_failed", "chosen_model");
    ASSERT_EQ(trace_of(id_).details.size(), 32u);
    table_.record_text_detail(id_, "backend", "vulkan");
    table_.record_flag_detail(id_, "no_timestamps", true);
    auto details = trace_of(id_).details;
    EXPECT_EQ(details.size(), 32u);
    EXPECT_EQ(details.at("backend"), latency::DetailValue(std::string("vulkan")));
    EXPECT_FALSE(details.contains("no_timestamps"));
}

TEST_F(TraceTest, a_counter_counts_and_replaces_a_value_of_another_kind) {
    for (int i = 0; i < 3; ++i) table_.count_detail(id_, "final_inference_calls");
    EXPECT_EQ(trace_of(id_).details.at("final_inference_calls"), latency::DetailValue(std::uint64_t{3}));
}

TEST_F(TraceTest, retain_capture_stages_keeps_the_capture_marks_and_the_mode) {
    table_.mark(id_, "first_audio");
    table_.mark(id_, "first_audio_saved");
    table_.mark(id_, "recognition_started");
    table_.mark(id_, "stop_accepted");
    table_.record_text_detail(id_, "mode", "super");
    table_.record_text_detail(id_, "model", "whisper-tiny");
    table_.retain_capture_stages(id_);
    auto trace = trace_of(id_);
    EXPECT_EQ(events_of(id_), (Events{{"first_audio", 0}, {"first_audio_saved", 0}, {"stop_accepted", 0}}));
    EXPECT_EQ(trace.details.size(), 1u);
    EXPECT_TRUE(trace.details.contains("mode"));
    EXPECT_EQ(trace.stop_elapsed_ms, 0u);

    table_.retain_capture_stages(id_of(9));
    EXPECT_FALSE(has_trace(id_of(9)));
}

TEST_F(TraceTest, the_delivery_summary_lists_details_events_and_the_stop) {
    EXPECT_TRUE(table_.delivery_summary(id_).is_null());
    table_.mark(id_, "delivery_started");
    clock_->advance(12ms);
    table_.mark(id_, "paste_sent");
    table_.record_number_detail(id_, "audio_ctx", 768);
    table_.record_text_detail(id_, "backend", "cpu");
    EXPECT_EQ(table_.delivery_summary(id_).dump(),
              R"({"details":{"audio_ctx":768,"backend":"cpu"},)"
              R"("events":[{"elapsed_ms":0,"stage":"delivery_started"},{"elapsed_ms":12,"stage":"paste_sent"}],)"
              R"("recording_id":"00000000-0000-0000-0000-000000000001",)"
              R"("scope":"monotonic native stages; paste_sent is not target acknowledgment",)"
              R"("stop_elapsed_ms":null})");
    EXPECT_FALSE(has_trace(id_of(5)));
}

TEST_F(TraceTest, marks_from_many_threads_all_land_in_order) {
    constexpr int threads = 8, marks = 200;
    latency::TraceTable table;  // the steady clock
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&table, t] {
            for (int i = 0; i < marks; ++i) {
                table.mark(id_of(t % 4), "paste_sent");
                table.count_detail(id_of(t % 4), "final_inference_calls");
            }
        });
    for (auto& worker : workers) worker.join();
    for (int r = 0; r < 4; ++r) {
        std::uint64_t calls = 0;
        std::size_t events = 0;
        bool ordered = true;
        table.read(id_of(r), [&](const LatencyTrace& trace) {
            calls = std::get<std::uint64_t>(trace.details.at("final_inference_calls"));
            events = trace.events.size();
            ordered = std::is_sorted(trace.events.begin(), trace.events.end(),
                                     [](const auto& a, const auto& b) { return a.elapsed_ms < b.elapsed_ms; });
        });
        EXPECT_EQ(calls, 2u * marks);
        EXPECT_EQ(events, latency::max_events);
        EXPECT_TRUE(ordered);
    }
}

}  // namespace
