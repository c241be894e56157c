#include "shell/program.h"

#include <iostream>

#include "platform/desktop_probe.h"
#include "platform/message_box.h"
#include "platform/password_prompt.h"
#include "shell/api_tasks.h"
#include "shell/commands.h"
#include "shell/commands_quit.h"
#include "shell/credentials/credentials.h"
#include "shell/modes/capture_mode.h"
#include "shell/modes/modes.h"
#include "shell/ducking/notify.h"
#include "shell/context/context.h"
#include "shell/context/reconcile.h"
#include "shell/delivery/delivery.h"
#include "shell/dispatch.h"
#include "shell/handlers.h"
#include "shell/hint_context.h"
#include "shell/panel/panel.h"
#include "shell/preferences/commands.h"
#include "shell/probe.h"
#include "shell/relay/status_relay.h"
#include "shell/setup.h"
#include "shell/shortcut/input_threads.h"
#include "shell/system.h"
#include "shell/window_place/window_place.h"
#include "shell/tray/tray.h"

namespace shell {
namespace {

// Each thread that talks to the sound server has a connection of its own.
platform::audio::AudioResult<std::shared_ptr<platform::audio::AudioSystem>> connect_sound_server() {
    auto connected = platform::audio::connect_pulse("Velloran Sorvane");
    if (!connected) return base::fail(std::move(connected.error()));
    return std::shared_ptr<platform::audio::AudioSystem>(std::move(*connected));
}

// The delivery's window layer, clipboard owner and accessibility bus, each on a connection and a
// thread of its own. One that cannot be had leaves the delivery without it: copy only, or
// "Clipboard owner unavailable.", never a failed start.
void install_program_delivery(App& app) {
    const auto warn = [](std::string_view what, const std::string& why) {
        std::cerr << "velloran-sorvane: " << what << ": " << why << '\n';
    };
    std::shared_ptr<platform::target::TargetWindows> windows;
    if (auto opened = platform::target::open_x11_target_windows()) windows = std::move(*opened);
    else warn("the target-window layer is unavailable", opened.error());
    delivery::install_delivery_hooks(app, windows);
    hint_context::install_hint_context(app);

    auto services = std::make_shared<delivery::DeliveryServices>();
    if (auto opened = platform::clipboard::open_x11_clipboard()) services->clipboard = std::move(*opened);
    else warn("the clipboard owner is unavailable", opened.error());
    if (auto opened = platform::accessibility::open_atspi()) services->accessibility = std::move(*opened);
    else warn("the accessibility bus is unavailable", opened.error());
    // The context worker asks the same window layer, clipboard owner and accessibility bus. Without
    // the bus it still reads titles and the clipboard; only selections are never found.
    context::Facilities facilities;
    facilities.windows = windows;
    facilities.accessibility = services->accessibility;
    facilities.clipboard = services->clipboard;
    delivery::use_mode_store(*services);
    delivery::install_delivery(app, std::move(services));
    context::install_context(app, std::move(facilities), context::mode_store_context_services());
    modes::install_mode_capture(app);
    install_reconcile(app);
}

}  // namespace

base::Expected<std::unique_ptr<Program>, int> Program::start(std::vector<std::string> args, Options options) {
    const auto entry = std::chrono::steady_clock::now();
    const MessageBox show = platform::message_box::show_error;
    std::unique_ptr<Program> program(new Program());
    program->args_ = std::move(args);
    const auto& raw = program->args_;

    auto line = parse_command_line(raw);
    if (!line) return base::fail(report_start_failure(raw, line.error(), show));
    program->line_ = *line;
    auto settled = settle_start(*line, entry, options.executable_folder);
    if (!settled) return base::fail(report_start_failure(raw, settled.error(), show));
    program->settled_ = *settled;

    auto store = storage::open_native_store(settled->data_dir / "native-recordings");
    if (!store) return base::fail(report_start_failure(raw, store.error(), show));
    // The recorder thread owns the microphone from here until the last handle goes.
    program->recorder_ = recorder::spawn(recorder::RecorderOptions{*store, connect_sound_server});
    program->capture_ = capture_over_recorder(program->recorder_);

    program->runtime_ = std::make_unique<rt::Runtime>(options.runtime_threads);
    const auto executor = program->runtime_->executor();
    program->router_ = program_api_router(executor);

    program->app_ =
        std::make_unique<App>(program->runtime_->executor(), create_context_on_large_stack(pages::built_in()));
    App& app = *program->app_;
    commands::register_commands(app);
    commands::register_unavailable_commands(app.commands);
    audio::install_audio_hooks(app.hooks, connect_sound_server);
    // The keyboard observer and the key grabs, each on an X connection and a thread of its own.
    program->input_ = input::install_shortcut_hooks(
        app.hooks,
        [](platform::keyboard::KeyHandler on_key, platform::keyboard::IdleCheck on_idle, std::chrono::milliseconds period) {
            return platform::keyboard::observe_x11_keyboard(std::move(on_key), std::move(on_idle), period);
        },
        platform::shortcuts::open_x11_shortcuts);
    program->input_->idle_period = options.shortcut_idle_period;
    install_probe_hooks(app.hooks);
    install_program_delivery(app);
    // The preferences reach the key grabs and the keyboard observer of the shortcut input.
    {
        preferences::PreferenceServices services;
        services.shortcuts = [input = program->input_](App& a) {
            return input::shortcut_facility(a, input, platform::shortcuts::open_x11_shortcuts);
        };
        services.set_hook_shortcuts = [input = program->input_](App&, const preferences::Preferences& record) {
            input::set_watched_shortcuts(*input, ShortcutPreferences{record.recording, record.cancel, record.toggle});
        };
        preferences::install_preferences(app, std::move(services));
    }
    // The saved modes: their shortcuts registered once setup has read them, and the mode save.
    {
        modes::ModeServices services;
        services.shortcuts = [input = program->input_](App& a) {
            return input::shortcut_facility(a, input, platform::shortcuts::open_x11_shortcuts);
        };
        modes::install_mode_services(app, std::move(services));
        modes::install_draft_hooks(app);
        shortcut_services(app)->load_modes = modes::load_saved_mode_shortcuts;
    }
    window_place::install_window_place(app);
    // Provider keys: the password dialog on the main loop, sealed through the session's keyring.
    credentials::install_credentials(app, {platform::password_prompt::gtk_password_prompt()});
    relay::install_status_relay(app);
    // The panel's view of the desktop around it; without one it is never judged covered and its
    // presentation checks stay undetermined.
    {
        std::shared_ptr<platform::desktop::DesktopProbe> probe;
        if (auto opened = platform::desktop::open_x11_desktop_probe()) probe = std::move(*opened);
        else std::cerr << "velloran-sorvane: the desktop probe is unavailable: " << opened.error() << '\n';
        panel::install_panel(app, std::move(probe));
    }
    // The tray icon through the session's tray host; without one the program runs without a tray.
    {
        auto neighbours = tray::default_neighbours();
        neighbours.install_icon = platform::tray::install_icon;
        neighbours.restore_panel = panel::restore_panel;
        neighbours.recorder_status = [recorder = program->recorder_](App&) -> base::Expected<tray::RecorderFacts, std::string> {
            auto status = recorder::request_status(recorder);
            if (!status) return base::fail(std::move(status.error()));
            return tray::RecorderFacts{status->active};
        };
        const auto listing = [](const microphone::MicrophoneList& list) {
            tray::MicrophoneListing out;
            for (const auto& device : list.devices) out.devices.push_back({device.id, device.label});
            out.selected_id = list.selected_id;
            return out;
        };
        neighbours.list_microphones = [recorder = program->recorder_, listing](App&)
            -> base::Expected<tray::MicrophoneListing, std::string> {
            auto list = recorder::request_microphones(recorder);
            if (!list) return base::fail(std::move(list.error()));
            return listing(*list);
        };
        neighbours.select_microphone = [recorder = program->recorder_](App&, std::optional<std::string> device_id)
            -> base::Expected<void, std::string> {
            auto list = recorder::request_select_microphone(recorder, std::move(device_id));
            if (!list) return base::fail(std::move(list.error()));
            return {};
        };
        tray::install_tray_hooks(app, std::move(neighbours));
    }
    if (auto quit = app.state.try_get<commands::QuitServices>()) {
        if (const auto delivery = delivery::delivery_services(app); delivery && delivery->clipboard)
            quit->hand_over_clipboard = [clipboard = delivery->clipboard] { (void)clipboard->hand_over(); };
        quit->request_drain_status = [recorder = program->recorder_] { return recorder::confirm_drain(recorder); };
        quit->request_resume = [recorder = program->recorder_] { (void)recorder::request_resume(recorder); };
    }
    app.show_dialog = platform::message_box::show_error_later;
    // The setup step waits here for the API's state, off the main loop's executors, before any
    // window can send a request.
    app.hooks.open_saved_jobs = [executor] { return open_program_api_state(executor); };

    platform::shell::Handlers handlers;
    handlers.invoke = [&app](platform::shell::Invocation invocation, platform::shell::InvokeReply reply) {
        dispatch_command(app, std::move(invocation), std::move(reply));
    };
    handlers.page_load = [&app](const platform::shell::PageLoad& load) { on_page_load(app, load); };
    handlers.window_event = [&app](const std::string& label, const platform::shell::WindowEvent& event) {
        return on_window_event(app, label, event);
    };
    // An end signal is a quit request: the page saves what it holds first.
    handlers.exit_requested = [&app] { begin_quit(app); };
    auto shell = platform::shell::create_application(std::move(handlers));
    if (!shell) return base::fail(report_start_failure(raw, shell_build_failed_message, show));
    program->shell_ = std::move(*shell);
    app.shell = program->shell_.get();

    // One running program for the default data root; a later start brings the first one forward.
    if (settled->default_root) {
        auto claim = platform::single_instance::claim(identifier_folder, *app.shell, [&app] { show_main_window(app); });
        if (claim && !claim->first()) return base::fail(0);
        if (claim) program->instance_ = std::move(claim->listener);
    }
    // The keyboard observer opens while the windows are built; the setup waits for it after them.
    if (!line->flags.probe) input::begin_observing(program->input_, program->input_->open_keyboard);
    return program;
}

Program::~Program() {
    instance_.reset();
    // The keyboard and shortcut threads post to the app and the shell: they end first.
    if (input_) input_->stop();
    // Before anything goes: stop joins the executors, then waits for the blocking work their
    // tasks started, which still posts to the runtime and may use the app and the shell.
    if (runtime_) runtime_->stop();
    // The tray icon lives in the shell's connections: it goes first.
    if (app_) {
        if (const auto tray = app_->state.try_get<tray::Tray>()) tray->icon.reset();
    }
    if (app_) app_->shell = nullptr;
    shell_.reset();
}

base::Expected<void, int> Program::setup() {
    SetupInputs inputs{capture_, settled_.data_dir, settled_.root, *router_, line_.flags, recorder_};
    auto done = shell::setup(*app_, std::move(inputs));
    if (!done) return base::fail(report_start_failure(args_, done.error(), platform::message_box::show_error));
    set_up_ = true;
    return {};
}

int Program::run() {
    return shell_->run([this] {
        if (set_up_) return;
        if (auto done = setup(); !done) shell_->quit(done.error());
    });
}

int run(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    auto program = Program::start(std::move(args), {});
    if (!program) return program.error();
    return (*program)->run();
}

}  // namespace shell
