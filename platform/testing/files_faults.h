#pragma once
// Test-only fault injection for platform::files::write_all, for failures a test cannot provoke on
// the real disk (a full disk where no small file system can be mounted). Process-wide: a test
// that arms it disarms it before it ends. Production code never calls these.
#include <cstddef>
#include <system_error>

namespace platform::files::testing {

// From now on, write_all accepts `budget` more bytes in total and then fails with `error`,
// leaving the bytes written before on disk, as a disk that fills up does.
void fail_writes_after(std::size_t budget, std::error_code error);
void stop_failing_writes();

}  // namespace platform::files::testing
