// What the side-file populators (album art, thumbnail, DIDL side file) cost per music track,
// against parsing the track: 20 MP3 tracks of 2 s made by ffmpeg, in a folder without side
// files and in one with a Folder.jpg of about 200 KiB (ImageMagick) and a .didl beside each track.
// Each iteration runs the three populators on all 20 tracks as the manager does for a new item
// (is_target, check_update, populate) on the item the format and common populators left; the
// reference parses the 20 tracks. The kernel's counts for this thread (/proc/thread-self/io)
// give the bytes read per item: the goal is 0 without side files, and with Folder.jpg its
// headers only, never the picture (picture_read_share stays far below 1).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "bench/bench_io.h"
#include "media/pmedia_mp3.h"
#include "media/pmedia_parser.h"
#include "metadata/pmetadata_albumart_populator.h"
#include "metadata/pmetadata_audio_populators.h"
#include "metadata/pmetadata_common_populator.h"
#include "metadata/pmetadata_didl.h"
#include "metadata/pmetadata_didl_populator.h"
#include "metadata/pmetadata_resource_url.h"
#include "metadata/pmetadata_thm_populator.h"
#include "testing/pu_test_support.h"

namespace {

// Measures what three populators read and cost on prepared MP3 items, with the parse of the same
// tracks as the yardstick. The folders are built on first use and shared by the benchmarks, which
// skip themselves when the build did not finish. Each benchmark makes its own chain, which owns
// the parser, the populators and the URL base. The side-file runs parse the tracks and build the
// items before the timed loop, then hand each pass a fresh copy of the item, and the byte counts
// end up in the shared report.
constexpr int k_tracks = 20;

const char k_didl[] =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item>"
    "<dc:title>Corrected title</dc:title><upnp:genre>Jazz</upnp:genre>"
    "<upnp:artist>Side Artist</upnp:artist></item></DIDL-Lite>";

// The two folders, made once.
struct tree {
    // Declared before the path lists, so the folder object exists before the constructor body asks
    // it for paths and is destroyed after them.
    pu_testing::scratch_dir dir;
    std::vector<std::string> plain, sides;
    uint64_t picture_size = 0;
    // Set as the last step of the constructor; each early return leaves it false, and the
    // benchmarks test it before they use the lists.
    bool ok = false;
    tree() {
        const std::string p = dir.file("plain"), s = dir.file("sides");
        int status = -1;
        // Random noise hardly compresses, so a picture of only 365x275 (100,375 pixels) still
        // becomes a large file. The commands are joined with &&, so a failure of an earlier one
        // also shows in the status.
        const std::string log = pu_testing::run_command(
            "mkdir -p " + p + " " + s + " && cd " + dir.path() +
                " && ffmpeg -nostdin -loglevel fatal -y -f lavfi -i "
                "sine=frequency=440:sample_rate=44100 -t 2 -c:a libmp3lame -b:a 128k t.mp3 && "
                "convert -size 365x275 xc: +noise Random -quality 95 " +
                s + "/Folder.jpg 2>&1",
            &status);
        if (status != 0) {
            fprintf(stderr, "cannot make the tracks: %s\n", log.c_str());
            return;
        }
        // The track is encoded once and its bytes are written under every name, so both folders
        // hold equal audio and differ only in the side files. The .didl name is added to the full
        // file name, as in track0.mp3.didl.
        const std::string track = pu_testing::read_file(dir.file("t.mp3"));
        for (int i = 0; i < k_tracks; ++i) {
            const std::string name = "/track" + std::to_string(i) + ".mp3";
            plain.push_back(p + name);
            sides.push_back(s + name);
            if (!pu_testing::write_file(p + name, track) ||
                !pu_testing::write_file(s + name, track) ||
                !pu_testing::write_file(s + name + ".didl", k_didl)) {
                return;
            }
        }
        struct stat st;
        if (stat((s + "/Folder.jpg").c_str(), &st) != 0) return;
        picture_size = static_cast<uint64_t>(st.st_size);
        ok = true;
    }
};

// The static is built on the first call, so the encoding runs inside the first benchmark that asks
// for it, before its timed loop, and not at program start.
tree &the_tree() {
    static tree t;
    return t;
}

// The format and common populators' item of a track, and the three side-file populators.
class chain {
public:
    chain() {
        pmetadata_resource_url_base_init(&base_);
        pmetadata_resource_url_base_set_scheme(&base_, "http");
        pmetadata_resource_url_base_set_host_port(&base_, "[[IP]]:[[PORT]]");
        pmetadata_resource_url_base_set_path(&base_, "/dms/media/");
        factory_ = pmedia_mp3_parser_factory_create();
        list_ = pmedia_parser_factory_list_create();
        pmedia_parser_factory_list_add(list_, factory_);
        format_ = {pmetadata_mp3_populator_create(), pmetadata_common_populator_create()};
        // Index 1 is the common populator, so this line depends on the order of the list above.
        format_[1]->set_parameter(format_[1], pmetadata_common_populator_parameter_name_filter(),
                                  "*");
        sides_ = {pmetadata_albumart_populator_create(), pmetadata_thm_populator_create(),
                  pmetadata_didl_populator_create()};
        for (pmetadata_populator *p : format_) p->set_resource_url_base(p, &base_);
        for (pmetadata_populator *p : sides_) p->set_resource_url_base(p, &base_);
    }
    // Releases in the reverse of the dependencies: the populators before the URL base whose
    // address they were given, and the list before the factory that was added to it.
    ~chain() {
        for (pmetadata_populator *p : format_) p->destroy(p);
        for (pmetadata_populator *p : sides_) p->destroy(p);
        pmedia_parser_factory_list_free(list_);
        factory_->free(factory_);
        pmetadata_resource_url_base_free(&base_);
    }
    // The destructor frees raw pointers, so a copy would free them a second time.
    chain(const chain &) = delete;
    chain &operator=(const chain &) = delete;

