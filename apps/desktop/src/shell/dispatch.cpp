#include "shell/dispatch.h"

#include "runtime/spawn.h"
#include "shell/commands.h"
#include "shell/url.h"

#include <cstdlib>
#include <exception>
#include <iostream>

namespace shell {
namespace {

void settle(platform::shell::InvokeReply& reply, CommandResult result) {
    if (result)
        reply.resolve(std::move(*result));
    else
        reply.reject(std::move(result.error()));
}

rt::Task<void> run_task(App& app, TaskCommand body, CommandCall call, platform::shell::InvokeReply reply) {
    try {
        CommandResult result = co_await body(app, std::move(call));
        settle(reply, std::move(result));
    } catch (const std::exception& error) {
        std::cerr << "velloran-sorvane: command failed: " << error.what() << '\n';
        reply.reject("The command failed.");
    } catch (...) {
        reply.reject("The command failed.");
    }
}

// The built-in commands the capability grants. Listening lives in the page's own interface, so
// listen and unlisten have nothing to do here.
CommandResult run_builtin(App& app, std::string_view area, std::string_view name, const std::string& label) {
    if (area == "window" && name == "start_dragging") {
        if (auto* window = app.shell ? app.shell->find_window(label) : nullptr) window->begin_drag();
    }
    return std::string("null");
}

}  // namespace

void CommandTable::add(std::string name, std::string window_label, SyncCommand body) {
    if (!entries_.emplace(std::move(name), CommandEntry{std::move(window_label), std::move(body)}).second) std::abort();
}

void CommandTable::add_task(std::string name, std::string window_label, TaskCommand body) {
    if (!entries_.emplace(std::move(name), CommandEntry{std::move(window_label), std::move(body)}).second) std::abort();
}

const CommandEntry* CommandTable::find(std::string_view name) const {
    const auto found = entries_.find(name);
    return found == entries_.end() ? nullptr : &found->second;
}

bool authorize_setup_page(std::string_view window_label, std::string_view page_url, std::string_view command) {
    return url::is_trusted_page(window_label, page_url) && commands::admissible(window_label, command);
}

base::Expected<void, std::string> authorize_command(const CommandCall& call, std::string_view expected_label) {
    if (call.window_label != expected_label || !url::is_trusted_page(expected_label, call.page_url))
        return base::fail(std::string(untrusted_document_message));
    return {};
}

void dispatch_command(App& app, platform::shell::Invocation invocation, platform::shell::InvokeReply reply) {
    constexpr std::string_view plugin_prefix = "plugin:";
    if (invocation.command.starts_with(plugin_prefix)) {
        const std::string_view rest = std::string_view(invocation.command).substr(plugin_prefix.size());
        const auto bar = rest.find('|');
        const auto area = rest.substr(0, bar);
        const auto name = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
        const auto page = url::is_trusted_origin(invocation.page_url) ? PageContext::local : PageContext::remote;
        if (!builtin_allowed(area, name, invocation.window_label, page)) {
            reply.reject(std::string(command_not_allowed_message));
            return;
        }
        settle(reply, run_builtin(app, area, name, invocation.window_label));
        return;
    }
    if (!authorize_setup_page(invocation.window_label, invocation.page_url, invocation.command)) {
        reply.reject(std::string(untrusted_document_message));
        return;
    }
    const auto* entry = app.commands.find(invocation.command);
    if (!entry) {
        reply.reject(std::string(unknown_command_message));
        return;
    }
    CommandCall call{std::move(invocation.command), std::move(invocation.window_label), std::move(invocation.page_url),
                     std::move(invocation.arguments_json)};
    if (const auto* sync = std::get_if<SyncCommand>(&entry->body)) {
        settle(reply, (*sync)(app, call));
        return;
    }
    rt::spawn(app.executor, run_task(app, std::get<TaskCommand>(entry->body), std::move(call), std::move(reply)),
              "command task");
}

}  // namespace shell
