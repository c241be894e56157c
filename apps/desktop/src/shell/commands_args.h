#pragma once
// The arguments a page command takes from its payload: one description per argument (key, kind,
// conversion), the payload as it arrived, and the converted values a command body reads by key.
// Every failure is one text: "invalid args `{key}` for command `{command}`: {detail}".
#include <any>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account_sync/vocabulary.h"
#include "base/result.h"
#include "json_records/descriptor.h"

namespace shell::commands {

// ---- enumerations the pages send as arguments --------------------------------------------------

// The account sync defines them once; the command layer reads them under these names.
using LocalCopyChoice = account_sync::LocalCopyChoice;
using Choice = account_sync::Choice;
using Disposition = account_sync::Disposition;
using SyncMode = account_sync::Mode;
using Category = account_sync::Category;
using HistoryMode = account_sync::HistoryMode;

// ---- one argument's description --------------------------------------------------------------

// Converts one present, non-null member (or null for a required argument); the error is the
// reader's own message, which becomes the detail of the argument error.
using Converter = base::Expected<std::any, std::string> (*)(const nlohmann::json& value);

struct ArgDef {
    std::string_view key;  // exact, as the payload spells it
    bool required = true;
    Converter convert = nullptr;
};

// ---- the payload and the converted arguments ------------------------------------------------

// A payload as the page sent it: a JSON value, or bytes that are not one (a byte body).
class Payload {
public:
    // Parses the text; text that is not one JSON value is kept as a byte body.
    static Payload parse(std::string_view text);
    Payload(Payload&&) noexcept;
    Payload& operator=(Payload&&) noexcept;
    ~Payload();

    bool is_bytes() const { return !value_; }
    // The member of an object payload; nullptr when absent or when the payload is no object.
    const nlohmann::json* member(std::string_view key) const;

private:
    Payload() = default;
    std::unique_ptr<nlohmann::json> value_;
};

// The converted values in declared order. An optional argument that was absent or null has none.
class Arguments {
public:
    void add(std::string_view key, std::any value) { values_.emplace_back(key, std::move(value)); }

    // The value of a required argument; asking for an undeclared key or the wrong type is a program
    // error and aborts.
    template <class T>
    const T& get(std::string_view key) const {
        const T* value = std::any_cast<T>(&slot(key));
        if (!value) std::abort();
        return *value;
    }
    // The value of an optional argument, or none.
    template <class T>
    std::optional<T> find(std::string_view key) const {
        const std::any& value = slot(key);
        if (!value.has_value()) return std::nullopt;
        const T* typed = std::any_cast<T>(&value);
        if (!typed) std::abort();
        return *typed;
    }
    bool has_value(std::string_view key) const { return slot(key).has_value(); }
    std::size_t size() const { return values_.size(); }

private:
    const std::any& slot(std::string_view key) const;
    std::vector<std::pair<std::string_view, std::any>> values_;
};

// "invalid args `{key}` for command `{command}`: {detail}"
std::string invalid_args_message(std::string_view command, std::string_view key, std::string_view detail);
std::string missing_key_detail(std::string_view command, std::string_view key);
std::string bytes_payload_detail(std::string_view command, std::string_view key);

// Extracts the arguments in declared order; the first failure ends the extraction with its text.
base::Expected<Arguments, std::string> extract_arguments(std::string_view command, std::span<const ArgDef> args,
                                                         const Payload& payload);

}  // namespace shell::commands
