#include "json_records/records.h"
#include "scratch_dir.h"
#include "shell/hint_context.h"
#include "shell/onboarding.h"
#include "shell/system.h"
#include "shell/window_place/window_place.h"
#include "storage/wav_header.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace shell {
namespace {

using platform::testing::put_file;
using platform::testing::ScratchDir;

TEST(SystemSettings, read_defaults_for_absent_keys_and_refuse_undeclared_ones) {
    EXPECT_EQ(*json_records::read_bytes<system::Settings>("{}"), (system::Settings{}));
    EXPECT_EQ(*json_records::read_bytes<system::Settings>(R"({"duck_audio":true})"), (system::Settings{false, false, true}));
    EXPECT_EQ(*json_records::read_bytes<system::Settings>("[true]"), (system::Settings{true, false, false}));
    const auto extra = json_records::read_bytes<system::Settings>(R"({"sounds":true,"volume":1})");
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().code, json_records::ErrorCode::unknown_field);
    EXPECT_FALSE(json_records::read_bytes<system::Settings>(R"({"sounds":1})"));
}

TEST(SystemSettings, load_from_the_state_folder_with_their_sentences) {
    ScratchDir dir;
    EXPECT_EQ(*system::load_settings(dir.path()), (system::Settings{}));
    std::filesystem::create_directories(dir / "State");
    put_file(dir / "State" / "system.json", R"({"launch_at_login":true})");
    EXPECT_EQ(*system::load_settings(dir.path()), (system::Settings{true, false, false}));
    put_file(dir / "State" / "system.json", "{");
    EXPECT_EQ(system::load_settings(dir.path()).error(), "Invalid system settings.");
    std::filesystem::remove(dir / "State" / "system.json");
    std::filesystem::create_directory(dir / "State" / "system.json");
    EXPECT_EQ(system::load_settings(dir.path()).error(), "Cannot read system settings.");
}

TEST(WindowMemory, skips_undeclared_keys_at_both_levels) {
    using window_place::Frame;
    using window_place::Memory;
    const auto memory =
        json_records::read_bytes<Memory>(R"({"frame":{"x":-5,"y":2,"width":800,"height":600,"dpi":2},"screen":1})");
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->frame, (Frame{-5, 2, 800, 600}));
    EXPECT_FALSE(memory->maximized);
    EXPECT_EQ(*json_records::read_bytes<Memory>("{}"), Memory{});
    EXPECT_EQ(*json_records::read_bytes<Memory>(R"({"frame":null,"background":null})"), Memory{});
    const auto missing = json_records::read_bytes<Memory>(R"({"frame":{"x":1,"y":2,"width":3}})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, json_records::ErrorCode::missing_field);
    EXPECT_NE(missing.error().message.find("height"), std::string::npos) << missing.error().message;
    EXPECT_FALSE(json_records::read_bytes<Memory>(R"({"frame":{"x":1,"y":2,"width":-3,"height":4}})"));
    EXPECT_FALSE(json_records::read_bytes<Frame>("[1,2,3]"));
    EXPECT_EQ(*json_records::read_bytes<Frame>("[1,2,3,4]"), (Frame{1, 2, 3, 4}));
}

TEST(OnboardingState, refuses_other_keys_and_counts_beyond_32_bits) {
    EXPECT_EQ(json_records::read_bytes<onboarding::State>("{}")->completed_version, 0u);
    EXPECT_EQ(json_records::read_bytes<onboarding::State>("[]")->completed_version, 0u);
    EXPECT_EQ(json_records::read_bytes<onboarding::State>(R"({"completed_version":4294967295})")->completed_version,
              4294967295u);
    EXPECT_FALSE(json_records::read_bytes<onboarding::State>(R"({"completed_version":4294967296})"));
    EXPECT_FALSE(json_records::read_bytes<onboarding::State>(R"({"completed_version":1,"completed_version":2})"));
    EXPECT_FALSE(json_records::read_bytes<onboarding::State>(R"({"seen":true})"));
}

TEST(HintUsage, keeps_the_last_of_repeated_keys_in_key_order) {
    const auto usage = hint_context::read_hint_usage(R"({"b":{"t":1},"a":{},"b":{"u":4294967295}})");
    ASSERT_TRUE(usage);
    const hint_context::HintUsage expected{{"a", {}}, {"b", {{"u", 4294967295u}}}};
    EXPECT_EQ(*usage, expected);
    EXPECT_FALSE(hint_context::read_hint_usage(R"({"a":{"t":-1}})"));
    EXPECT_FALSE(hint_context::read_hint_usage("null"));
    EXPECT_FALSE(hint_context::read_hint_usage("[]"));
    EXPECT_FALSE(hint_context::read_hint_usage(R"({"a":[]})"));
}

TEST(WavHeader, is_riff_with_a_junk_chunk_until_the_sizes_outgrow_32_bits) {
    const auto small = storage::wav_header(4, 16000, 2);
    const std::string text(small.begin(), small.end());
    EXPECT_EQ(text.substr(0, 4), "RIFF");
    EXPECT_EQ(text.substr(8, 8), "WAVEJUNK");
    EXPECT_EQ(text.substr(48, 4), "fmt ");
    EXPECT_EQ(text.substr(72, 4), "data");
    const auto u32 = [&](const auto& h, std::size_t at) {
        return std::uint32_t(h[at]) | std::uint32_t(h[at + 1]) << 8 | std::uint32_t(h[at + 2]) << 16 |
               std::uint32_t(h[at + 3]) << 24;
    };
    EXPECT_EQ(u32(small, 4), 76u);
    EXPECT_EQ(u32(small, 16), 28u);
    EXPECT_EQ(u32(small, 28), 4u);   // data length, low half
    EXPECT_EQ(u32(small, 36), 1u);   // frames
    EXPECT_EQ(u32(small, 60), 16000u);
    EXPECT_EQ(u32(small, 64), 64000u);
    EXPECT_EQ(small[68], 4);
    EXPECT_EQ(small[70], 16);
    EXPECT_EQ(u32(small, 76), 4u);

    const std::uint64_t big_data = (1ull << 32);
    const auto big = storage::wav_header(big_data, 48000, 1);
    const std::string big_text(big.begin(), big.end());
    EXPECT_EQ(big_text.substr(0, 4), "RF64");
    EXPECT_EQ(big_text.substr(12, 4), "ds64");
    EXPECT_EQ(u32(big, 4), 0xFFFFFFFFu);
    EXPECT_EQ(u32(big, 76), 0xFFFFFFFFu);
    EXPECT_EQ(u32(big, 28), 0u);
    EXPECT_EQ(u32(big, 32), 1u);  // data length, high half
    // The largest data that still fits: S = data + 72 = 2^32 - 1.
    const auto edge = storage::wav_header(0xFFFFFFFFull - 72, 8000, 1);
    EXPECT_EQ(std::string(edge.begin(), edge.begin() + 4), "RIFF");
    const auto past = storage::wav_header(0xFFFFFFFFull - 71, 8000, 1);
    EXPECT_EQ(std::string(past.begin(), past.begin() + 4), "RF64");
}

}  // namespace
}  // namespace shell
