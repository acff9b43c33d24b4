// A deliberately broken fuzz program for the test of the fuzz runner, never part of a fuzz
// run: every input of at least one byte overflows a signed integer, which is undefined
// behaviour that the sanitizer reports but that would not crash on its own.
#include <limits.h>
#include <stddef.h>
#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    volatile int base = INT_MAX;
    volatile int step = data[0] + 1;
    volatile int sum = base + step;
    return sum == 0 ? 1 : 0;
}
