#include "limits/setting.h"

#include "http/text.h"

#include <cstdlib>

namespace limits::setting {
namespace {

class ProcessEnvironment final : public Environment {
public:
    std::optional<std::string> get(std::string_view name) const override {
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    }
};

std::optional<std::string_view> digits_after_plus(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    return text;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
    const auto digits = digits_after_plus(text);
    if (!digits) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : *digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

api::ApiError bad_count(std::string_view name) {
    return api::ApiError::make(api::ErrorCode::invalid_request, std::string(name) + " must be a positive integer.",
                               false);
}

api::ApiError bad_duration() {
    return api::ApiError::make(api::ErrorCode::invalid_request,
                               "Idle/work timeouts must be integers between 1 and 86400 seconds.", false);
}

}  // namespace

const Environment& process_environment() {
    static const ProcessEnvironment env;
    return env;
}

MapEnvironment::MapEnvironment(std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    for (const auto& [name, value] : values) set(name, std::string(value));
}

void MapEnvironment::set(std::string_view name, std::string value) { values_.insert_or_assign(std::string(name), std::move(value)); }

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
    const auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
    const auto value = parse_number(text);
    if (!value || *value == 0) return std::nullopt;
    return value;
}

std::optional<std::chrono::seconds> parse_seconds(std::string_view text) {
    const auto value = parse_number(text);
    if (!value || *value == 0 || *value > 86'400) return std::nullopt;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*value));
}

api::Result<Limits> Limits::from_environment(const Environment& env) {
    Limits limits;
    const std::pair<std::string_view, std::uint64_t Limits::*> counts[] = {
        {"TAMBLE_STORAGE_BYTES", &Limits::storage_bytes},
        {"TAMBLE_DEVICE_STORAGE_BYTES", &Limits::device_storage_bytes},
        {"TAMBLE_MAX_STORAGE_ENTRIES", &Limits::max_storage_entries},
        {"TAMBLE_UPLOAD_CONCURRENCY", &Limits::upload_concurrency},
        {"TAMBLE_DEVICE_UPLOAD_CONCURRENCY", &Limits::device_upload_concurrency},
        {"TAMBLE_MAX_PENDING_JOBS", &Limits::max_pending_jobs},
        {"TAMBLE_DEVICE_MAX_PENDING_JOBS", &Limits::device_max_pending_jobs},
        {"TAMBLE_MAX_JOBS", &Limits::max_jobs},
        {"TAMBLE_WORK_CONCURRENCY", &Limits::work_concurrency},
        {"TAMBLE_DEVICE_WORK_CONCURRENCY", &Limits::device_work_concurrency},
    };
    for (const auto& [name, field] : counts) {
        const auto raw = env.get(name);
        if (!raw) continue;
        const auto value = ::http::valid_utf8(*raw) ? parse_count(*raw) : std::nullopt;
        if (!value) return base::fail(bad_count(name));
        limits.*field = *value;
    }
    const std::pair<std::string_view, std::chrono::seconds Limits::*> durations[] = {
        {"TAMBLE_UPLOAD_IDLE_SECONDS", &Limits::upload_idle},
        {"TAMBLE_WORK_TIMEOUT_SECONDS", &Limits::work_timeout},
    };
    for (const auto& [name, field] : durations) {
        const auto raw = env.get(name);
        if (!raw) continue;
        const auto value = ::http::valid_utf8(*raw) ? parse_seconds(*raw) : std::nullopt;
        if (!value) return base::fail(bad_duration());
        limits.*field = *value;
    }
    return limits;
}

bool device_storage_fixed_by_environment(const Environment& env) {
    return env.get("TAMBLE_DEVICE_STORAGE_BYTES").has_value();
}

}  // namespace limits::setting
