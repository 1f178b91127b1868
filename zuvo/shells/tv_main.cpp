#include "zuvo/shells/program.h"

// The TV shell: its canvas scaled into a desktop window, driven by the keyboard as a remote.
int main(int argc, char** argv) {
    return zuvo::runShellProgram(zuvo::Shell::tv, argc, argv);
}
