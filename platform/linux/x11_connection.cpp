#include "x11_connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>

namespace platform::x11 {
namespace {

std::mutex x11_trap_mutex;
std::atomic<Display*> x11_trapped_display{nullptr};
std::atomic<int> x11_trapped_error{0};
std::atomic<XErrorHandler> x11_trap_previous{nullptr};

// Runs on whichever thread reads an error reply; it never blocks, because the GTK thread may be
// the one passing through here with an error of its own display.
int x11_trap_handler(Display* display, XErrorEvent* event) {
    if (display == x11_trapped_display.load()) {
        int none = 0;
        x11_trapped_error.compare_exchange_strong(none, event->error_code);
        return 0;
    }
    if (auto previous = x11_trap_previous.load()) return previous(display, event);
    return 0;
}

void x11_init_threads_once() {
    // Several threads open connections of their own, so Xlib's shared state must be locked; since
    // libX11 1.8 this is on from the start and the call only confirms it.
    static std::once_flag once;
    std::call_once(once, [] { XInitThreads(); });
}

std::mutex x11_ledgers_mutex;
std::vector<std::weak_ptr<OwnKeyLedger>> x11_ledgers;

}  // namespace

void OwnKeyLedger::note(int keycode, bool down) {
    std::lock_guard lock(mutex_);
    if (keys_.size() >= 256) keys_.pop_front();
    keys_.push_back({keycode, down});
}

bool OwnKeyLedger::take(int keycode, bool down) {
    std::lock_guard lock(mutex_);
    for (auto it = keys_.begin(); it != keys_.end(); ++it) {
        if (it->keycode != keycode || it->down != down) continue;
        keys_.erase(it);
        return true;
    }
    return false;
}

std::shared_ptr<OwnKeyLedger> register_own_key_ledger() {
    auto ledger = std::make_shared<OwnKeyLedger>();
    std::lock_guard lock(x11_ledgers_mutex);
    std::erase_if(x11_ledgers, [](const std::weak_ptr<OwnKeyLedger>& entry) { return entry.expired(); });
    x11_ledgers.push_back(ledger);
    return ledger;
}

void note_own_key(int keycode, bool down) {
    std::lock_guard lock(x11_ledgers_mutex);
    for (const auto& entry : x11_ledgers)
        if (auto ledger = entry.lock()) ledger->note(keycode, down);
}

ErrorTrap::ErrorTrap(Display* display) : lock_(x11_trap_mutex), display_(display) {
    XSync(display_, False);
    x11_trapped_error = 0;
    x11_trapped_display = display_;
    previous_ = XSetErrorHandler(x11_trap_handler);
    if (previous_ == x11_trap_handler) previous_ = nullptr;
    x11_trap_previous = previous_;
}

ErrorTrap::~ErrorTrap() {
    XSync(display_, False);
    x11_trapped_display = nullptr;
    // Put the earlier handler back, unless someone installed a handler of their own meanwhile.
    XErrorHandler current = XSetErrorHandler(previous_);
    if (current != x11_trap_handler) XSetErrorHandler(current);
}

int ErrorTrap::sync() {
    XSync(display_, False);
    return x11_trapped_error.exchange(0);
}

base::Expected<std::unique_ptr<ConnectionThread>, std::string> ConnectionThread::start(
    Setup setup, EventHandler on_event, Work teardown, Work tick, std::chrono::milliseconds tick_period) {
    x11_init_threads_once();
    std::unique_ptr<ConnectionThread> self(new ConnectionThread());
    self->on_event_ = std::move(on_event);
    self->teardown_ = std::move(teardown);
    self->tick_ = std::move(tick);
    self->tick_period_ = std::max(tick_period, std::chrono::milliseconds(0));
    self->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (self->wake_fd_ < 0) return base::fail(std::string("The X input thread could not be started."));

    std::promise<std::string> ready;
    auto started = ready.get_future();
    ConnectionThread* raw = self.get();
    self->thread_ = std::thread([raw, setup = std::move(setup), ready = std::move(ready)]() mutable {
        raw->thread_id_ = std::this_thread::get_id();
        raw->display_ = XOpenDisplay(nullptr);
        if (!raw->display_) {
            ready.set_value("The X display could not be opened.");
            return;
        }
        std::string error = setup(raw->display_);
        if (!error.empty()) {
            XCloseDisplay(raw->display_);
            raw->display_ = nullptr;
            ready.set_value(std::move(error));
            return;
        }
        ready.set_value({});
        raw->loop();
    });
    if (std::string error = started.get(); !error.empty()) {
        self->thread_.join();
        return base::fail(std::move(error));
    }
    return self;
}

ConnectionThread::~ConnectionThread() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
        thread_.join();
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ConnectionThread::post(Work work) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(work));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

void ConnectionThread::run(const Work& work) {
    if (std::this_thread::get_id() == thread_id_) {
        work(display_);
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    post([&work, &done](Display* display) {
        work(display);
        done.set_value();
    });
    finished.wait();
}

// Runs what was posted; false once the thread is asked to stop.
bool ConnectionThread::run_posted() {
    for (;;) {
        Work work;
        {
            std::lock_guard lock(mutex_);
            if (posted_.empty()) return !stopping_;
            work = std::move(posted_.front());
            posted_.pop_front();
        }
        work(display_);
    }
}

void ConnectionThread::loop() {
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    auto next_tick = std::chrono::steady_clock::now() + tick_period_;
    for (;;) {
        if (!run_posted()) break;
        // XPending flushes the requests and also counts the events an earlier reply read along.
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            on_event_(display_, event);
        }
        if (!run_posted()) break;
        int timeout_ms = -1;
        if (tick_) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= next_tick) {
                tick_(display_);
                next_tick = std::chrono::steady_clock::now() + tick_period_;
                // The tick's replies may have read events along: they are handled first.
                continue;
            }
            timeout_ms = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(next_tick - now).count());
        }
        if (::poll(fds, 2, timeout_ms) <= 0) continue;
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto got = ::read(wake_fd_, &count, sizeof count);
        }
    }
    // Work posted after the stop still runs, so no caller of run() waits for ever.
    run_posted();
    if (teardown_) teardown_(display_);
    XCloseDisplay(display_);
    display_ = nullptr;
}

}  // namespace platform::x11
