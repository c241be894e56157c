#pragma once
// Usage counts of the hint context (`State/hint-usage.json`): per application name, per term.
#include "json_records/error.h"
#include "base/result.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace shell::hint_context {

// Both levels ordered by key bytes; a key given twice keeps its last value.
using HintUsage = std::map<std::string, std::map<std::string, std::uint32_t>>;

base::Expected<HintUsage, json_records::ReadError> read_hint_usage(std::string_view bytes);

}  // namespace shell::hint_context
