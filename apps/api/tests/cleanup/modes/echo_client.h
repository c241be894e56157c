#pragma once
// A text-model client for the mode tests that answers every request at once: the first editable
// span capitalised and closed with a full stop unless it ends with a mark. It counts the requests.
#include "cleanup/provider.h"
#include "providers/records.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace modes_echo {

inline std::string rewrite(std::string span) {
    if (!span.empty() && span[0] >= 'a' && span[0] <= 'z') span[0] = static_cast<char>(span[0] - 32);
    if (!span.empty() && span.back() != '.' && span.back() != '!' && span.back() != '?') span += '.';
    return span;
}

class EchoClient final : public cleanup::provider::TextModelClient {
public:
    std::atomic<int> asked{0};
    std::shared_ptr<cleanup::provider::LatencyTable> table = std::make_shared<cleanup::provider::LatencyTable>();

    rt::Task<api::Result<std::string>> request(providers::ModelSelection selection, std::string system,
                                               std::string user) override {
        co_return co_await request_with_speed(std::move(selection), std::move(system), std::move(user), false);
    }
    rt::Task<api::Result<std::string>> request_with_speed(providers::ModelSelection, std::string, std::string user,
                                                          bool) override {
        ++asked;
        const std::string span = nlohmann::json::parse(user).at("editable_spans").at(0).get<std::string>();
        co_return nlohmann::json{{"spans", {rewrite(span)}}}.dump();
    }
    void prewarm(providers::ModelSelection) override {}
    rt::Task<std::optional<std::chrono::milliseconds>> model_wait(providers::ModelSelection) override {
        co_return std::nullopt;
    }
    std::shared_ptr<cleanup::provider::LatencyTable> latency_table() override { return table; }
};

}  // namespace modes_echo
