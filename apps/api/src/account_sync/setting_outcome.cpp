#include "account_sync/setting_outcome.h"

namespace account_sync {

api::ApiError state_save_failed() {
    return api::ApiError::make(api::ErrorCode::storage_failed,
                               "Backup and sync state could not be saved. Your settings and dictionary were not "
                               "intentionally changed.",
                               true);
}

}  // namespace account_sync
