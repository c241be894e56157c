#pragma once
// The main loop of the desktop program: the thread that owns every window. Work from other threads
// reaches it only through `post`.
#include <functional>

namespace platform {

class MainLoop {
public:
    virtual ~MainLoop() = default;
    // Runs `work` on the main thread soon after; safe from any thread, also before the loop runs
    // (it runs once the loop starts). Work posted after the loop has ended is dropped.
    virtual void post(std::function<void()> work) = 0;
    // Ends the loop; `run` then returns `exit_code`. The first request counts.
    virtual void quit(int exit_code) = 0;
};

}  // namespace platform
