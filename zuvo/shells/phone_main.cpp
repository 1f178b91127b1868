#include "zuvo/shells/program.h"

// The phone shell in a portrait desktop window; an argument is a join link to pair with.
int main(int argc, char** argv) {
    return zuvo::runShellProgram(zuvo::Shell::phone, argc, argv);
}
