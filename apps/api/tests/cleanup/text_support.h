#pragma once
// What the text-model tests share: a runtime, the fake text services with a CA of their own, a
// key table the test changes at will, and a CleanupProvider pointed at all of it.
#include "cleanup/custom.h"
#include "cleanup/provider.h"
#include "fake_text_service.h"
#include "jobs/runtime_work.h"
#include "limits/setting.h"
#include "runtime/runtime.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace text_test {

using providers::ModelSelection;
using providers::ProviderId;

class Keys {
public:
    void set(ProviderId provider, std::optional<std::string> key) {
        std::lock_guard lock(mutex_);
        if (key)
            keys_[provider] = *key;
        else
            keys_.erase(provider);
    }
    std::optional<std::string> get(ProviderId provider) const {
        std::lock_guard lock(mutex_);
        const auto found = keys_.find(provider);
        if (found == keys_.end()) return std::nullopt;
        return found->second;
    }
    cleanup::provider::KeyLookup lookup() {
        return [this](ProviderId provider) -> rt::Task<std::optional<std::string>> { co_return get(provider); };
    }

private:
    mutable std::mutex mutex_;
    std::map<ProviderId, std::string> keys_;
};

class TextModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        service_ = fake_text::Service::start(scratch_.path() / "tls");
        ASSERT_TRUE(service_);
        for (const ProviderId p : {ProviderId::openai, ProviderId::gemini, ProviderId::grok, ProviderId::openrouter})
            keys_.set(p, "key-" + std::to_string(static_cast<int>(p)));
        store_ = cleanup::custom::open_store(std::nullopt, service_->endpoints().openrouter, service_->endpoints().tls_ca_file);
        work_ = jobs::runtime::WorkLimits::create(limits::setting::Limits{});
    }
    void TearDown() override {
        provider_.reset();
        service_.reset();
        runtime_.stop();
    }

    cleanup::provider::ProviderConfig config() {
        cleanup::provider::ProviderConfig config;
        config.endpoints = service_->endpoints();
        config.keys = keys_.lookup();
        config.custom_models = store_;
        return config;
    }

    std::shared_ptr<cleanup::provider::CleanupProvider> provider() {
        if (!provider_) provider_ = make_provider(config());
        return provider_;
    }
    std::shared_ptr<cleanup::provider::CleanupProvider> make_provider(cleanup::provider::ProviderConfig config) {
        return cleanup::provider::CleanupProvider::create(runtime_.executor(), std::move(config))->attach_handle(work_);
    }

    void add_custom(cleanup::custom::CustomModel model) {
        std::unique_lock lock(store_->models_lock);
        store_->models.push_back(std::move(model));
    }

    api::Result<std::string> ask(const ModelSelection& selection, std::string system = "S", std::string user = "U",
                                 bool fast = false) {
        return rt::block_on(runtime_, provider()->request_with_speed(selection, std::move(system), std::move(user), fast));
    }
    std::optional<std::chrono::milliseconds> wait_of(const ModelSelection& selection) {
        return rt::block_on(runtime_, provider()->model_wait(selection));
    }

    platform::testing::ScratchDir scratch_{"sorvane-text-models"};
    rt::Runtime runtime_{2};
    std::unique_ptr<fake_text::Service> service_;
    Keys keys_;
    cleanup::custom::StoreHandle store_;
    std::shared_ptr<jobs::runtime::WorkLimits> work_;
    std::shared_ptr<cleanup::provider::CleanupProvider> provider_;
};

}  // namespace text_test
