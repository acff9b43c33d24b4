// A sound fuzz program for the test of the fuzz runner: it looks at its input and finds
// nothing wrong, so the runner must report it as passed next to a failing one.
#include <stddef.h>
#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    volatile unsigned sum = 0;
    for (size_t i = 0; i < size; ++i) sum = sum + data[i];
    return 0;
}
