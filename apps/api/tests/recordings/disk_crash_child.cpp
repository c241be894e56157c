// The writer the crash test kills: sweeps leftovers as a store does when it opens, says so on
// the descriptor it was given, then rewrites one record until it is killed, telling the test of
// every completed write so that it can time its kills.
#include "disk_crash_versions.h"
#include "recordings/disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: disk_crash_child FOLDER READY-FD\n");
        return 64;
    }
    const std::filesystem::path folder = argv[1];
    const int ready = std::atoi(argv[2]);
    rt::Runtime runtime(1);
    if (!rt::block_on(runtime, recordings::disk::sweep_temporary_files(folder))) return 2;
    if (::write(ready, "r", 1) != 1) return 3;
    // Progress bytes nobody reads must never stall the writer.
    ::fcntl(ready, F_SETFL, O_NONBLOCK);
    for (std::size_t i = 1;; ++i) {
        if (!rt::block_on(runtime, recordings::disk::write_bytes_atomic(folder / "record.json", disk_crash::version(i))))
            return 4;
        [[maybe_unused]] auto ignored = ::write(ready, "w", 1);
    }
}
