#pragma once
// In-memory global shortcuts and keyboard observer for unit tests: the test presses and releases
// keys, and reads what was registered and injected.
#include "platform/global_shortcuts.h"
#include "platform/keyboard.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace platform::testing {

class FakeGlobalShortcuts final : public shortcuts::GlobalShortcuts {
public:
    explicit FakeGlobalShortcuts(shortcuts::HotkeyHandler handler = {}) : handler_(std::move(handler)) {}

    base::Expected<void, std::string> register_hotkey(const shortcuts::Hotkey& hotkey) override {
        std::lock_guard lock(mutex_);
        for (const auto& taken : taken_elsewhere_)
            if (taken.modifiers == hotkey.modifiers && taken.keysym == hotkey.keysym)
                return base::fail(std::string(shortcuts::refused_message));
        if (std::find(registered_.begin(), registered_.end(), hotkey) == registered_.end()) registered_.push_back(hotkey);
        return {};
    }
    void unregister_hotkey(const shortcuts::Hotkey& hotkey) override {
        std::lock_guard lock(mutex_);
        std::erase(registered_, hotkey);
    }
    bool is_registered(const shortcuts::Hotkey& hotkey) const override {
        std::lock_guard lock(mutex_);
        return std::find(registered_.begin(), registered_.end(), hotkey) != registered_.end();
    }
    void pause() override {
        std::lock_guard lock(mutex_);
        if (!paused_) ++pauses_;
        paused_ = true;
    }
    // Hotkeys another program took meanwhile (take_elsewhere) are not grabbed again.
    std::vector<shortcuts::Hotkey> resume() override {
        std::lock_guard lock(mutex_);
        paused_ = false;
        std::vector<shortcuts::Hotkey> lost;
        for (const auto& hotkey : registered_)
            for (const auto& taken : taken_elsewhere_)
                if (taken.modifiers == hotkey.modifiers && taken.keysym == hotkey.keysym) lost.push_back(hotkey);
        return lost;
    }
    bool is_paused() const override {
        std::lock_guard lock(mutex_);
        return paused_;
    }
    // How often a pause began.
    int pauses() const {
        std::lock_guard lock(mutex_);
        return pauses_;
    }

    // Another program holds this combination: registering it is refused.
    void take_elsewhere(shortcuts::Hotkey hotkey) {
        std::lock_guard lock(mutex_);
        taken_elsewhere_.push_back(hotkey);
    }
    std::vector<shortcuts::Hotkey> registered() const {
        std::lock_guard lock(mutex_);
        return registered_;
    }
    void set_handler(shortcuts::HotkeyHandler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    // A press or release of a registered hotkey, delivered on the calling thread; nothing while paused.
    void deliver(const shortcuts::Hotkey& hotkey, bool pressed) {
        shortcuts::HotkeyHandler handler;
        {
            std::lock_guard lock(mutex_);
            if (paused_) return;
            if (std::find(registered_.begin(), registered_.end(), hotkey) == registered_.end()) return;
            handler = handler_;
        }
        if (handler) handler(hotkey, pressed);
    }

private:
    mutable std::mutex mutex_;
    shortcuts::HotkeyHandler handler_;
    std::vector<shortcuts::Hotkey> registered_;
    std::vector<shortcuts::Hotkey> taken_elsewhere_;
    bool paused_ = false;
    int pauses_ = 0;
};

class FakeKeyboard final : public keyboard::KeyboardObserver {
public:
    explicit FakeKeyboard(keyboard::KeyHandler handler = {}, keyboard::IdleCheck check = {})
        : handler_(std::move(handler)), check_(std::move(check)) {}

    std::vector<std::uint32_t> keys_down() override {
        std::lock_guard lock(mutex_);
        return {down_.begin(), down_.end()};
    }
    void inject_mask_key() override {
        std::lock_guard lock(mutex_);
        ++masks_;
    }

    void set_handler(keyboard::KeyHandler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    // A key moving, delivered on the calling thread.
    void press(std::uint32_t code) { move(code, true); }
    void release(std::uint32_t code) { move(code, false); }
    // A key the server lets go of without an event reaching the observer.
    void lose_release(std::uint32_t code) {
        std::lock_guard lock(mutex_);
        down_.erase(code);
    }
    // The idle period passing, on the calling thread, with the keys down now.
    void idle() {
        keyboard::IdleCheck check;
        std::vector<std::uint32_t> down;
        {
            std::lock_guard lock(mutex_);
            check = check_;
            down.assign(down_.begin(), down_.end());
        }
        if (check) check(down);
    }
    int masks() const {
        std::lock_guard lock(mutex_);
        return masks_;
    }

private:
    void move(std::uint32_t code, bool down) {
        keyboard::KeyHandler handler;
        {
            std::lock_guard lock(mutex_);
            if (down)
                down_.insert(code);
            else
                down_.erase(code);
            handler = handler_;
        }
        if (handler) handler({code, down});
    }

    mutable std::mutex mutex_;
    keyboard::KeyHandler handler_;
    keyboard::IdleCheck check_;
    std::set<std::uint32_t> down_;
    int masks_ = 0;
};

}  // namespace platform::testing
