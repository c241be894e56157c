// The settings dialog in the real program's web view, used as a user uses it: API keys' "Add key…"
// opens the system's key dialog, xdotool types the key there, and the key never reaches the page
// (its markup, its storage) nor any file in plain text; "Check key" asks a fake provider on
// 127.0.0.1 (the providers' base addresses point there) and shows its verdict; General's "Launch
// Velloran Sorvane at login" writes the desktop's autostart entry under a scratch XDG_CONFIG_HOME;
// a storage limit below what is saved makes Home say storage is full and deletes nothing. The page
// is read through scripts run in the main window and clicked through the X server.
#include "fake_https_server.h"
#include "gui_support.h"
#include "promises.h"
#include "scratch_dir.h"
#include "shell/credentials/credentials.h"
#include "shell/program.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <unistd.h>

namespace shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::testing::ScratchDir;

const std::string secret = "sk-gui-never-in-the-page-4821";
const std::string environment_key = "gm-from-the-environment";

// Saved data the ledger finds at start: a sparse file, so its length counts without the disk
// holding it. Under the default 5 GiB limit, and over a 3 GB one.
constexpr std::uintmax_t saved_bytes = 4ULL << 30;

// The middle of the first shown element matching `selector` holding `text`, in CSS pixels, after
// scrolling it into view; null when there is none.
std::string middle_script(const std::string& selector, const std::string& text) {
    const nlohmann::json args = {selector, text};
    return "const [selector, text] = " + args.dump() + R"(;
      const found = [...document.querySelectorAll(selector)].find((node) =>
        node.getClientRects().length > 0 && !node.disabled && (text === '' || (node.textContent ?? '').includes(text)));
      if (!found) return null;
      found.scrollIntoView({ block: 'center', inline: 'center' });
      const box = found.getBoundingClientRect();
      return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2), window.devicePixelRatio];)";
}

