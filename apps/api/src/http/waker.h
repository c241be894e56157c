#pragma once
// A reader's wake-up: a body source that cannot answer yet keeps it and calls `wake` once it
// may have something new (data, an error, a passed deadline). Safe to call from any thread.
#include <memory>

namespace http {

class Waker {
public:
    virtual ~Waker() = default;
    virtual void wake() = 0;
};

}  // namespace http
