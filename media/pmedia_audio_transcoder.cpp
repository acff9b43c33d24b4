// The audio transcoder: decoder -> ring -> pump thread -> encoder -> sink.
//
// Decisions a reader would not guess:
// - Decoders may fail, or finish, without ending their stream. The pump thread ends only at
//   the ring's end mark or at stop, so after run returns transcode supplies what is missing
//   (stop when run failed, the end mark when it succeeded without one) before joining. The
//   encoder therefore gets its end of stream exactly once, from the pump thread, whenever the
//   pump ran; when the pump cannot start, transcode gives it on the caller's thread instead.
// - Any failed transcode sets stop, and stop is never cleared: flush refuses on a stopped
//   transcoder so that a failed HTTP body is cut off instead of being ended properly.
// - Both threads poll in 10 ms steps (the ring has no blocking wait that also watches stop);
//   stop is atomic because each thread sets it and both read it without a lock.
#include "media/pmedia_audio_transcoder.h"

#include <atomic>
#include <new>

#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_ringbuffer.h"
#include "util/pu_str.h"
#include "util/pu_thread.h"

struct pmedia_audio_transcoder {
    char *uri;
    pmedia_audio_decoder *decoder;
    pmedia_audio_encoder *encoder;
    pmedia_sink *sink;
    uint32_t sample_frequency;
    uint32_t bits_per_sample;
    uint32_t num_channels;
    uint32_t duration_msec;
    uint32_t start_time_msec;
    uint32_t end_time_msec;
    uint64_t length;
    pu_ringbuffer ring;
    std::atomic<bool> stop;
    // Written by the decoding thread only.
    bool end_marked;
    // Written by the pump thread, read after it was joined: it reached the end mark.
    bool delivered;
};

