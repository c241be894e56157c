// The capture status as the pages read it: every key, in order, null for no id or error, and the
// levels in the float's own shortest form.
#include "shell/capture/status.h"
#include "shell/commands_results.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>

namespace {

using shell::recorder::CaptureStatus;

static_assert(std::is_same_v<shell::commands::CaptureStatus, CaptureStatus>,
              "the commands answer with the recorder's own status record");

CaptureStatus status_fixture() {
    CaptureStatus status;
    status.active = true;
    status.id = *base::parse_uuid("0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9").uuid;
    status.elapsed = 1500;
    status.saved_bytes = 48'044;
    status.error = "Capture was interrupted. Previously saved audio is retained.";
    status.rms = 0.1f;
    status.peak = 0.7f;
    status.level_sequence = 18'446'744'073'709'551'615u;
    status.drain_confirmed = true;
    status.listening = true;
    return status;
}

TEST(CaptureStatusRecord, writes_every_key_in_order_with_nulls_for_no_id_or_error) {
    EXPECT_EQ(shell::recorder::to_vec(CaptureStatus{}),
              R"({"active":false,"id":null,"elapsed":0,"saved_bytes":0,"error":null,"rms":0.0,"peak":0.0,)"
              R"("level_sequence":0,"drain_confirmed":false,"listening":false})");
    EXPECT_EQ(shell::recorder::to_vec(status_fixture()),
              R"({"active":true,"id":"0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9","elapsed":1500,"saved_bytes":48044,)"
              R"("error":"Capture was interrupted. Previously saved audio is retained.","rms":0.1,"peak":0.7,)"
              R"("level_sequence":18446744073709551615,"drain_confirmed":true,"listening":true})");
}

TEST(CaptureStatusRecord, writes_levels_in_their_shortest_float_form_and_non_finite_ones_as_null) {
    struct Case {
        float level;
        const char* written;
    };
    const Case cases[] = {
        {0.1f, "0.1"},
        {1.0f / 3.0f, "0.33333334"},
        {1.0f, "1.0"},
        {0.0000001f, "1e-7"},
        {std::nanf(""), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        CaptureStatus status;
        status.rms = c.level;
        status.peak = c.level;
        const std::string expected = std::string(R"({"active":false,"id":null,"elapsed":0,"saved_bytes":0,"error":null,"rms":)") +
                                     c.written + R"(,"peak":)" + c.written +
                                     R"(,"level_sequence":0,"drain_confirmed":false,"listening":false})";
        EXPECT_EQ(shell::recorder::to_vec(status), expected) << c.written;
    }
}

TEST(CaptureStatusRecord, reads_back_what_it_wrote) {
    const CaptureStatus status = status_fixture();
    auto back = json_records::read_text<CaptureStatus>(shell::recorder::to_vec(status));
    ASSERT_TRUE(back) << json_records::full_message(back.error());
    EXPECT_EQ(*back, status);
}

}  // namespace
