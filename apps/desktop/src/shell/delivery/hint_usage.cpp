#include "shell/delivery/hint_usage.h"

#include "shell/hint_context.h"

namespace shell::delivery {

base::Expected<void, std::string> record_hint_usage(HintUsageUpdate update) {
    return hint_context::update_usage(update.data_root, update.scope, update.used_hints);
}

}  // namespace shell::delivery
