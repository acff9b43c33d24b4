// Test support of the LPCM transporter and its populator: the generated audio fixtures (made
// once per build tree by the committed generator), the server's decoders and parsers from the
// media library's built-in tables, the population chain of a real file (parser, format
// populator, common populator, LPCM transporter populator), ffmpeg's decoding as the oracle of
// the bodies, and a fake decoder whose formats, rate and pace a test chooses.
#pragma once

#include <fcntl.h>
#include <libxml/tree.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "media/pmedia_parser.h"
#include "media/pmedia_registry.h"
#include "metadata/pmetadata_audio_populators.h"
#include "metadata/pmetadata_common_populator.h"
#include "metadata/pmetadata_didl.h"
#include "metadata/pmetadata_resource_url.h"
#include "testing/pu_test_support.h"
#include "transport/pmsd_lpcm_transporter_populator.h"
#include "util/pu_alloc.h"
#include "util/pu_thread.h"
#include "util/pu_xml_dom.h"

namespace pmsd_lpcm_test {

// The directory of generated fixtures; empty when they cannot be made.
inline const std::string &fixture_dir() {
    static const std::string dir = [] {
        const std::string script = std::string(PU_TEST_FIXTURE_DIR) + "/make_lpcm_fixtures.sh";
        const std::string out = std::string(PU_TEST_BINARY_DIR) + "/lpcm_fixtures";
        const std::string stamp =
            std::to_string(std::hash<std::string>{}(pu_testing::read_file(script)));
        const std::string lock_path = out + ".lock";
        const int lock = open(lock_path.c_str(), O_CREAT | O_RDWR, 0644);
        if (lock < 0 || flock(lock, LOCK_EX) != 0) return std::string();
        std::string result = out;
        if (pu_testing::read_file(out + "/stamp") != stamp) {
            std::error_code ec;
            std::filesystem::remove_all(out, ec);
            int status = 0;
            pu_testing::run_command(
                pu_testing::shell_quote(script) + " " + pu_testing::shell_quote(out) + " 2>&1",
                &status);
            if (status != 0 || !pu_testing::write_file(out + "/stamp", stamp)) result.clear();
        }
        flock(lock, LOCK_UN);
        close(lock);
        return result;
    }();
    return dir;
}

inline std::string fixture(const std::string &name) {
    return fixture_dir() + "/" + name;
}

// The whole file decoded by ffmpeg ("s16be", "s24be", "s16le" ...).
inline std::string ffmpeg_raw(const std::string &path, const std::string &format) {
    pu_testing::scratch_dir dir;
    const std::string out = dir.file("out.raw");
    pu_testing::run_command("ffmpeg -nostdin -v error -y -i " + pu_testing::shell_quote(path) +
                            " -f " + format + " " + pu_testing::shell_quote(out));
    return pu_testing::read_file(out);
}

// The media library's audio codec factories in the server's order, owned.
class codecs {
public:
    codecs() {
        list_ = pmedia_audio_codec_factory_list_create();
        const pmedia_audio_codec_factory_creator *table = nullptr;
        const uint32_t n = pmedia_builtin_audio_codec_factories(&table);
        for (uint32_t i = 0; list_ != nullptr && i < n; ++i) add(table[i]());
    }
    ~codecs() {
        for (pmedia_audio_codec_factory *f : owned_) f->free(f);
        if (list_ != nullptr) pmedia_audio_codec_factory_list_free(list_);
    }
    codecs(const codecs &) = delete;
    codecs &operator=(const codecs &) = delete;
    void add(pmedia_audio_codec_factory *f) {
        if (f == nullptr) return;
        owned_.push_back(f);
        pmedia_audio_codec_factory_list_add(list_, f);
    }
    pmedia_audio_codec_factory_list *list() { return list_; }

private:
    pmedia_audio_codec_factory_list *list_ = nullptr;
    std::vector<pmedia_audio_codec_factory *> owned_;
};

// The media library's parser factories, owned.
class parsers {
public:
    parsers() {
        list_ = pmedia_parser_factory_list_create();
        const pmedia_parser_factory_creator *table = nullptr;
        const uint32_t n = pmedia_builtin_parser_factories(&table);
        for (uint32_t i = 0; list_ != nullptr && i < n; ++i) {
            pmedia_parser_factory *f = table[i]();
            if (f == nullptr) continue;
            owned_.push_back(f);
            pmedia_parser_factory_list_add(list_, f);
        }
    }
    ~parsers() {
        for (pmedia_parser_factory *f : owned_) f->free(f);
        if (list_ != nullptr) pmedia_parser_factory_list_free(list_);
    }
    parsers(const parsers &) = delete;
    parsers &operator=(const parsers &) = delete;
    const pmedia_parser_factory_list *list() const { return list_; }

private:
    pmedia_parser_factory_list *list_ = nullptr;
    std::vector<pmedia_parser_factory *> owned_;
};

// The populators a music file passes, in the server's order, ending with the LPCM transporter
// populator, on a URL base like the server's.
class chain {
public:
    explicit chain(pmedia_audio_codec_factory_list *selector) {
        pmetadata_resource_url_base_init(&base_);
        pmetadata_resource_url_base_set_scheme(&base_, "http");
        pmetadata_resource_url_base_set_host_port(&base_, "[[IP]]:[[PORT]]");
        pmetadata_resource_url_base_set_path(&base_, "/MediaTransport/");
        populators_ = {pmetadata_mp3_populator_create(),        pmetadata_aiff_populator_create(),
                       pmetadata_wav_populator_create(),        pmetadata_ogg_populator_create(),
                       pmetadata_flac_populator_create(),       pmetadata_common_populator_create(),
                       pmsd_lpcm_transporter_populator_create()};
        for (pmetadata_populator *p : populators_) {
            if (p == nullptr) continue;
            p->set_resource_url_base(p, &base_);
            if (strcmp(p->id, pmetadata_common_populator_get_id()) == 0)
                p->set_parameter(p, pmetadata_common_populator_parameter_name_filter(), "*");
        }
        pmetadata_populator *lpcm = populators_.back();
        if (lpcm != nullptr) {
            lpcm->set_parameter(
                lpcm, pmsd_lpcm_transporter_populator_parameter_name_audio_decoder_selector(),
                &selector);
        }
    }
    ~chain() {
        for (pmetadata_populator *p : populators_) {
            if (p != nullptr) p->destroy(p);
        }
        pmetadata_resource_url_base_free(&base_);
    }
    chain(const chain &) = delete;
    chain &operator=(const chain &) = delete;

