#pragma once
// Login entries in memory: what was installed under which name, and failures on demand.
#include "platform/autostart.h"

#include <map>
#include <set>
#include <string>
#include <system_error>

namespace platform::testing {

class FakeAutostart final : public autostart::Autostart {
public:
    bool present(std::string_view name) override { return entries.count(std::string(name)) > 0; }
    base::IoResult<void> install(std::string_view name, const autostart::LoginCommand& command) override {
        ++installs;
        if (refuse_install) return base::fail(std::make_error_code(std::errc::permission_denied));
        if (!autostart::exec_value(command)) return base::fail(std::make_error_code(std::errc::invalid_argument));
        entries[std::string(name)] = command;
        return {};
    }
    base::IoResult<void> remove(std::string_view name) override {
        ++removals;
        if (refuse_remove.count(std::string(name))) return base::fail(std::make_error_code(std::errc::permission_denied));
        entries.erase(std::string(name));
        return {};
    }

    std::map<std::string, autostart::LoginCommand> entries;
    bool refuse_install = false;
    std::set<std::string> refuse_remove;  // entry names whose removal fails (and which stay)
    int installs = 0;
    int removals = 0;
};

}  // namespace platform::testing
