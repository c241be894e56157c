// The delivery's view of the mode store: the live outcome a paste is checked against and the text
// a finished dictation is to type, both answered by the local API in process.
#include "cleanup/delivery_receipt.h"
#include "cleanup/modes/captured.h"
#include "cleanup/modes/routes.h"
#include "shell/delivery/delivery.h"

#include <utility>
#include <variant>

namespace shell::delivery {
namespace {

rt::Task<base::Expected<ModeOutcome, std::string>> mode_outcome(App&, base::Uuid job_id) {
    auto store = co_await cleanup::modes::routes::state();
    if (!store) co_return base::fail(std::move(store.error().message));
    auto read = co_await cleanup::modes::captured::read_outcome(**store, job_id);
    if (!read) co_return base::fail(std::move(read.error().message));
    ModeOutcome outcome;
    outcome.bound = read->bound;
    if (read->attempt) {
        const auto& attempt = *read->attempt;
        outcome.attempt = true;
        outcome.command_kind = attempt.profile.kind == cleanup::modes::ModeKind::command;
        if (const auto* done = std::get_if<cleanup::modes::AttemptSucceeded>(&attempt.state))
            outcome.succeeded_text = done->text;
    }
    co_return outcome;
}

rt::Task<base::Expected<PreparedDelivery, std::string>> mode_preparation(App&, base::Uuid job_id) {
    auto store = co_await cleanup::modes::routes::state();
    if (!store) co_return base::fail(std::move(store.error().message));
    auto prepared = co_await cleanup::modes::captured::prepare_delivery(std::move(*store), job_id);
    if (!prepared) co_return base::fail(std::move(prepared.error().message));
    co_return std::move(*prepared);
}

// The receipt goes with the job's processing record; a store that cannot be had keeps none.
rt::Task<void> mode_receipt(App&, base::Uuid job_id, DeliveryReceiptFacts facts) {
    auto store = co_await cleanup::modes::routes::state();
    if (!store) co_return;
    co_await cleanup::modes::captured::record_delivery(**store, job_id, facts.copied, facts.pasted,
                                                       facts.stop_to_delivery_ms, std::move(facts.app));
}

}  // namespace

void use_mode_store(DeliveryServices& services) {
    services.read_outcome = mode_outcome;
    services.prepare = mode_preparation;
    services.record_delivery = mode_receipt;
}

}  // namespace shell::delivery
