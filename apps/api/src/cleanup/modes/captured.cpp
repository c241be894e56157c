#include "cleanup/modes/captured.h"

#include "base/digest.h"
#include "json_records/records.h"

namespace cleanup::modes::captured {

api::Result<std::string> request_digest(const ProcessRequest& request) {
    return base::sha256_bytes(json_records::to_compact(request));
}

api::Result<void> seal_request(ProcessingAttempt& attempt) {
    if (!std::holds_alternative<AttemptSucceeded>(attempt.state)) return {};
    if (!attempt.request_digest) {
        auto digest = request_digest(attempt.request);
        if (!digest) return base::fail(std::move(digest.error()));
        attempt.request_digest = std::move(*digest);
    }
    attempt.request.context = ContextSnapshot{};
    return {};
}

namespace {

std::string_view reason_sentence(std::optional<api::ErrorCode> reason) {
    using api::ErrorCode;
    if (!reason) return "The polishing model could not answer";
    switch (*reason) {
    case ErrorCode::authentication_failed: return "The polishing provider rejected your key";
    case ErrorCode::rate_limited: return "The polishing model hit its rate limit";
    case ErrorCode::provider_timeout: return "The polishing model took too long";
    case ErrorCode::invalid_provider_response: return "Velloran Sorvane's check refused the model's answer";
    case ErrorCode::interrupted: return "Polishing was interrupted";
    default: return "The polishing model could not answer";
    }
}

}  // namespace

std::optional<std::string> polish_failure_message(const Diagnostics& diagnostics) {
    if (diagnostics.original_used) {
        std::string text(reason_sentence(diagnostics.original_reason));
        text += ", so your original was used.";
        return text;
    }
    const auto n = diagnostics.original_sentences;
    if (n == 0) return std::nullopt;
    if (n == 1) return std::string("Polished, except 1 sentence Velloran Sorvane's check refused; it stays as you said it.");
    return "Polished, except " + std::to_string(n) +
           " sentences Velloran Sorvane's check refused; they stay as you said them.";
}

}  // namespace cleanup::modes::captured
