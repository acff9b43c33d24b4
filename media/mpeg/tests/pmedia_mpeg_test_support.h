// Test support of the MPEG stream tests: the generated fixtures (made once per build tree by
// the committed generator under testing/mpeg, under a lock so that parallel test processes
// share them, and made again when the generator changes) and a driver that reads a file packet
// by packet through the transport-stream source and the demultiplexer, with an ES parser that
// records the bytes each PID delivered.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "media/mpeg/pmedia_mpeg_ts_private.h"
#include "media/mpeg/pmedia_mpeg_ts_source.h"
#include "testing/pu_test_support.h"

namespace pmedia_test {

inline std::string generator_dir() {
    return std::string(PU_TEST_SOURCE_DIR) + "/../../../testing/mpeg";
}

// The directory of generated fixtures; empty when they cannot be made.
inline const std::string &fixture_dir() {
    static const std::string dir = [] {
        const std::string out = std::string(PU_TEST_BINARY_DIR) + "/mpeg_stream_fixtures";
        const std::string script = generator_dir() + "/make_mpeg_stream_fixtures.sh";
        const std::string text =
            pu_testing::read_file(script) +
            pu_testing::read_file(generator_dir() + "/mpeg_broadcast_fixtures.py");
        const std::string stamp = std::to_string(std::hash<std::string>{}(text));
        const int lock = open((out + ".lock").c_str(), O_CREAT | O_RDWR, 0644);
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

// The ES bytes each PID delivered during the current run.
inline std::map<uint16_t, std::string> *&recorded_es() {
    static std::map<uint16_t, std::string> *current = nullptr;
    return current;
}

inline int record_es(pmedia_mpeg_scan *, pmedia_mpeg_es *es, const uint8_t *data, uint32_t length,
                     uint32_t *consumed) {
    if (recorded_es())
        (*recorded_es())[es->pid].append(reinterpret_cast<const char *>(data), length);
    *consumed = length;
    return PMEDIA_MPEG_STATUS_DONE;
}

inline pu_bool never_complete(pmedia_mpeg_scan *, const pmedia_mpeg_es *) {
    return false;
}

inline const pmedia_mpeg_es_parser kRecordVideo[] = {
    {0x01, record_es, never_complete}, {0x02, record_es, never_complete},
    {0x10, record_es, never_complete}, {0x1B, record_es, never_complete},
    {0x24, record_es, never_complete}, {0, nullptr, nullptr},
};
inline const pmedia_mpeg_es_parser kRecordAudio[] = {
    {0x03, record_es, never_complete},  {0x04, record_es, never_complete},
    {0x0F, record_es, never_complete},  {0x11, record_es, never_complete},
    {0x100, record_es, never_complete}, {0, nullptr, nullptr},
};

// Reads a whole file through the demultiplexer.
struct demux_run {
    pmedia_mpeg_ts_info *ts = pmedia_mpeg_ts_info_create();
    pmedia_mpeg_scan scan;
    std::map<uint16_t, std::string> es;
    bool layout = false;
    int status = PMEDIA_MPEG_STATUS_DONE;  // the status that ended the run, else 1
    uint64_t packets = 0;
    bool reader_error = false;

    // Runs the given parser tables (by default ones that record the ES bytes).
    explicit demux_run(const std::string &path,
                       const pmedia_mpeg_es_parser *video_parsers = kRecordVideo,
                       const pmedia_mpeg_es_parser *audio_parsers = kRecordAudio) {
        pmedia_mpeg_scan_init(&scan, ts);
        scan.video_parsers = video_parsers;
        scan.audio_parsers = audio_parsers;
        pmedia_mpeg_ts_source *source = pmedia_mpeg_ts_source_file_create(path.c_str());
        if (!source) return;
        pmedia_source *s = &source->base;
        if (s->open(s) && pmedia_mpeg_detect_packet_layout(s, ts)) {
            layout = true;
            s->seek(s, 0, nullptr);
            uint8_t memory[8192];
            pmedia_mpeg_packet_reader reader;
            pmedia_mpeg_packet_reader_init(&reader, s, memory, sizeof memory, ts);
            uint8_t packet[192];
            recorded_es() = &es;
            while (pmedia_mpeg_packet_reader_read(&reader, packet)) {
                ++packets;
                const int st = pmedia_mpeg_demux_packet(&scan, packet);
                if (st == PMEDIA_MPEG_STATUS_ABORT || st == PMEDIA_MPEG_STATUS_STOP ||
                    st == PMEDIA_MPEG_STATUS_LIMIT) {
                    status = st;
                    break;
                }
            }
            recorded_es() = nullptr;
            reader_error = reader.error;
        }
        s->free(s);
    }
    ~demux_run() {
        pmedia_mpeg_scan_free(&scan);
        pmedia_mpeg_ts_info_free(ts);
    }
    demux_run(const demux_run &) = delete;
    demux_run &operator=(const demux_run &) = delete;
};

}  // namespace pmedia_test