class SettingsGui : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!gui::have_display()) return;
        config = new ScratchDir("sorvane-settings-config");
        ::setenv("XDG_CONFIG_HOME", config->path().c_str(), 1);
        ::setenv("SORVANE_ERRORS_TO_STDERR", "1", 1);
        // A key the environment gives: shown as such, and not removable from the page.
        ::setenv("GEMINI_API_KEY", environment_key.c_str(), 1);
        // The cloud providers, as far as a key check goes: the models list (OpenRouter's key
        // route), answered 200 for the keys of this test and 401 for others, or 401 for every key
        // while `refusing`.
        provider = fake_https::Server::start(nullptr).release();
        if (!provider) {
            failure = "the fake provider could not listen";
            return;
        }
        const auto answer = [](std::string header, std::string expected) {
            return [header = std::move(header), expected = std::move(expected)](const fake_https::RecordedRequest& request) {
                const bool known = request.header(header) == expected;
                return fake_https::Reply::json(known && !refusing.load() ? 200 : 401, known ? R"({"data":[]})" : R"({"error":{}})");
            };
        };
        provider->handle("GET", "/v1/models", answer("authorization", "Bearer " + secret));
        provider->handle("GET", "/v1beta/models", answer("x-goog-api-key", environment_key));
        provider->handle("GET", "/xai/v1/models", answer("authorization", "Bearer xai-to-be-removed-77"));
        provider->handle("GET", "/openrouter/v1/key", answer("authorization", "Bearer none"));
        ::setenv("TAMBLE_OPENAI_BASE_URL", (provider->base_url() + "/v1").c_str(), 1);
        ::setenv("TAMBLE_GEMINI_BASE_URL", (provider->base_url() + "/v1beta").c_str(), 1);
        ::setenv("TAMBLE_XAI_BASE_URL", (provider->base_url() + "/xai/v1").c_str(), 1);
        ::setenv("TAMBLE_OPENROUTER_BASE_URL", (provider->base_url() + "/openrouter/v1").c_str(), 1);
        root = new ScratchDir("sorvane-settings-root");
        {
            std::error_code error;
            fs::create_directories(root->path() / "Data", error);
            std::ofstream(filler_path(), std::ios::binary).close();
            fs::resize_file(filler_path(), saved_bytes, error);
            if (error) {
                failure = "the saved data could not be made: " + error.message();
                return;
            }
        }
        auto started = Program::start({"--user-root", root->path().string()}, {});
        if (!started) {
            failure = "the program did not start: exit code " + std::to_string(started.error());
            return;
        }
        program = started->release();
        if (auto done = program->setup(); !done) {
            failure = "the setup step failed: exit code " + std::to_string(done.error());
            return;
        }
        const bool ready = gui::pump_until([] {
            return gui::evaluate_in(main(), "return document.readyState === 'complete' && document.body.dataset.ready === 'true';") == true;
        });
        if (!ready) failure = "the main page never became ready";
    }
    static void TearDownTestSuite() {
        delete program;
        program = nullptr;
        delete root;
        root = nullptr;
        delete config;
        config = nullptr;
        delete provider;
        provider = nullptr;
        ::unsetenv("SORVANE_ERRORS_TO_STDERR");
        ::unsetenv("GEMINI_API_KEY");
        gui::clear_tamble_variables();
    }
    void SetUp() override {
        SORVANE_NEED_DISPLAY();
        ASSERT_EQ(std::system("command -v xdotool >/dev/null"), 0) << "xdotool is missing";
        if (!failure.empty()) FAIL() << failure;
        ASSERT_NE(program, nullptr);
    }

    static platform::shell::Window* main() { return program->app().shell->find_window("main"); }
    static fs::path filler_path() { return root->path() / "Data" / "saved-before.bin"; }
    static nlohmann::json page(const std::string& body) { return gui::evaluate_in(main(), body); }

    // Loads the main page at `address` (the first-run guide marked done, so the frame shows) and
    // waits for `selector` to show.
    static std::string open(const std::string& address, const std::string& selector) {
        // The first load after start-up may still be settling its own address; the address is
        // given again until the page shows it.
        bool shown = false;
        for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
            const auto saved = gui::invoke_in(main(), "onboarding_save", {{"completed", true}});
            if (saved.is_object() && saved.contains("refused")) return "the guide could not be marked done: " + saved.dump();
            page("location.href = " + nlohmann::json(address).dump() + "; return true;");
            shown = gui::eventually(
                [&] {
                    return page("return document.body.dataset.ready === 'true' && location.search === " +
                                nlohmann::json(address.substr(address.find('?'))).dump() +
                                " && [...document.querySelectorAll(" + nlohmann::json(selector).dump() +
                                ")].some((node) => node.getClientRects().length > 0);") == true;
                },
                10s);
        }
        if (shown) return {};
        return "the page never showed " + selector + ": " +
               page("return [location.href, document.body.dataset.ready ?? null, "
                    "[...document.querySelectorAll(" + nlohmann::json(selector).dump() + ")].map((n) => { const chain = []; for (let x = n; x; x = x.parentElement) chain.push(x.tagName + '.' + x.className + ':' + getComputedStyle(x).display + (x.hidden ? ' hidden' : '')); return chain.join(' < '); }), "
                    "(document.querySelector('.settings-host')?.textContent ?? '').slice(0, 200)];")
                   .dump();
    }

    // Clicks the middle of an element through the X server, the window raised first.
    static std::string click(const std::string& selector, const std::string& text) {
        const auto id = main() ? main()->native_id() : std::nullopt;
        if (!id) return "the main window has no X window";
        gui::run_pumping("xdotool windowactivate --sync " + std::to_string(*id) + " >/dev/null 2>&1");
        nlohmann::json middle;
        gui::eventually(
            [&] {
                middle = page(middle_script(selector, text));
                return middle.is_array();
            },
            10s);
        if (!middle.is_array())
            return "no " + selector + " \"" + text + "\" on the page: " +
                   page("const node = document.querySelector(" + nlohmann::json(selector).dump() +
                        "); return node ? [node.getClientRects().length, node.disabled, innerWidth, innerHeight, document.visibilityState] : null;")
                       .dump();
        const double scale = middle[2].is_number() ? middle[2].get<double>() : 1.0;
        const auto x = static_cast<int>(middle[0].get<double>() * scale);
        const auto y = static_cast<int>(middle[1].get<double>() * scale);
        if (gui::run_pumping("xdotool mousemove --window " + std::to_string(*id) + " " + std::to_string(x) + " " +
                             std::to_string(y) + " click 1") != 0)
            return "xdotool could not click";
        return {};
    }

    // Clicks "Add key…" of `provider`'s row, types `key` into the system dialog that opens, and
    // waits for the page to say the key is stored.
    static std::string add_key(const std::string& provider, const std::string& name, const std::string& key) {
        const std::string row = "[data-provider=\"" + provider + "\"]";
        if (auto failed = click(row + " button", "Add key…"); !failed.empty()) return failed;
        std::optional<unsigned long> dialog;
        gui::pump_until(
            [&] {
                for (const auto& window : gui::windows_of(::getpid()))
                    if (window.viewable && window.role == "com.velloran.sorvane/" + provider) dialog = window.id;
                return dialog.has_value();
            },
            20s);
        if (!dialog) return "the key dialog never appeared";
        if (gui::run_pumping("timeout 10 xdotool windowactivate --sync " + std::to_string(*dialog) +
                                 " >/dev/null 2>&1; sleep 0.3; xdotool type --delay 25 '" + key +
                                 "'; sleep 0.3; xdotool key Return",
                             60s) != 0)
            return "xdotool could not type the key";
        const std::string stored = name + " key stored";
        const bool said = gui::eventually(
            [&] {
                return page("return document.querySelector(" + nlohmann::json(row).dump() + ")?.textContent.includes(" +
                            nlohmann::json(stored).dump() + ") ?? false;") == true;
            },
            30s);
        if (!said) return "the page never said " + stored + ": " + page("return document.querySelector(" + nlohmann::json(row).dump() + ")?.textContent ?? null;").dump();
        return {};
    }

    static inline ScratchDir* config = nullptr;
    static inline ScratchDir* root = nullptr;
    static inline Program* program = nullptr;
    static inline fake_https::Server* provider = nullptr;
    static inline std::atomic<bool> refusing{false};
    static inline std::string failure;
};

