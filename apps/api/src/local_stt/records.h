#pragma once
// The speech worker's JSON answers: the health document, the plain text answer (strict: the text
// alone) and the timed segments of a verbose answer (both lenient).
#include "json_records/descriptor.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace local_stt {

struct Health {
    std::string status;
    std::optional<std::uint32_t> tamble_protocol;
    std::optional<bool> warm;
};

struct Output {
    std::string text;
};

struct Segment {
    std::string text;
    std::optional<double> start;  // seconds from the start of the window
};

struct Verbose {
    std::vector<Segment> segments;
};

}  // namespace local_stt

namespace json_records {

template <>
inline constexpr auto record_fields<local_stt::Health> =
    record<local_stt::Health>("Health", field("status", &local_stt::Health::status),
                              field("tamble_protocol", &local_stt::Health::tamble_protocol),
                              field("warm", &local_stt::Health::warm))
        .lenient();

template <>
inline constexpr auto record_fields<local_stt::Output> =
    record<local_stt::Output>("Output", field("text", &local_stt::Output::text));

template <>
inline constexpr auto record_fields<local_stt::Segment> =
    record<local_stt::Segment>("Segment", field("text", &local_stt::Segment::text),
                               defaulted("start", &local_stt::Segment::start))
        .lenient();

template <>
inline constexpr auto record_fields<local_stt::Verbose> =
    record<local_stt::Verbose>("Verbose", field("segments", &local_stt::Verbose::segments)).lenient();

}  // namespace json_records
