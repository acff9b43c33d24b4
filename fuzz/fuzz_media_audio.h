// What the audio fuzz programs share: the input's bytes as a file (a memfd, read by its
// /proc/self/fd path), the UTF-8 check of parsed texts, and a run of a decoder over the file
// with an output callback that counts what it delivers. Checked invariant: a decoder ends its
// stream at most once and sends nothing after the end.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "media/pmedia_audio_transcoder.h"
#include "util/pu_str.h"

namespace fuzz_audio {

inline void check_utf8(const char *s) {
    size_t characters = 0;
    if (s && !pu_utf8_get_length(s, strlen(s), &characters)) abort();
}

// The bytes as a file at path; open is false when it could not be made whole.
struct memory_file {
    int fd = -1;
    bool open = false;
    char path[64] = {};
    memory_file(const char *name, const uint8_t *bytes, size_t length) {
        fd = memfd_create(name, 0);
        if (fd < 0) return;
        open = write(fd, bytes, length) == static_cast<ssize_t>(length);
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    }
    ~memory_file() {
        if (fd >= 0) close(fd);
    }
    memory_file(const memory_file &) = delete;
    memory_file &operator=(const memory_file &) = delete;
};

// The values a run is given; the samples are 16-bit.
struct range {
    uint32_t duration_msec;
    uint32_t start_time_msec;
    uint32_t end_time_msec;
    uint32_t num_channels;
    uint32_t sample_frequency;
};

struct result {
    uint64_t bytes = 0;  // delivered before the end
    int ends = 0;        // times the stream was ended
    bool ok = false;     // what run answered
};

inline pu_bool count(const void *data, uint32_t length, void *user) {
    auto *r = static_cast<result *>(user);
    if (!data || length == 0) {
        ++r->ends;
        return true;
    }
    if (r->ends) abort();
    r->bytes += length;
    return true;
}

// Runs d over the file at path and frees it.
inline result decode(pmedia_audio_decoder *d, const char *path, const range &range) {
    result r;
    d->set_uri(d, path);
    d->check_input(d);
    d->set_duration_msec(d, range.duration_msec);
    d->set_start_time_msec(d, range.start_time_msec);
    d->set_end_time_msec(d, range.end_time_msec);
    d->set_num_channels(d, range.num_channels);
    d->set_sample_frequency(d, range.sample_frequency);
    d->set_sample_size_byte(d, 2);
    d->set_output_callback(d, count, &r);
    r.ok = d->run(d);
    d->free(d);
    if (r.ends > 1) abort();
    return r;
}

}  // namespace fuzz_audio
