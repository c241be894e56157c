// The desktop program's entry: everything happens in shell::run.
#include "shell/program.h"

int main(int argc, char** argv) { return shell::run(argc, argv); }
