// Pseudo-random numbers from the C library's random(), seeded once from the kernel, and strong
// random bytes from getrandom(). Two threads making the first call at once may both seed the
// generator, which is harmless.
#include "util/pu_random.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<bool> g_seeded{false};

unsigned int read_seed() {
    unsigned int seed = static_cast<unsigned int>(time(nullptr));
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd == -1) return seed;
    unsigned char bytes[4];
    ssize_t n;
    do {
        n = read(fd, bytes, sizeof bytes);
    } while (n == -1 && errno == EINTR);
    close(fd);
    if (n == static_cast<ssize_t>(sizeof bytes)) {
        seed = static_cast<unsigned int>(bytes[0]) | static_cast<unsigned int>(bytes[1]) << 8 |
               static_cast<unsigned int>(bytes[2]) << 16 |
               static_cast<unsigned int>(bytes[3]) << 24;
    }
    return seed;
}

}  // namespace

uint32_t pu_random_get(void) {
    if (!g_seeded.load(std::memory_order_acquire)) {
        srandom(read_seed());
        g_seeded.store(true, std::memory_order_release);
    }
    return static_cast<uint32_t>(random());
}

pu_bool pu_random_get_strong(void *buffer, size_t length) {
    unsigned char *p = static_cast<unsigned char *>(buffer);
    while (length > 0) {
        const ssize_t n = getrandom(p, length, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}
