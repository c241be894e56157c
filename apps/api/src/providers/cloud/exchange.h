#pragma once
// One exchange of the cloud adapter with a speech service over the backend's HTTP client: the
// request is sent as given, with the reply limits of reply.h, and the outcome comes back as the
// success JSON or the one ApiError of read_provider_reply / transport_error. A body stream that
// failed ("Saved audio changed.") is a failure to send.
#include "api_error.h"
#include "http_client/client.h"
#include "providers/cloud/reply.h"
#include "runtime/task.h"

#include <nlohmann/json.hpp>

namespace providers::cloud {

// The request with the adapter's reply limits: a success body up to success_body_limit, any other
// status's body up to quota_body_limit (read for the 429 quota check).
http_client::Request with_reply_limits(http_client::Request request);

// The client's answer as read_provider_reply takes it (the first value of a repeated header).
ProviderReply provider_reply(http_client::Response response);

// The answer of an exchange: a failure once an answer outside 200-299 had arrived is that answer,
// with its body as far as it was read, so the status decides (a rejected key is never retried as
// a lost connection); any other failure is transport_error's.
api::Result<http_client::Response> answer_of(http_client::Outcome outcome);

// The outcome mapped: answer_of, then read_provider_reply at the current time.
api::Result<nlohmann::json> read_outcome(http_client::Outcome outcome);

// with_reply_limits, perform, read_outcome.
rt::Task<api::Result<nlohmann::json>> exchange(const http_client::Client& client, http_client::Request request);

}  // namespace providers::cloud
