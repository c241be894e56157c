// A second process on a data directory. "open <dir>": one opening attempt; prints "opened" or the
// error's message and exits. "hold <dir>": opens, prints "held", and keeps the runtime until its
// standard input ends.
#include "jobs/runtime.h"
#include "limits/setting.h"
#include "runtime/runtime.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    if (argc != 3) return 1;
    const std::string_view mode = argv[1];
    limits::setting::MapEnvironment env{{"TAMBLE_DATA_DIR", argv[2]}};
    jobs::runtime::StartOptions options;
    options.env = &env;
    options.installation = desktop_settings::Installation{};
    options.providers = [](const limits::setting::Environment&, rt::Executor) { return providers::ProviderList{}; };
    options.run_worker = false;

    rt::Runtime runtime(2);
    auto opened = rt::block_on(runtime, jobs::runtime::open_runtime(options));
    if (!opened) {
        std::printf("%s\n", opened.error().message.c_str());
        std::fflush(stdout);
        return 3;
    }
    std::puts(mode == "hold" ? "held" : "opened");
    std::fflush(stdout);
    if (mode == "hold") {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
    }
    return 0;
}
