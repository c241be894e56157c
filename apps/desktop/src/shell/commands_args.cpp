#include "shell/commands_args.h"

#include <nlohmann/json.hpp>

#include "json_records/records.h"
#include "json_records/value_tree.h"

namespace shell::commands {

Payload Payload::parse(std::string_view text) {
    Payload payload;
    // The codec's strict reader: UTF-8 checked, nesting bounded. What it refuses is a byte body.
    auto value = json_records::read_bytes<nlohmann::json>(text);
    if (value) payload.value_ = std::make_unique<nlohmann::json>(std::move(*value));
    return payload;
}

Payload::Payload(Payload&&) noexcept = default;
Payload& Payload::operator=(Payload&&) noexcept = default;
Payload::~Payload() = default;

const nlohmann::json* Payload::member(std::string_view key) const {
    if (!value_ || !value_->is_object()) return nullptr;
    const auto found = value_->find(key);
    return found == value_->end() ? nullptr : &*found;
}

const std::any& Arguments::slot(std::string_view key) const {
    for (const auto& [name, value] : values_)
        if (name == key) return value;
    std::abort();
}

std::string invalid_args_message(std::string_view command, std::string_view key, std::string_view detail) {
    std::string out = "invalid args `";
    out += key;
    out += "` for command `";
    out += command;
    out += "`: ";
    out += detail;
    return out;
}

std::string missing_key_detail(std::string_view command, std::string_view key) {
    std::string out = "command ";
    out += command;
    out += " missing required key ";
    out += key;
    return out;
}

std::string bytes_payload_detail(std::string_view command, std::string_view key) {
    std::string out = "command ";
    out += command;
    out += " expected a value for key ";
    out += key;
    out += " but the IPC call used a bytes payload";
    return out;
}

base::Expected<Arguments, std::string> extract_arguments(std::string_view command, std::span<const ArgDef> args,
                                                         const Payload& payload) {
    Arguments out;
    for (const auto& arg : args) {
        if (payload.is_bytes())
            return base::fail(invalid_args_message(command, arg.key, bytes_payload_detail(command, arg.key)));
        const nlohmann::json* value = payload.member(arg.key);
        if (!value) {
            if (arg.required)
                return base::fail(invalid_args_message(command, arg.key, missing_key_detail(command, arg.key)));
            out.add(arg.key, {});
            continue;
        }
        if (!arg.required && value->is_null()) {
            out.add(arg.key, {});
            continue;
        }
        auto converted = arg.convert(*value);
        if (!converted) return base::fail(invalid_args_message(command, arg.key, converted.error()));
        out.add(arg.key, std::move(*converted));
    }
    return out;
}

}  // namespace shell::commands
