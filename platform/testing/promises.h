#pragma once
// What the test scripts promise a run has. A test that needs something a developer's machine may
// lack skips without it, unless the scripts promised it: then its absence is a failure, so that a
// broken CI machine cannot pass by skipping.
//   SORVANE_TEST_DISPLAY  an X server with a window manager (scripts/test-display)
//   SORVANE_TEST_PULSE    a sound server with the test microphone (scripts/test-audio)
//   SORVANE_TEST_SERVICES a session bus with an unlocked keyring (scripts/test-services)
//   SORVANE_TEST_ROOT     the tests run as root (set by the test script when it runs as root)
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include <unistd.h>

namespace platform::testing {

inline bool promised(const char* variable) {
    const char* value = std::getenv(variable);
    return value && std::string_view(value) == "1";
}

inline bool running_as_root() { return ::geteuid() == 0; }

inline bool have_session_bus() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus && *bus;
}

}  // namespace platform::testing

// In a test body: skips with `why` when `available` is false, or fails when `promise` promised it.
#define SORVANE_NEED(available, promise, why)                                                       \
    do {                                                                                            \
        if (!(available)) {                                                                         \
            if (::platform::testing::promised(promise)) FAIL() << (why) << ", though " promise " promised it"; \
            GTEST_SKIP() << (why);                                                                  \
        }                                                                                           \
    } while (false)
