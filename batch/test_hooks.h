// Hooks that let tests place an event exactly between two steps of a
// conversion, without sleeps.
#pragma once

#include <cstdio>
#include <cstdlib>

// With TARVIK_TEST_AFTER_READ naming a FIFO, a conversion that has read its
// input (and taken its stamp for --rm) writes a line into the FIFO and then
// waits until the test writes one back and closes it. Nothing without it.
inline void PauseAfterReadingForTests() {
#ifndef _WIN32
    const char* fifo = std::getenv("TARVIK_TEST_AFTER_READ");
    if (!fifo || !*fifo) return;
    if (FILE* f = std::fopen(fifo, "w")) {
        std::fputs("read\n", f);
        std::fclose(f);
    }
    if (FILE* f = std::fopen(fifo, "r")) {
        char line[64];
        while (std::fgets(line, sizeof line, f)) {
        }
        std::fclose(f);
    }
#endif
}