TEST_F(SettingsGui, add_key_types_into_the_system_dialog_and_the_key_never_reaches_the_page) {
    SORVANE_NEED(platform::testing::have_session_bus(), "SORVANE_TEST_SERVICES",
                 "no session bus, so no keyring (scripts/test starts both)");
    ASSERT_EQ(open("/index.html?settings=keys", "[data-provider=\"openai\"]"), "");
    ASSERT_EQ(add_key("openai", "OpenAI", secret), "");
    // Nothing the page holds or shows has the key: its markup, its text fields, its storage.
    const auto seen = page(R"(
      const texts = [document.documentElement.outerHTML,
        ...[...document.querySelectorAll('input, textarea')].map((node) => node.value),
        JSON.stringify({ ...localStorage }), JSON.stringify({ ...sessionStorage })];
      return texts.join('\n');)");
    ASSERT_TRUE(seen.is_string());
    EXPECT_EQ(seen.get<std::string>().find(secret), std::string::npos) << "the key reached the page";
    EXPECT_NE(seen.get<std::string>().find("OpenAI"), std::string::npos);
    // The stored key went from the keyring to the provider, which accepted it.
    EXPECT_TRUE(gui::eventually(
        [&] { return page("return document.querySelector('[data-provider=\"openai\"]')?.textContent.includes('OpenAI accepted it at') ?? false;") == true; },
        20s)) << page("return document.querySelector('[data-provider=\"openai\"]')?.textContent ?? null;").dump();
    bool sent = false;
    for (const auto& request : provider->requests())
        sent = sent || (request.path == "/v1/models" && request.header("authorization") == "Bearer " + secret);
    EXPECT_TRUE(sent) << "the provider never saw the stored key";

    // No file of the data root holds the key in plain text: logs, state, the sealed key file.
    for (const auto& entry : fs::recursive_directory_iterator(root->path())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content.find(secret), std::string::npos) << entry.path();
    }
}

TEST_F(SettingsGui, a_stored_key_is_removed_from_the_page_and_an_environment_key_cannot_be) {
    SORVANE_NEED(platform::testing::have_session_bus(), "SORVANE_TEST_SERVICES",
                 "no session bus, so no keyring (scripts/test starts both)");
    ASSERT_EQ(open("/index.html?settings=keys", "[data-provider=\"grok\"]"), "");
    ASSERT_EQ(add_key("grok", "Grok", "xai-to-be-removed-77"), "");
    const fs::path key_file = credentials::key_file(root->path(), "grok");
    EXPECT_TRUE(fs::is_regular_file(key_file)) << key_file;
    ASSERT_EQ(click("[data-provider=\"grok\"] button", "Remove key…"), "");
    ASSERT_EQ(click("[data-provider=\"grok\"] .setting-confirm button", "Remove key"), "");
    EXPECT_TRUE(gui::eventually(
        [&] { return page("return document.querySelector('[data-provider=\"grok\"]')?.textContent.includes('Grok key removed.') ?? false;") == true; },
        20s));
    EXPECT_TRUE(gui::eventually(
        [&] { return page("return [...document.querySelectorAll('[data-provider=\"grok\"] button')].some((b) => b.textContent === 'Add key…');") == true; },
        20s));
    // The environment's key is shown as read from there, with nothing to remove it.
    EXPECT_TRUE(gui::eventually(
        [&] { return page("return document.querySelector('[data-provider=\"gemini\"]')?.textContent.includes('environment') ?? false;") == true; },
        20s)) << page("return document.querySelector('[data-provider=\"gemini\"]')?.textContent ?? null;").dump();
    EXPECT_EQ(page("return [...document.querySelectorAll('[data-provider=\"gemini\"] button')].map((b) => b.textContent);"),
              nlohmann::json({"Replace key…", "Check key"}));
    EXPECT_FALSE(fs::exists(key_file)) << key_file;
}