    // Returns null when the parse fails; otherwise the caller owns the metadata and releases it
    // with m->free(m).
    pmedia_metadata *parse(const std::string &path) {
        pmedia_metadata *m = nullptr;
        return pmedia_parse_file(list_, path.c_str(), "audio/mpeg", &m) ? m : nullptr;
    }
    // The item as the side-file populators find it.
    xmlDoc *item(pmedia_metadata *m) {
        // The document belongs to the caller, who frees it with xmlFreeDoc.
        xmlDoc *doc = pmetadata_didl_create_item("FS-7", "FS-1", nullptr, m->mime_type);
        run(format_, m, doc);
        return doc;
    }
    void run_sides(pmedia_metadata *m, xmlDoc *doc) { run(sides_, m, doc); }

private:
    static void run(const std::vector<pmetadata_populator *> &list, pmedia_metadata *m,
                    xmlDoc *doc) {
        // List order matters, because each populator gets the document as the earlier ones left
        // it. check_update is asked only after is_target accepts, and populate runs only when both
        // agree.
        for (pmetadata_populator *p : list) {
            if (p->is_target(p, m->source, m->mime_type, doc) &&
                p->check_update(p, m->source, m->mime_type, doc, 0) != 0) {
                p->populate(p, m, doc);
            }
        }
    }

    pmetadata_resource_url_base base_;
    pmedia_parser_factory *factory_ = nullptr;
    pmedia_parser_factory_list *list_ = nullptr;
    std::vector<pmetadata_populator *> format_, sides_;
};

void report(benchmark::State &state, uint64_t rchar, uint64_t items, bool picture) {
    const double per_item = items != 0 ? static_cast<double>(rchar) / items : 0;
    state.counters["rchar_per_item"] = per_item;
    // kIsRate makes the library divide by the elapsed time, so this counter shows items per
    // second, not a count.
    state.counters["items"] =
        benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
    // Compares the bytes read per item with the whole picture: 2,000 bytes read against a picture
    // of 200,000 give 0.01. The size test also prevents a division by zero.
    if (picture && the_tree().picture_size != 0) {
        state.counters["picture_read_share"] = per_item / the_tree().picture_size;
    }
}

void BM_ParseTrack(benchmark::State &state) {
    tree &t = the_tree();
    if (!t.ok) {
        state.SkipWithError("no tracks");
        return;
    }
    chain c;
    bench_io::io_meter meter;
    uint64_t rchar = 0, items = 0;
    for (auto _ : state) {
        for (const std::string &path : t.plain) {
            // The meter calls and the release of the metadata lie inside the timed region too, so
            // they are part of the reported time.
            meter.start();
            pmedia_metadata *m = c.parse(path);
            rchar += meter.stop().rchar;
            ++items;
            if (m != nullptr) m->free(m);
        }
    }
    report(state, rchar, items, false);
}

void side_files(benchmark::State &state, bool with_side_files) {
    tree &t = the_tree();
    if (!t.ok) {
        state.SkipWithError("no tracks");
        return;
    }
    chain c;
    // The two lists run in parallel: items[i] was built from metadata[i]. Both are filled before
    // the timed loop, so neither parsing nor the format populators count.
    std::vector<pmedia_metadata *> metadata;
    std::vector<xmlDoc *> items;
    for (const std::string &path : with_side_files ? t.sides : t.plain) {
        pmedia_metadata *m = c.parse(path);
        if (m == nullptr) {
            state.SkipWithError("a track does not parse");
            return;
        }
        metadata.push_back(m);
        items.push_back(c.item(m));
    }
    bench_io::io_meter meter;
    uint64_t rchar = 0, count = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < metadata.size(); ++i) {
            // Each run works on its own deep copy, so changes made by one pass cannot reach the
            // next. Copying and freeing happen with the timer paused, and the meter starts after
            // the copy, so they add neither time nor bytes.
            state.PauseTiming();
            xmlDoc *doc = xmlCopyDoc(items[i], 1);
            state.ResumeTiming();
            meter.start();
            c.run_sides(metadata[i], doc);
            rchar += meter.stop().rchar;
            ++count;
            state.PauseTiming();
            xmlFreeDoc(doc);
            state.ResumeTiming();
        }
    }
    for (xmlDoc *d : items) xmlFreeDoc(d);
    for (pmedia_metadata *m : metadata) m->free(m);
    report(state, rchar, count, with_side_files);
}

void BM_SideFilePopulatorsWithout(benchmark::State &state) {
    side_files(state, false);
}

void BM_SideFilePopulatorsWithFolderJpgAndDidl(benchmark::State &state) {
    side_files(state, true);
}

}  // namespace

// One iteration covers all 20 tracks, so a printed time of 1,000 microseconds means 50 per track.
BENCHMARK(BM_ParseTrack)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SideFilePopulatorsWithout)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SideFilePopulatorsWithFolderJpgAndDidl)->Unit(benchmark::kMicrosecond);
