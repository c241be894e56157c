#pragma once
// The two envelopes of the local API: Envelope<T> wraps every successful answer and every request
// body that carries a record; ErrorEnvelope<E> wraps a failed answer's error record.
#include <utility>

#include "json_records/descriptor.h"
#include "json_records/records.h"

namespace json_records {

enum class ApiVersion : std::uint8_t { v1 };

template <>
inline constexpr auto enum_words<ApiVersion> = words("ApiVersion", {"1"});

template <class T>
struct Envelope {
    ApiVersion api_version = ApiVersion::v1;  // "1" is the only version, so it is checked, not kept
    T data{};
};

template <class T>
inline constexpr auto record_fields<Envelope<T>> =
    record<Envelope<T>>("Envelope", field("api_version", &Envelope<T>::api_version), field("data", &Envelope<T>::data));

template <class E>
struct ErrorEnvelope {
    ApiVersion api_version = ApiVersion::v1;
    E error{};
};

template <class E>
inline constexpr auto record_fields<ErrorEnvelope<E>> = record<ErrorEnvelope<E>>(
    "ErrorEnvelope", field("api_version", &ErrorEnvelope<E>::api_version), field("error", &ErrorEnvelope<E>::error));

// The payload of a request body that must be an Envelope of T; failures carry the key path.
template <class T>
ReadResult<T> read_envelope(std::string_view body) {
    auto envelope = read_request_body<Envelope<T>>(body);
    if (!envelope) return base::fail(std::move(envelope.error()));
    return std::move(envelope->data);
}

}  // namespace json_records