    // The item of path as id; NULL when the parse fails.
    xmlDoc *populate(const parsers &parsers, const std::string &path, const std::string &mime,
                     const std::string &id) {
        pmedia_metadata *m = nullptr;
        if (!pmedia_parse_file(parsers.list(), path.c_str(), mime.c_str(), &m) || m == nullptr)
            return nullptr;
        xmlDoc *doc = pmetadata_didl_create_item(id.c_str(), "0", nullptr, mime.c_str());
        for (pmetadata_populator *p : populators_) {
            if (doc == nullptr || p == nullptr) break;
            if (p->is_target(p, m->source, m->mime_type, doc) &&
                p->check_update(p, m->source, m->mime_type, doc, 0) != 0) {
                p->populate(p, m, doc);
            }
        }
        m->free(m);
        return doc;
    }

private:
    pmetadata_resource_url_base base_;
    std::vector<pmetadata_populator *> populators_;
};

inline std::string dump(xmlDoc *doc) {
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    std::string out;
    if (pu_xml_dom_doc_dump(doc, &text, false) != nullptr)
        out.assign(static_cast<const char *>(text.data), text.used);
    pu_array_free(&text);
    return out;
}

// A Python with numpy (Debian's, where a private Python comes first on the path); empty when
// there is none.
inline const std::string &numpy_python() {
    static const std::string python = [] {
        for (const char *candidate : {"/usr/bin/python3", "python3"}) {
            int status = -1;
            pu_testing::run_command(std::string(candidate) + " -c 'import numpy' 2>/dev/null",
                                    &status);
            if (status == 0) return std::string(candidate);
        }
        return std::string();
    }();
    return python;
}

// --- The fake decoder -------------------------------------------------------------------------

// What the fake decoder does, and what it was told. The transport threads read and write it
// while the test thread waits on sockets, which order nothing for a race detector: every
// field but the list is atomic (the list is set before the device starts).
struct fake_plan {
    std::vector<pmsd_lpcm_decoder_format> formats;  // listed when not empty
    std::atomic<bool> accept{true};                 // check_input's answer
    std::atomic<uint32_t> bytes_per_run{0};         // PCM bytes handed out by run
    std::atomic<uint32_t> piece{65536};             // per output call
    std::atomic<uint32_t> pause_msec{0};            // between pieces
    std::atomic<int> runs{0};
    std::atomic<int> ended{0};  // runs that returned
    std::atomic<uint32_t> told_start{0};
    std::atomic<uint32_t> told_end{0};
    std::atomic<uint32_t> told_rate{0};
};

inline fake_plan &plan() {
    static fake_plan p;
    return p;
}

inline void reset_plan() {
    fake_plan &p = plan();
    p.formats.clear();
    p.accept = true;
    p.bytes_per_run = 0;
    p.piece = 65536;
    p.pause_msec = 0;
    p.runs = 0;
    p.ended = 0;
    p.told_start = 0;
    p.told_end = 0;
    p.told_rate = 0;
}

struct fake_decoder {
    pmedia_audio_decoder base;
    pmedia_audio_output_callback callback;
    void *user;
};

inline fake_decoder *fake_of(pmedia_audio_decoder *d) {
    return reinterpret_cast<fake_decoder *>(d);
}

inline pu_bool fake_yes(pmedia_audio_decoder *, int32_t mode) {
    return mode == 1;
}
inline pu_bool fake_set_uri(pmedia_audio_decoder *, const char *path) {
    return path != nullptr;
}
inline pu_bool fake_check(pmedia_audio_decoder *) {
    return plan().accept;
}
inline pu_bool fake_set_start(pmedia_audio_decoder *, uint32_t ms) {
    plan().told_start = ms;
    return true;
}
inline pu_bool fake_set_end(pmedia_audio_decoder *, uint32_t ms) {
    plan().told_end = ms;
    return true;
}
inline pu_bool fake_set_rate(pmedia_audio_decoder *, uint32_t hz) {
    plan().told_rate = hz;
    return true;
}
inline pu_bool fake_set_value(pmedia_audio_decoder *, uint32_t) {
    return true;
}
inline pu_bool fake_set_callback(pmedia_audio_decoder *d, pmedia_audio_output_callback f,
                                 void *user) {
    fake_of(d)->callback = f;
    fake_of(d)->user = user;
    return true;
}
inline pu_bool fake_run(pmedia_audio_decoder *d) {
    fake_plan &p = plan();
    ++p.runs;
    const uint32_t piece = p.piece;
    const uint32_t total = p.bytes_per_run;
    const uint32_t pause = p.pause_msec;
    std::vector<uint8_t> bytes(piece, 0x5a);
    bool ok = true;
    for (uint32_t done = 0; ok && done < total;) {
        const uint32_t n = std::min(piece, total - done);
        ok = fake_of(d)->callback(bytes.data(), n, fake_of(d)->user);
        done += n;
        if (pause > 0) pu_thread_sleep(pause);
    }
    if (ok) ok = fake_of(d)->callback(nullptr, 0, fake_of(d)->user);
    ++p.ended;
    return ok;
}
inline pu_bool fake_formats(pmedia_audio_decoder *, pmsd_lpcm_decoder_format *formats,
                            uint32_t capacity, uint32_t *count) {
    const fake_plan &p = plan();
    if (p.formats.empty()) return false;
    *count = 0;
    for (const pmsd_lpcm_decoder_format &f : p.formats) {
        if (*count == capacity) break;
        formats[(*count)++] = f;
    }
    return true;
}
inline void fake_free(pmedia_audio_decoder *d) {
    pu_alloc_free(d);
}

inline pmedia_audio_decoder *fake_create(pmedia_audio_codec_factory *) {
    auto *d = static_cast<fake_decoder *>(pu_alloc_zero(sizeof(fake_decoder)));
    if (d == nullptr) return nullptr;
    pmedia_audio_decoder &b = d->base;
    b.free = fake_free;
    b.is_mode_supported = fake_yes;
    b.set_mode = fake_yes;
    b.set_uri = fake_set_uri;
    b.check_input = fake_check;
    b.set_duration_msec = fake_set_value;
    b.set_start_time_msec = fake_set_start;
    b.set_end_time_msec = fake_set_end;
    b.set_num_channels = fake_set_value;
    b.set_sample_frequency = fake_set_rate;
    b.set_sample_size_byte = fake_set_value;
    b.set_output_callback = fake_set_callback;
    b.run = fake_run;
    if (!plan().formats.empty()) pmsd_lpcm_decoder_set_formats(&b, fake_formats);
    return &b;
}

inline pu_bool fake_mime(pmedia_audio_codec_factory *, const char *mime) {
    return mime != nullptr && strncmp(mime, "audio/x-fake", 12) == 0;
}
inline pu_bool fake_extension(pmedia_audio_codec_factory *, const char *) {
    return false;
}
inline pu_bool fake_mime_in_mode(pmedia_audio_codec_factory *f, const char *mime, int32_t mode) {
    return mode == 1 && fake_mime(f, mime);
}
inline void fake_factory_free(pmedia_audio_codec_factory *f) {
    pu_alloc_free(f);
}

// A factory of fake decoders for the MIME types "audio/x-fake..." (audio/x-fake-ogg included).
inline pmedia_audio_codec_factory *fake_factory_create() {
    auto *f = static_cast<pmedia_audio_codec_factory *>(
        pu_alloc_zero(sizeof(pmedia_audio_codec_factory)));
    if (f == nullptr) return nullptr;
    *f = pmedia_audio_codec_factory{fake_factory_free, fake_extension,    fake_mime,
                                    fake_extension,    fake_mime_in_mode, fake_create};
    return f;
}

}  // namespace pmsd_lpcm_test