namespace {

const char kTag[] = "pmedia_audio_transcoder";
constexpr int32_t kModeDirect = 2;
constexpr int32_t kModePcm = 1;
constexpr uint32_t kWaitMsec = 10;

void warn(const char *what) {
    pu_log_wv(kTag, "cannot %s", what);
}

#define PMEDIA_AUDIO_TRANSCODER_FAIL(what) \
    do {                                   \
        warn(what);                        \
        return false;                      \
    } while (0)

// A stop that was asked for (the player went away) is no failure of the transcoder.
#define PMEDIA_AUDIO_TRANSCODER_STOPPED(what)            \
    do {                                                 \
        pu_log_dv(kTag, "%s: stopped on request", what); \
        return false;                                    \
    } while (0)

// The decoder's output callback, on the decoding thread.
pu_bool decoder_output(const void *data, uint32_t length, void *user) {
    auto *t = static_cast<pmedia_audio_transcoder *>(user);
    if (data == nullptr || length == 0) {
        // A second end of stream is harmless; the ring would refuse it.
        if (t->end_marked) return true;
        if (!pu_ringbuffer_write(&t->ring, nullptr, 0, nullptr))
            PMEDIA_AUDIO_TRANSCODER_FAIL("mark the end of the decoded stream");
        t->end_marked = true;
        return true;
    }
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t left = length;
    while (left > 0) {
        if (t->stop.load()) PMEDIA_AUDIO_TRANSCODER_STOPPED("decoding");
        uint32_t piece =
            left < PMEDIA_AUDIO_TRANSCODER_PIECE_SIZE ? left : PMEDIA_AUDIO_TRANSCODER_PIECE_SIZE;
        uint32_t moved = 0;
        if (!pu_ringbuffer_write(&t->ring, p, piece, &moved))
            PMEDIA_AUDIO_TRANSCODER_FAIL("pass decoded audio to the encoder");
        p += moved;
        left -= moved;
        if (moved < piece) pu_thread_sleep(kWaitMsec);
    }
    return true;
}

// The encoder's output callback, on the pump thread.
pu_bool sink_output(const void *data, uint32_t length, void *user) {
    auto *t = static_cast<pmedia_audio_transcoder *>(user);
    // The end of the encoded stream writes nothing: ending the body is flush's job.
    if (data == nullptr || length == 0) return true;
    uint32_t written = 0;
    if (!t->sink->write(t->sink, data, length, &written) || written != length) {
        t->stop.store(true);
        // Mostly the player closed the connection; the transfer reports it.
        PMEDIA_AUDIO_TRANSCODER_STOPPED("the sink refused encoded audio");
    }
    return true;
}

void pump_give_up(pmedia_audio_transcoder *t, const char *what) {
    if (what != nullptr)
        pu_log_wv(kTag, "transcoding of %s ends: cannot %s", t->uri ? t->uri : "(none)", what);
    else
        pu_log_dv(kTag, "transcoding of %s stopped on request", t->uri ? t->uri : "(none)");
    t->encoder->write(t->encoder, nullptr, 0);
    t->stop.store(true);
}

void pump(void *argument) {
    auto *t = static_cast<pmedia_audio_transcoder *>(argument);
    uint8_t *buffer = static_cast<uint8_t *>(pu_alloc(PMEDIA_AUDIO_TRANSCODER_PIECE_SIZE));
    if (buffer == nullptr) {
        pump_give_up(t, "allocate the pump buffer");
        return;
    }
    for (;;) {
        if (t->stop.load()) {
            pump_give_up(t, nullptr);
            break;
        }
        uint32_t count = 0;
        if (!pu_ringbuffer_read(&t->ring, buffer, PMEDIA_AUDIO_TRANSCODER_PIECE_SIZE, &count)) {
            pump_give_up(t, "read decoded audio");
            break;
        }
        if (count > 0) {
            if (!t->encoder->write(t->encoder, buffer, count)) {
                pump_give_up(t, "encode");
                break;
            }
            continue;
        }
        pu_bool eof = false;
        if (!pu_ringbuffer_is_eof(&t->ring, &eof)) {
            pump_give_up(t, "tell the end of the decoded stream");
            break;
        }
        if (eof) {
            t->encoder->write(t->encoder, nullptr, 0);
            t->delivered = true;
            break;
        }
        pu_thread_sleep(kWaitMsec);
    }
    pu_alloc_free(buffer);
}

pu_bool configure_decoder(pmedia_audio_transcoder *t) {
    pmedia_audio_decoder *d = t->decoder;
    if (!d->set_uri(d, t->uri)) PMEDIA_AUDIO_TRANSCODER_FAIL("give the decoder the file");
    if (!d->set_duration_msec(d, t->duration_msec))
        PMEDIA_AUDIO_TRANSCODER_FAIL("give the decoder the duration");
    if (!d->set_start_time_msec(d, t->start_time_msec))
        PMEDIA_AUDIO_TRANSCODER_FAIL("give the decoder the start time");
    if (!d->set_end_time_msec(d, t->end_time_msec))
        PMEDIA_AUDIO_TRANSCODER_FAIL("give the decoder the end time");
    if (!d->set_num_channels(d, t->num_channels))
        PMEDIA_AUDIO_TRANSCODER_FAIL("give the decoder the channel count");
    if (!d->set_sample_frequency(d, t->sample_frequency))
        PMEDIA_AUDIO_TRANSCODER_FAIL("give the decoder the sample frequency");
    if (!d->set_sample_size_byte(d, t->bits_per_sample / 8))
        PMEDIA_AUDIO_TRANSCODER_FAIL("give the decoder the sample size");
    if (!d->set_output_callback(d, decoder_output, t))
        PMEDIA_AUDIO_TRANSCODER_FAIL("give the decoder its output");
    return true;
}

pu_bool choose_mode(pmedia_audio_transcoder *t, int32_t *mode) {
    pmedia_audio_decoder *d = t->decoder;
    pmedia_audio_encoder *e = t->encoder;
    if (d->is_mode_supported(d, kModeDirect) && e->is_mode_supported(e, kModeDirect)) {
        *mode = kModeDirect;
    } else if (d->is_mode_supported(d, kModePcm) && e->is_mode_supported(e, kModePcm)) {
        *mode = kModePcm;
    } else {
        PMEDIA_AUDIO_TRANSCODER_FAIL("transcode: the decoder and the encoder share no mode");
    }
    if (!d->set_mode(d, *mode)) PMEDIA_AUDIO_TRANSCODER_FAIL("set the decoder's mode");
    if (!e->set_mode(e, *mode)) PMEDIA_AUDIO_TRANSCODER_FAIL("set the encoder's mode");
    return true;
}

// Everything from the decoder's set-up to the joined pump thread.
pu_bool run_pcm(pmedia_audio_transcoder *t) {
    if (!configure_decoder(t)) return false;
    pmedia_audio_encoder *e = t->encoder;
    if (!e->set_output_callback(e, sink_output, t))
        PMEDIA_AUDIO_TRANSCODER_FAIL("give the encoder its output");
    if (!pu_ringbuffer_open(&t->ring)) {
        e->write(e, nullptr, 0);
        PMEDIA_AUDIO_TRANSCODER_FAIL("open the ring buffer between decoder and encoder");
    }
    t->end_marked = false;
    t->delivered = false;
    pu_thread pump_thread;
    if (!pu_thread_create(&pump_thread, 0, pump, t)) {
        e->write(e, nullptr, 0);
        pu_ringbuffer_close(&t->ring);
        PMEDIA_AUDIO_TRANSCODER_FAIL("start the pump thread");
    }
    pu_bool ran = t->decoder->run(t->decoder);
    if (!ran) {
        if (!t->stop.load()) pu_log_wv(kTag, "cannot decode %s", t->uri ? t->uri : "(none)");
        t->stop.store(true);
    } else if (!t->end_marked && !decoder_output(nullptr, 0, t)) {
        t->stop.store(true);
    }
    pu_thread_join(&pump_thread);
    pu_ringbuffer_close(&t->ring);
    if (!ran) return false;
    if (t->stop.load()) PMEDIA_AUDIO_TRANSCODER_STOPPED("transcoding");
    if (!t->delivered) PMEDIA_AUDIO_TRANSCODER_FAIL("deliver the whole encoded stream");
    return true;
}

}  // namespace

