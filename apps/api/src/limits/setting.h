#pragma once
// The limits of the local API. Each has a built-in default and may be changed only through its
// `TAMBLE_` environment variable; a bad value is an error, never replaced by the default.
#include "api_error.h"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace limits::setting {

// Where the variables come from: the process environment, or a fixed map in tests.
class Environment {
public:
    virtual ~Environment() = default;
    // The raw bytes of the variable, or nothing when it is absent (an empty value is present).
    virtual std::optional<std::string> get(std::string_view name) const = 0;
};

const Environment& process_environment();

class MapEnvironment final : public Environment {
public:
    MapEnvironment() = default;
    MapEnvironment(std::initializer_list<std::pair<std::string_view, std::string_view>> values);
    void set(std::string_view name, std::string value);
    std::optional<std::string> get(std::string_view name) const override;

private:
    std::map<std::string, std::string, std::less<>> values_;
};

struct Limits {
    std::uint64_t storage_bytes = 21'474'836'480;        // TAMBLE_STORAGE_BYTES, 20 GiB
    std::uint64_t device_storage_bytes = 5'368'709'120;  // TAMBLE_DEVICE_STORAGE_BYTES, 5 GiB
    std::uint64_t max_storage_entries = 50'000;          // TAMBLE_MAX_STORAGE_ENTRIES
    std::uint64_t upload_concurrency = 4;                // TAMBLE_UPLOAD_CONCURRENCY
    std::uint64_t device_upload_concurrency = 2;         // TAMBLE_DEVICE_UPLOAD_CONCURRENCY
    std::uint64_t max_pending_jobs = 32;                 // TAMBLE_MAX_PENDING_JOBS
    std::uint64_t device_max_pending_jobs = 8;           // TAMBLE_DEVICE_MAX_PENDING_JOBS
    std::uint64_t max_jobs = 10'000;                     // TAMBLE_MAX_JOBS
    std::uint64_t work_concurrency = 4;                  // TAMBLE_WORK_CONCURRENCY
    std::uint64_t device_work_concurrency = 2;           // TAMBLE_DEVICE_WORK_CONCURRENCY
    std::chrono::seconds upload_idle{30};                // TAMBLE_UPLOAD_IDLE_SECONDS, 1 to 86400
    std::chrono::seconds work_timeout{900};              // TAMBLE_WORK_TIMEOUT_SECONDS, 1 to 86400

    // Reads every variable afresh; the first bad one in the order above is the error
    // (invalid_request, not retryable).
    static api::Result<Limits> from_environment(const Environment& env = process_environment());

    bool operator==(const Limits&) const = default;
};

// True when TAMBLE_DEVICE_STORAGE_BYTES is present, whatever its value: the device storage limit
// is then the environment's and no stored setting changes it.
bool device_storage_fixed_by_environment(const Environment& env = process_environment());

// The count rule: one optional leading "+", then only ASCII digits; the number fits 64 bits and
// is not 0. Leading zeros are allowed.
std::optional<std::uint64_t> parse_count(std::string_view text);
// A count from 1 to 86400.
std::optional<std::chrono::seconds> parse_seconds(std::string_view text);

}  // namespace limits::setting
