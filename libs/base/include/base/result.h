#pragma once
// Failures are values: every module returns tl::expected, never throws across its boundary.
#include <tl/expected.hpp>

#include <system_error>

namespace base {

template <class T, class E>
using Expected = tl::expected<T, E>;

template <class E>
using Unexpected = tl::unexpected<E>;

template <class E>
[[nodiscard]] inline tl::unexpected<std::decay_t<E>> fail(E&& error) {
    return tl::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

// Results of operating-system calls: the error is the errno-backed error code.
template <class T>
using IoResult = tl::expected<T, std::error_code>;

[[nodiscard]] inline std::error_code last_os_error() { return {errno, std::generic_category()}; }

}  // namespace base