TEST_F(SettingsGui, check_key_shows_whether_the_provider_accepted_or_rejected_the_key) {
    ASSERT_EQ(open("/index.html?settings=keys", "[data-provider=\"gemini\"]"), "");
    const std::string row = "[data-provider=\"gemini\"]";
    const auto row_text = [&] { return page("return document.querySelector('[data-provider=\"gemini\"]')?.textContent ?? '';"); };
    const auto badge = [&] { return page("return document.querySelector('[data-provider=\"gemini\"] .key-badge')?.textContent ?? '';"); };
    const auto asked = provider->requests().size();

    refusing = false;
    ASSERT_EQ(click(row + " button", "Check key"), "");
    EXPECT_TRUE(gui::eventually([&] { return badge() == "Connected"; }, 30s)) << row_text().dump();
    EXPECT_NE(row_text().get<std::string>().find("Gemini accepted it at"), std::string::npos) << row_text().dump();
    // The check asked the provider with the environment's key, in the header Gemini reads.
    const auto requests = provider->requests();
    ASSERT_GT(requests.size(), asked);
    EXPECT_EQ(requests.back().path, "/v1beta/models");
    EXPECT_EQ(requests.back().header("x-goog-api-key"), environment_key);

    // The provider now answers 401: the page says so, and offers to replace the key.
    refusing = true;
    ASSERT_EQ(click(row + " button", "Check key"), "");
    EXPECT_TRUE(gui::eventually([&] { return row_text().get<std::string>().find("Gemini rejected it. Replace the key.") != std::string::npos; }, 30s))
        << row_text().dump();
    EXPECT_EQ(badge(), "Error");
    refusing = false;
}

TEST_F(SettingsGui, a_limit_below_what_is_saved_makes_home_full_and_deletes_nothing) {
    const fs::path data = root->path() / "Data";
    const auto files = [&] {
        std::set<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(data, error))
            if (entry.is_regular_file()) names.insert(fs::relative(entry.path(), data).string());
        return names;
    };
    const auto before = files();
    ASSERT_TRUE(before.contains(filler_path().filename().string()));
    ASSERT_EQ(open("/index.html?settings=data", ".setting-choices [role=\"radio\"]"), "");
    const auto warning = [&] { return page("return document.querySelector('.storage-warning')?.textContent ?? '';"); };
    EXPECT_EQ(warning(), "") << "storage read as full before the limit changed";

    ASSERT_EQ(click(".setting-choices button", "Custom"), "");
    ASSERT_TRUE(gui::eventually([&] { return page("return !!document.querySelector('input[aria-label=\"Limit in GB\"]');") == true; }, 10s));
    ASSERT_EQ(page("const input = document.querySelector('input[aria-label=\"Limit in GB\"]'); input.value = '3'; "
                   "input.dispatchEvent(new Event('input', { bubbles: true })); return true;"),
              true);
    ASSERT_EQ(click("button", "Set limit"), "");
    EXPECT_TRUE(gui::eventually(
        [&] { return page("return document.querySelector('.settings-host')?.textContent.includes('This is below what is already saved, so storage reads as full until you free space. Nothing is deleted.') ?? false;") == true; },
        20s)) << page("return (document.querySelector('.settings-host')?.textContent ?? '').slice(0, 2000);").dump();
    // Home under the dialog says storage is full.
    EXPECT_TRUE(gui::eventually([&] { return warning().get<std::string>().starts_with("Storage is full: "); }, 20s))
        << warning().dump();

    // Nothing saved went: every file is still there, the large one at its full length.
    std::error_code error;
    EXPECT_EQ(fs::file_size(filler_path(), error), saved_bytes) << error.message();
    const auto after = files();
    for (const auto& name : before) EXPECT_TRUE(after.contains(name)) << name << " was deleted";

    // The default again, for whatever runs next.
    const auto reset = gui::invoke_in(main(), "storage_limit_set", {{"gigabytes", 5}});
    EXPECT_TRUE(reset.is_object() && !reset.contains("refused")) << reset.dump();
}

