#include "providers/cloud/exchange.h"

namespace providers::cloud {

http_client::Request with_reply_limits(http_client::Request request) {
    request.body_limit = success_body_limit;
    request.error_body_limit = quota_body_limit;
    request.read_body_on_error_status = true;
    return request;
}

ProviderReply provider_reply(http_client::Response response) {
    ProviderReply reply;
    reply.status = response.status;
    // A multimap keeps repeated names in the order received; the first one stays.
    for (auto& [name, value] : response.headers) reply.headers.emplace(name, std::move(value));
    reply.body = std::move(response.body);
    reply.body_too_large = response.body_too_large;
    return reply;
}

api::Result<http_client::Response> answer_of(http_client::Outcome outcome) {
    if (outcome) return std::move(*outcome);
    auto& failure = outcome.error();
    if (failure.received && (failure.received->status < 200 || failure.received->status > 299))
        return std::move(*failure.received);
    return base::fail(transport_error(failure.kind == http_client::TransportError::timed_out ? TransportFailure::timed_out
                                                                                              : TransportFailure::failed));
}

api::Result<nlohmann::json> read_outcome(http_client::Outcome outcome) {
    auto answer = answer_of(std::move(outcome));
    if (!answer) return base::fail(std::move(answer.error()));
    return read_provider_reply(provider_reply(std::move(*answer)));
}

rt::Task<api::Result<nlohmann::json>> exchange(const http_client::Client& client, http_client::Request request) {
    auto limited = with_reply_limits(std::move(request));
    auto outcome = co_await client.perform(std::move(limited));
    co_return read_outcome(std::move(outcome));
}

}  // namespace providers::cloud
