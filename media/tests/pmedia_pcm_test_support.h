// Test support of the WAV, AIFF, ADTS, AC-3, FLAC and Ogg Vorbis tests: the fixtures of the
// committed generator (made once per build tree), ffprobe's values, ffmpeg's raw big-endian
// decoding as the oracle of the PCM decoders, a transcode through the LPCM encoder into a file
// sink that gives up after a bounded time, the texts and artists of a parse, and the bytes of
// an extract source.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "media/pmedia_audio_transcoder.h"
#include "media/pmedia_extract_source.h"
#include "media/pmedia_lpcm.h"
#include "media/pmedia_sink.h"
#include "media/tests/pmedia_image_test_support.h"
#include "testing/pu_test_support.h"
#include "util/pu_param.h"
#include "util/pu_str.h"

namespace pmedia_pcm_test {

inline const std::string &fixture_dir() {
    static const std::string dir = pmedia_test::generate_fixtures(
        "make_pcm_fixtures.sh", "pcm_fixture_tool.py", "pcm_fixtures");
    return dir;
}

inline std::string fixture(const std::string &name) {
    return fixture_dir() + "/" + name;
}

using pmedia_test::trim;

// A parsed text, "-" when absent.
inline std::string text(const char *s) {
    return s ? s : "-";
}

// Every artist of a parse (FLAC and Ogg Vorbis info), in order.
template <typename Info>
std::vector<std::string> artists(const Info &info) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < pu_array_count(&info.artists.list); ++i)
        out.push_back(pu_str_array_get_pos(&info.artists, i));
    return out;
}

// The bytes an extract source with "file=<kind>" gives for path.
inline std::string through_extract_source(pmedia_extractor_query query, const char *kind,
                                          const std::string &path) {
    pmedia_extractor_list extractors;
    pmedia_extractor_list_init(&extractors);
    pmedia_extractor_list_add(&extractors, query);
    pu_param params;
    pu_str_array_init(&params);
    pu_param_set(&params, "file", kind);
    std::string got;
    pmedia_source *s = pmedia_extract_source_create(&extractors, &params, path.c_str());
    uint64_t size = 0;
    if (s && s->open(s) && s->get_size(s, &size)) {
        got.resize(size);
        uint32_t n = 0;
        if (!s->read(s, got.data(), static_cast<uint32_t>(size), &n) || n != size) got.clear();
    }
    if (s) s->free(s);
    pu_str_array_free(&params);
    pmedia_extractor_list_clear(&extractors);
    return got;
}

// One entry of the first audio stream ("sample_rate") or of the format ("format_tags=title").
inline std::string ffprobe(const std::string &path, const std::string &entries) {
    return trim(pu_testing::run_command("ffprobe -v error -select_streams a:0 -show_entries " +
                                        entries + " -of default=nw=1:nk=1 " +
                                        pu_testing::shell_quote(path) + " 2>/dev/null"));
}

inline uint64_t ffprobe_number(const std::string &path, const std::string &entry) {
    const std::string v = ffprobe(path, "stream=" + entry);
    return v.empty() ? UINT64_MAX : std::stoull(v);
}

// The whole file decoded by ffmpeg into raw big-endian PCM ("s16be" or "s24be").
inline std::string ffmpeg_raw(const std::string &path, const std::string &format) {
    pu_testing::scratch_dir dir;
    const std::string out = dir.file("out.raw");
    pu_testing::run_command("ffmpeg -nostdin -v error -y -i " + pu_testing::shell_quote(path) +
                            " -f " + format + " " + pu_testing::shell_quote(out));
    return pu_testing::read_file(out);
}

struct transcode_request {
    uint32_t rate = 44100;
    uint32_t bits = 16;
    uint32_t channels = 2;
    uint32_t duration_msec = 0;
    uint32_t start_msec = 0;
    uint32_t end_msec = 0;
};

// Runs decoder through the transcoder and the LPCM encoder into sink_path (or into sink when
// given). False when the transcode failed or did not end within 20 s.
inline bool transcode(pmedia_audio_decoder *decoder, const std::string &input,
                      const transcode_request &q, const std::string &sink_path,
                      pmedia_sink *sink = nullptr) {
    pmedia_audio_encoder *encoder = pmedia_lpcm_encoder_create();
    pmedia_sink *own = sink ? nullptr : pmedia_file_sink_create(sink_path.c_str());
    pmedia_audio_transcoder *t = pmedia_audio_transcoder_create();
    bool ok = encoder && (sink || own) && t;
    if (ok) {
        pmedia_audio_transcoder_set_uri(t, input.c_str());
        pmedia_audio_transcoder_set_decoder(t, decoder);
        pmedia_audio_transcoder_set_encoder(t, encoder);
        pmedia_audio_transcoder_set_sink(t, sink ? sink : own);
        pmedia_audio_transcoder_set_sample_frequency(t, q.rate);
        pmedia_audio_transcoder_set_bits_per_sample(t, q.bits);
        pmedia_audio_transcoder_set_num_channels(t, q.channels);
        pmedia_audio_transcoder_set_duration_msec(t, q.duration_msec);
        pmedia_audio_transcoder_set_start_time_msec(t, q.start_msec);
        pmedia_audio_transcoder_set_end_time_msec(t, q.end_msec);
        auto done = std::async(std::launch::async,
                               [t] { return pmedia_audio_transcoder_transcode(t) != 0; });
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the transcode of " << input << " did not end";
            std::abort();  // the transcoder still uses what would be freed here
        }
        ok = done.get();
    }
    if (t) pmedia_audio_transcoder_free(t);
    if (own) own->free(own);
    if (encoder) encoder->free(encoder);
    return ok;
}

// What a decoder handed its output callback.
struct collected {
    std::string bytes;
    int calls = 0;
    int ends = 0;
    int fail_at_call = 0;  // the call (1-based) that answers false; 0 never
    bool data_after_end = false;
};

inline pu_bool collect(const void *data, uint32_t length, void *user) {
    auto *c = static_cast<collected *>(user);
    if (!data || length == 0) {
        ++c->ends;
        return true;
    }
    if (c->ends) c->data_after_end = true;
    ++c->calls;
    c->bytes.append(static_cast<const char *>(data), length);
    return c->calls != c->fail_at_call;
}

// Runs a decoder straight into collected.
inline bool run_decoder(pmedia_audio_decoder *d, const std::string &path,
                        const transcode_request &q, collected *out) {
    return d->set_uri(d, path.c_str()) && d->set_duration_msec(d, q.duration_msec) &&
           d->set_start_time_msec(d, q.start_msec) && d->set_end_time_msec(d, q.end_msec) &&
           d->set_num_channels(d, q.channels) && d->set_sample_frequency(d, q.rate) &&
           d->set_sample_size_byte(d, q.bits / 8) && d->set_output_callback(d, collect, out) &&
           d->run(d);
}

}  // namespace pmedia_pcm_test
