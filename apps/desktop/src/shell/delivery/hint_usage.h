#pragma once
// After a delivery: the hints found in the delivered text counted for the application that
// received it (State/hint-usage.json), so the next dictation there ranks them first.
#include "base/result.h"

#include <filesystem>
#include <string>
#include <vector>

namespace shell::delivery {

struct HintUsageUpdate {
    std::filesystem::path data_root;
    std::string scope;                    // the receiving application's name
    std::vector<std::string> used_hints;  // a hint listed twice counts twice
};

// Blocking; run it on the blocking pool. Nothing is written without hints; the write's error
// sentence otherwise.
base::Expected<void, std::string> record_hint_usage(HintUsageUpdate update);

}  // namespace shell::delivery
