#include "shell/windows.h"

#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "shell/panel/surface.h"
#include "shell/state.h"
#include "shell/url.h"

namespace shell {
namespace {

using platform::shell::Navigation;
using platform::shell::ResourceResponse;

// Nothing leaves the pages' origin; the top document stays on its window's page, while a frame may
// show any page of the origin (the policy's frame-src decides the rest).
bool guard(const Navigation& navigation, std::string_view label) {
    if (navigation.document == Navigation::Document::top) return url::is_trusted_page(label, navigation.url);
    return url::is_trusted_origin(navigation.url);
}

rt::Task<void> serve_page(const AppContext& context, std::string uri, platform::shell::Responder responder) {
    try {
        auto work = [&context, uri = std::move(uri)] { return page_answer(context, uri); };
        ResourceResponse answer = co_await rt::blocking(std::move(work));
        responder.respond(std::move(answer));
    } catch (...) {
        ResourceResponse failed;
        failed.status = 500;
        failed.body = std::string("The page could not be served.");
        responder.respond(std::move(failed));
    }
}

}  // namespace

std::string download_payload(const platform::shell::DownloadEnd& end) {
    using State = platform::shell::DownloadEnd::State;
    switch (end.state) {
        case State::saved: return R"({"state":"saved"})";
        case State::canceled: return R"({"state":"canceled"})";
        case State::failed: break;
    }
    return R"({"error":")" + std::string(download_failed_message) + R"(","state":"failed"})";
}

platform::shell::LeaveQuestion main_leave_question() {
    return {"Leave this page?", "A dictation is still being recorded. Leaving the page now stops it.", "_Leave", "_Stay"};
}

bool main_page_navigation_guard(const Navigation& navigation) { return guard(navigation, "main"); }
bool overlay_page_navigation_guard(const Navigation& navigation) { return guard(navigation, "overlay"); }
bool tray_page_navigation_guard(const Navigation& navigation) { return guard(navigation, "tray-menu"); }

ResourceResponse page_answer(const AppContext& context, std::string_view uri) {
    ResourceResponse answer;
    const auto* file = context.pages ? pages::lookup(*context.pages, url::path_of_address(uri)) : nullptr;
    if (!file) {
        answer.status = 404;
        answer.body = std::string("Not found.");
        return answer;
    }
    auto bytes = pages::decompress(*file);
    if (!bytes) {
        answer.status = 500;
        answer.body = std::move(bytes.error());
        return answer;
    }
    answer.headers.push_back({"Content-Type", std::string(pages::content_type(file->path, *bytes))});
    if (pages::is_html(file->path)) answer.headers.push_back({"Content-Security-Policy", context.content_security_policy});
    answer.body = std::move(*bytes);
    return answer;
}

platform::shell::ResourceHandler window_resources(App& app, std::string label, std::optional<RequestHook> hook) {
    return [&app, label = std::move(label), hook = std::move(hook)](platform::shell::ResourceRequest request,
                                                                   platform::shell::Responder responder) mutable {
        if (hook) {
            if (serve_webview_request(*hook, request, responder)) return;
        } else if (is_hook_path(url::path_of_address(request.uri))) {
            responder.respond(untrusted_answer());
            return;
        }
        rt::spawn(app.executor, serve_page(app.context, std::move(request.uri), std::move(responder)), "page file");
    };
}

std::filesystem::path webview_data_dir(const std::filesystem::path& root, std::string_view label) {
    return root / ("webview-" + std::string(label));
}

platform::shell::WindowOptions main_window_options(App& app, const std::filesystem::path& root, const LaunchFlags& flags,
                                                   RequestHook hook) {
    platform::shell::WindowOptions options;
    options.label = "main";
    options.title = "Velloran Sorvane";
    options.url = url::page_address("/index.html");
    options.size = {1120, 800};
    options.min_size = platform::shell::Size{760, 560};
    options.visible = !flags.probe && !flags.hidden;
    options.focused = !flags.probe && !flags.hidden && !flags.autostart;
    options.data_dir = webview_data_dir(root, "main");
    options.navigation_guard = main_page_navigation_guard;
    options.resources = window_resources(app, "main", std::move(hook));
    options.downloads.accepts = [](std::string_view address) { return url::is_page_download(address); };
    options.downloads.ended = [&app](const platform::shell::DownloadEnd& end) {
        if (auto* main = app.shell ? app.shell->find_window("main") : nullptr) main->emit(download_event, download_payload(end));
    };
    options.leave_question = main_leave_question();
    return options;
}

platform::shell::WindowOptions overlay_window_options(App& app, const std::filesystem::path& root) {
    platform::shell::WindowOptions options;
    options.label = "overlay";
    options.title = "Velloran Sorvane recording";
    options.url = url::page_address("/desktop-overlay.html");
    options.size = {112, 44};
    options.visible = false;
    options.focused = false;
    options.accepts_focus = false;
    options.resizable = false;
    options.decorations = false;
    // Opaque in the surface colour and cut to the pill's shape: no compositor needed.
    options.transparent = false;
    options.shadow = false;
    const auto shell = app.state.try_get<Shell>();
    options.background = shell ? panel::surface_colour(*shell) : panel::default_surface_colour;
    options.init_script = std::string(overlay_init_script);
    options.always_on_top = true;
    options.skip_taskbar = true;
    options.data_dir = webview_data_dir(root, "overlay");
    options.navigation_guard = overlay_page_navigation_guard;
    options.resources = window_resources(app, "overlay", std::nullopt);
    return options;
}

platform::shell::WindowOptions tray_window_options(App& app, const std::filesystem::path& root) {
    platform::shell::WindowOptions options;
    options.label = "tray-menu";
    options.title = "Velloran Sorvane menu";
    options.url = url::page_address("/desktop-tray.html");
    options.size = {260, 320};
    options.visible = false;
    options.focused = true;
    options.resizable = false;
    options.decorations = false;
    options.transparent = true;
    options.always_on_top = true;
    options.skip_taskbar = true;
    options.data_dir = webview_data_dir(root, "tray-menu");
    options.navigation_guard = tray_page_navigation_guard;
    options.resources = window_resources(app, "tray-menu", std::nullopt);
    return options;
}

}  // namespace shell
