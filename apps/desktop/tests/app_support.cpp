#include "app_support.h"

#include "shell/dispatch.h"

namespace shell::testing {
namespace {

class PromisedReply final : public platform::shell::InvokeReply::Sink {
public:
    explicit PromisedReply(std::promise<platform::testing::CapturedReply> promise) : promise_(std::move(promise)) {}
    void settle(bool ok, std::string text) override {
        platform::testing::CapturedReply reply;
        reply.settled = true;
        reply.ok = ok;
        reply.text = std::move(text);
        promise_.set_value(std::move(reply));
    }

private:
    std::promise<platform::testing::CapturedReply> promise_;
};

}  // namespace

platform::testing::CapturedReply AppFixture::invoke(std::string label, std::string page, std::string command,
                                                    std::string arguments) {
    std::promise<platform::testing::CapturedReply> promise;
    auto future = promise.get_future();
    platform::shell::Invocation invocation{std::move(label), std::move(page), std::move(command), std::move(arguments)};
    dispatch_command(app, std::move(invocation),
                     platform::shell::InvokeReply(std::make_unique<PromisedReply>(std::move(promise))));
    // Task commands answer from the runtime; what they post to the main thread runs here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        fake.run_posted();
        if (std::chrono::steady_clock::now() > deadline) return {};
    }
    fake.run_posted();
    return future.get();
}

}  // namespace shell::testing