pmedia_audio_transcoder *pmedia_audio_transcoder_create(void) {
    void *block = pu_alloc(sizeof(pmedia_audio_transcoder));
    if (block == nullptr) return nullptr;
    auto *t = new (block) pmedia_audio_transcoder{};
    if (!pu_ringbuffer_init(&t->ring, PMEDIA_AUDIO_TRANSCODER_RING_SIZE)) {
        t->~pmedia_audio_transcoder();
        pu_alloc_free(block);
        return nullptr;
    }
    return t;
}

void pmedia_audio_transcoder_free(pmedia_audio_transcoder *transcoder) {
    if (transcoder == nullptr) return;
    pu_alloc_free(transcoder->uri);
    pu_ringbuffer_free(&transcoder->ring);
    transcoder->~pmedia_audio_transcoder();
    pu_alloc_free(transcoder);
}

pu_bool pmedia_audio_transcoder_set_uri(pmedia_audio_transcoder *transcoder, const char *path) {
    if (transcoder == nullptr || path == nullptr)
        PMEDIA_AUDIO_TRANSCODER_FAIL("set the file to transcode: none given");
    size_t n = pu_str_len(path);
    char *copy = static_cast<char *>(pu_alloc(n + 1));
    if (copy == nullptr) PMEDIA_AUDIO_TRANSCODER_FAIL("copy the file name: out of memory");
    pu_byte_copy(copy, n + 1, path);
    pu_alloc_free(transcoder->uri);
    transcoder->uri = copy;
    return true;
}

pu_bool pmedia_audio_transcoder_set_decoder(pmedia_audio_transcoder *transcoder,
                                            pmedia_audio_decoder *decoder) {
    transcoder->decoder = decoder;
    return true;
}

pu_bool pmedia_audio_transcoder_set_encoder(pmedia_audio_transcoder *transcoder,
                                            pmedia_audio_encoder *encoder) {
    transcoder->encoder = encoder;
    return true;
}

pu_bool pmedia_audio_transcoder_set_sink(pmedia_audio_transcoder *transcoder, pmedia_sink *sink) {
    transcoder->sink = sink;
    return true;
}

pu_bool pmedia_audio_transcoder_set_sample_frequency(pmedia_audio_transcoder *transcoder,
                                                     uint32_t hz) {
    transcoder->sample_frequency = hz;
    return true;
}

pu_bool pmedia_audio_transcoder_set_bits_per_sample(pmedia_audio_transcoder *transcoder,
                                                    uint32_t bits) {
    transcoder->bits_per_sample = bits;
    return true;
}

pu_bool pmedia_audio_transcoder_set_num_channels(pmedia_audio_transcoder *transcoder,
                                                 uint32_t channels) {
    transcoder->num_channels = channels;
    return true;
}

pu_bool pmedia_audio_transcoder_set_duration_msec(pmedia_audio_transcoder *transcoder,
                                                  uint32_t msec) {
    transcoder->duration_msec = msec;
    return true;
}

pu_bool pmedia_audio_transcoder_set_start_time_msec(pmedia_audio_transcoder *transcoder,
                                                    uint32_t msec) {
    transcoder->start_time_msec = msec;
    return true;
}

pu_bool pmedia_audio_transcoder_set_end_time_msec(pmedia_audio_transcoder *transcoder,
                                                  uint32_t msec) {
    transcoder->end_time_msec = msec;
    return true;
}

pu_bool pmedia_audio_transcoder_transcode(pmedia_audio_transcoder *t) {
    if (t == nullptr) PMEDIA_AUDIO_TRANSCODER_FAIL("transcode without a transcoder");
    // A stopped transcoder would only feed a dead pump; the caller makes a new one.
    if (t->stop.load()) PMEDIA_AUDIO_TRANSCODER_STOPPED("transcode");
    pu_bool ok = false;
    int32_t mode = 0;
    if (t->decoder == nullptr || t->encoder == nullptr || t->sink == nullptr || t->uri == nullptr) {
        warn("transcode without a decoder, encoder, sink and file");
    } else if (!choose_mode(t, &mode)) {
        // choose_mode has logged.
    } else if (mode != kModePcm) {
        pu_log_wv(kTag, "cannot transcode %s: only the PCM mode is built", t->uri);
    } else {
        ok = run_pcm(t);
    }
    if (!ok) t->stop.store(true);
    return ok;
}

pu_bool pmedia_audio_transcoder_flush(pmedia_audio_transcoder *transcoder) {
    if (transcoder == nullptr || transcoder->sink == nullptr)
        PMEDIA_AUDIO_TRANSCODER_FAIL("flush without a transcoder or sink");
    if (transcoder->stop.load()) PMEDIA_AUDIO_TRANSCODER_STOPPED("flush");
    if (!transcoder->sink->flush(transcoder->sink)) PMEDIA_AUDIO_TRANSCODER_FAIL("flush the sink");
    return true;
}

uint64_t pmedia_audio_transcoder_get_length(pmedia_audio_transcoder *transcoder) {
    return transcoder != nullptr ? transcoder->length : 0;
}