TEST_F(SettingsGui, the_panel_preview_plays_the_demonstration_it_is_sent) {
    ASSERT_EQ(open("/index.html?settings=panel", ".panel-preview iframe"), "");
    // The framed overlay only learns of a dictation through the preview's messages to its origin;
    // over a few cycles it shows each step, and its level meter moves while it listens.
    std::set<std::string> states;
    std::set<std::string> levels;
    gui::eventually(
        [&] {
            const auto seen = page(R"(
              const doc = document.querySelector('.panel-preview iframe')?.contentDocument;
              if (!doc?.body) return null;
              const meter = [...doc.querySelectorAll('[style], [data-level]')].map((n) => n.getAttribute('style') ?? n.dataset.level).join('|');
              return [doc.body.dataset.state ?? '', meter];)");
            if (seen.is_array()) {
                states.insert(seen[0].get<std::string>());
                levels.insert(seen[1].get<std::string>());
            }
            return states.contains("capturing") && states.contains("transcribing") && states.contains("success") && levels.size() > 3;
        },
        20s);
    EXPECT_TRUE(states.contains("capturing") && states.contains("transcribing") && states.contains("success"))
        << nlohmann::json(states).dump();
    EXPECT_GT(levels.size(), 3u) << "the level never moved: " << nlohmann::json(levels).dump();
    // The frame shows the settings behind the pill: its colour scheme is the host's, so WebKit
    // paints no canvas of its own around it.
    const auto schemes = page(R"(
      const frame = document.querySelector('.panel-preview iframe');
      return [getComputedStyle(frame).colorScheme, getComputedStyle(frame.contentDocument.documentElement).colorScheme];)");
    ASSERT_TRUE(schemes.is_array()) << schemes.dump();
    EXPECT_EQ(schemes[0], schemes[1]) << schemes.dump();
}

TEST_F(SettingsGui, the_snippets_video_plays_from_an_object_address) {
    const auto served = gui::fetch_in(main(), "GET", "/media/snippets-transformation.mp4");
    ASSERT_EQ(served.value("status", 0), 200) << "the video is not among the pages' files";
    ASSERT_EQ(gui::fetch_in(main(), "GET", "/media/snippets-transformation.webp").value("status", 0), 200);
    ASSERT_EQ(open("/index.html?tab=dictionary&sub=snippets", ".dictionary-help button"), "");
    ASSERT_EQ(click(".dictionary-help button", "See how snippets work"), "");
    // WebKit plays no media from the pages' own scheme, so the page hands it an object address; it
    // plays muted and looped (the poster is the page's own).
    nlohmann::json video;
    const bool playing = gui::eventually(
        [&] {
            video = page(R"(
              const video = document.querySelector('.dictionary-help video');
              const link = document.querySelector('.dictionary-help a');
              if (!video) return { link: link?.textContent ?? null };
              return { src: video.src, time: video.currentTime, paused: video.paused, muted: video.muted, loop: video.loop,
                       poster: video.poster, error: video.error?.code ?? null, width: video.videoWidth };)");
            return video.is_object() && video.value("time", 0.0) > 0.5 && !video.value("paused", true);
        },
        30s);
    ASSERT_TRUE(playing) << video.dump();
    EXPECT_TRUE(video.value("src", "").starts_with("blob:")) << video.dump();
    EXPECT_TRUE(video.value("muted", false) && video.value("loop", false)) << video.dump();
    EXPECT_TRUE(video.value("poster", "").ends_with("/media/snippets-transformation.webp")) << video.dump();
    EXPECT_EQ(video.value("width", 0), 640) << video.dump();
}

TEST_F(SettingsGui, launch_at_login_writes_the_autostart_entry) {
    const fs::path folder = config->path() / "autostart";
    ASSERT_EQ(open("/index.html?settings=general", "input[aria-label=\"Launch Velloran Sorvane at login\"]:not([disabled])"), "");
    ASSERT_EQ(page("return document.querySelector('input[aria-label=\"Launch Velloran Sorvane at login\"]').checked;"), false);
    ASSERT_EQ(click("input[aria-label=\"Launch Velloran Sorvane at login\"]", ""), "");
    const auto entry = [&]() -> std::optional<fs::path> {
        std::error_code error;
        if (!fs::is_directory(folder, error)) return std::nullopt;
        for (const auto& file : fs::directory_iterator(folder, error))
            if (file.path().extension() == ".desktop") return file.path();
        return std::nullopt;
    };
    ASSERT_TRUE(gui::eventually([&] { return entry().has_value(); }, 20s)) << "no autostart entry in " << folder;
    std::ifstream in(*entry());
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(content.find("[Desktop Entry]"), std::string::npos) << content;
    // The page reads the setting back as on.
    EXPECT_TRUE(gui::eventually(
        [&] { return page("return document.querySelector('input[aria-label=\"Launch Velloran Sorvane at login\"]')?.checked ?? false;") == true; },
        10s));
}

}  // namespace
}  // namespace shell
