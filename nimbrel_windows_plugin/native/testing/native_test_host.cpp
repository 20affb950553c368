// Plays the plugin's host process in the parent-death test: launches the test child program
// (which starts a tree of descendants), says "ready" on stdout and then waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "native/native.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto child =
        nimbrel::native::Launch(nimbrel::native::Wide(argv[1]), {L"tree", nimbrel::native::Wide(argv[2])}, false);
    if (!child) return 1;
    std::printf("ready %u\n", child->ProcessId());
    std::fflush(stdout);
    for (;;) pause();
}
