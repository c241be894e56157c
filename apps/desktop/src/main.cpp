// The desktop program's entry. The shell comes later; for now it reports its version and usage.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    std::printf("Velloran Sorvane %s\n", SORVANE_VERSION);
    std::printf("Usage: Velloran Sorvane [--user-root <absolute directory>]\n");
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0) return 0;
    return 0;
}
