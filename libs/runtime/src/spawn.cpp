#include "runtime/spawn.h"

#include <cstdio>
#include <exception>
#include <string>

namespace rt::detail {

void report_detached_failure(std::string_view what, std::exception_ptr failure) noexcept {
    std::string reason = "unknown exception";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        try {
            reason = e.what();
        } catch (...) {
        }
    } catch (...) {
    }
    std::fprintf(stderr, "sorvane: %.*s ended with an exception: %s\n", static_cast<int>(what.size()), what.data(),
                 reason.c_str());
}

}  // namespace rt::detail
