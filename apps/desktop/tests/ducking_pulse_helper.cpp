// A run that ducks one stream and then waits to be killed: `helper <recovery file> <stream key>`.
// Prints "ducked" once the stream is lowered.
#include "ducking_pulse_support.h"
#include "shell/ducking/ducking.h"

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto connected = platform::audio::connect_pulse("sorvane-ducking-helper");
    if (!connected) return 1;
    auto sound = std::make_shared<shell::audio::OwnStreamsOnly>(std::move(*connected));
    sound->own(argv[2]);
    auto ducking = shell::audio::spawn_ducking_thread(sound, argv[1]);
    shell::audio::set_ducking_acknowledged(*ducking, true).get();
    std::puts("ducked");
    std::fflush(stdout);
    for (;;) ::pause();
}
