#include "shell/hint_context.h"

#include "json_records/records.h"

namespace shell::hint_context {

base::Expected<HintUsage, json_records::ReadError> read_hint_usage(std::string_view bytes) {
    return json_records::read_bytes<HintUsage>(bytes);
}

}  // namespace shell::hint_context
