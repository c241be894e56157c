#pragma once
// One running program per user for the default data root: the first start listens on a socket in
// $XDG_RUNTIME_DIR; a later start knocks there and ends, and the first one brings its main window
// forward.
#include "base/result.h"
#include "platform/main_loop.h"

#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

namespace platform::single_instance {

class Listener {
public:
    virtual ~Listener() = default;
};

struct Claim {
    // Held while this process is the running instance; empty for a later start.
    std::unique_ptr<Listener> listener;
    bool first() const { return listener != nullptr; }
};

// Claims `name` for this user. The first process gets a listener that calls `on_knock` on the main
// loop for every later start; a later start tells the first one and gets an empty claim. Fails when
// $XDG_RUNTIME_DIR is missing or the socket cannot be made; the caller then goes on alone.
base::IoResult<Claim> claim(std::string_view name, MainLoop& loop, std::function<void()> on_knock);

}  // namespace platform::single_instance
