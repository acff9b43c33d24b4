// PSI tables and ARIB descriptors: PES assembly against ffmpeg's ES copies, the PAT and PMT
// cases of the generated streams (CRC, programmes, versions and their cap, the stream choice,
// multi-packet and shared-tail sections, damaged packets), PIDs against ffprobe, the whole
// broadcast recording through the SIT pass, and the descriptor handlers' edge cases.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "media/mpeg/tests/pmedia_mpeg_test_support.h"
#include "testing/pu_test_support.h"
#include "util/pu_str.h"

namespace {

using pmedia_test::demux_run;
using pmedia_test::fixture;

// Collects the audio PIDs in the order the scan stored them, so a plain vector comparison in a
// test checks the choice, the count and the order at once.
std::vector<uint16_t> audio_pids(const pmedia_mpeg_scan &s) {
    std::vector<uint16_t> out;
    for (uint32_t i = 0; i < pu_array_count(&s.audio); ++i)
        out.push_back(static_cast<const pmedia_mpeg_es *>(pu_array_get_pos(&s.audio, i))->pid);
    return out;
}

// The pointer belongs to the scan and ends with it. The index is not checked here, so assert the
// number of audio streams before reading an entry that might be absent.
const pmedia_mpeg_es *audio(const pmedia_mpeg_scan &s, uint32_t i) {
    return static_cast<const pmedia_mpeg_es *>(pu_array_get_pos(&s.audio, i));
}

// Copies the list into standard strings, so that a test compares the content and order of a whole
// list in one step.
std::vector<std::string> strings(const pu_str_array &a) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < pu_array_count(&a.list); ++i)
        out.push_back(pu_str_array_get_pos(&a, i));
    return out;
}

TEST(MpegPes, EsBytesEqualFfmpegCopies) {
    // An empty directory name means there are no fixtures to read, so the test stops here instead
    // of failing on each file.
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    {
        demux_run r(fixture("ts.ts"));
        ASSERT_TRUE(r.layout);
        EXPECT_EQ(r.status, PMEDIA_MPEG_STATUS_DONE);
        ASSERT_TRUE(r.scan.video_known);
        EXPECT_EQ(r.scan.video.stream_type, 0x02);
        // This has to be fatal, because entry 0 of the audio list is read straight after it.
        ASSERT_EQ(audio_pids(r.scan).size(), 1u);
        EXPECT_EQ(audio(r.scan, 0)->stream_type, 0x0F);
        // The recorded bytes are looked up by PID and must match ffmpeg's own elementary stream
        // copy from end to end. Comparing inside EXPECT_TRUE keeps a mismatch from printing two
        // whole streams.
        EXPECT_TRUE(r.es[r.scan.video.pid] == pu_testing::read_file(fixture("ts.m2v")));
        EXPECT_TRUE(r.es[audio(r.scan, 0)->pid] == pu_testing::read_file(fixture("ts.aac")));
    }
    {
        demux_run r(fixture("avc.ts"));
        ASSERT_TRUE(r.scan.video_known);
        EXPECT_EQ(r.scan.video.stream_type, 0x1B);
        EXPECT_TRUE(r.es[r.scan.video.pid] == pu_testing::read_file(fixture("avc.h264")));
    }
}

// One PES split into packets of the given payload sizes, on PID 0x100 of a scan whose video is
// MPEG-2 there.
std::string pes_through(const std::vector<std::pair<bool, std::string>> &packets) {
    // No file is opened and no layout detected here, so the packet size is set by hand. The tables
    // are skipped too: the video stream is declared known on PID 0x100, and the packets go
    // straight to the demuxer.
    pmedia_mpeg_ts_info *ts = pmedia_mpeg_ts_info_create();
    ts->packet_size = 188;
    pmedia_mpeg_scan scan;
    pmedia_mpeg_scan_init(&scan, ts);
    scan.video_parsers = pmedia_test::kRecordVideo;
    scan.video_known = 1;
    scan.video = pmedia_mpeg_es_make(0x02, 0x02, 0x100);
    std::map<uint16_t, std::string> es;
    // The recording parser writes through this shared pointer into the local map, so it must be
    // set before the first packet is fed.
    pmedia_test::recorded_es() = &es;
    // Each packet is 4 header bytes and 184 more. After the sync byte 0x47, the bytes 0x41 0x00
    // mean PID 0x100 with a unit start and 0x01 0x00 the same PID without one. 0x30 announces an
    // adaptation field followed by payload, with the continuity counter at 0 in each packet.
    for (const auto &[start, payload] : packets) {
        // Payload behind an adaptation field of stuffing, as muxers pad short payloads.
        std::string p = std::string("\x47", 1) + static_cast<char>((start ? 0x40 : 0) | 0x01) +
                        std::string("\x00", 1) + "\x30";
        // The pad is the whole adaptation field, its length byte included, so a payload may have
        // at most 183 bytes. A 6-byte payload gives pad 178: length byte 177, one flags byte and
        // 176 stuffing bytes, and 4 + 178 + 6 = 188.
        const size_t pad = 184 - payload.size();
        p += static_cast<char>(pad - 1);
        // With a pad of 1 the field is just its length byte, which is 0. The test also keeps pad -
        // 2 from wrapping round to a huge count.
        if (pad > 1) p += std::string(1, '\x00') + std::string(pad - 2, '\xff');
        p += payload;
        EXPECT_EQ(p.size(), 188u);
        EXPECT_EQ(pmedia_mpeg_demux_packet(&scan, reinterpret_cast<const uint8_t *>(p.data())),
                  PMEDIA_MPEG_STATUS_DONE);
    }
    // The map dies with this function, so the shared pointer is cleared before a later parser call
    // could write through it. The scan was set up with the TS record but does not free it, hence
    // the two separate calls.
    pmedia_test::recorded_es() = nullptr;
    pmedia_mpeg_scan_free(&scan);
    pmedia_mpeg_ts_info_free(ts);
    // Indexing creates an empty string when nothing was recorded, so a PES that yields no payload
    // compares equal to "".
    return es[0x100];
}

TEST(MpegPes, SplitHeaderAndRestart) {
    // Header: start code, stream id, length, flags, PES_header_data_length 5, a PTS.
    const std::string header("\x00\x00\x01\xe0\x00\x00\x80\x80\x05\x21\x00\x01\x00\x01", 14);
    // The first packet ends after start code, stream id and length, 3 + 1 + 2 = 6 bytes, so the
    // flags and the header length are still unknown. The other 8 header bytes come with the
    // payload, and none of them may leak into the output.
    EXPECT_EQ(pes_through({{true, header.substr(0, 6)}, {false, header.substr(6) + "abc"}}), "abc");
    // Eight bytes stop just before the header length byte. The next three are that length, 5, and
    // two PTS bytes, so the header is complete only after three bytes of the third packet. The
    // last packet is pure continuation and is appended as it stands.
    EXPECT_EQ(pes_through({{true, header.substr(0, 8)},
                           {false, header.substr(8, 3)},
                           {false, header.substr(11) + "xy"},
                           {false, "z"}}),
              "xyz");
    // A new PES start while a header is still incomplete drops the buffered bytes.
    EXPECT_EQ(pes_through({{true, header.substr(0, 7)}, {true, header + "new"}}), "new");
    // Bytes without a PES start on a PID seen for the first time are passed over.
    EXPECT_EQ(pes_through({{false, "lost"}, {true, header + "kept"}}), "kept");
}

// Takes the expected numbers from ffprobe run on the same file, so they stay right when a
// different ffmpeg generates the fixture with other PIDs. The ffprobe program must be on the path.
TEST(MpegPsi, ProgramAndPidsAsFfprobe) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    demux_run r(fixture("ts.ts"));
    const std::string flat = pu_testing::run_command(
        "ffprobe -v error -show_entries program=program_num,pmt_pid,pcr_pid:stream=id -of flat " +
        pu_testing::shell_quote(fixture("ts.ts")));
    // Looks up one key=value line of the flat output. A missing key gives -1, which no PID or
    // programme number can equal, so the comparison fails with a readable value.
    auto value = [&](const std::string &key) {
        const size_t at = flat.find(key + "=");
        if (at == std::string::npos) return -1L;
        // The count is what lies between the equals sign and the line end. On a last line without
        // a newline the count becomes huge, and substr cuts it to the end of the text.
        std::string v = flat.substr(at + key.size() + 1, flat.find('\n', at) - at - key.size() - 1);
        if (!v.empty() && v[0] == '"') v = v.substr(1, v.size() - 2);
        // Base 0 lets the 0x prefix decide, so both a decimal programme number and a hexadecimal
        // stream id such as "0x100" are read.
        return std::stol(v, nullptr, 0);
    };
    ASSERT_TRUE(r.scan.pat.known && r.scan.pmt.known);
    EXPECT_EQ(r.scan.pat.program_number, value("programs.program.0.program_num"));
    EXPECT_EQ(r.scan.pat.pmt_pid, value("programs.program.0.pmt_pid"));
    EXPECT_EQ(r.scan.pmt.pcr_pid, value("programs.program.0.pcr_pid"));
    EXPECT_EQ(r.scan.video.pid, value("programs.program.0.streams.stream.0.id"));
    EXPECT_EQ(audio(r.scan, 0)->pid, value("programs.program.0.streams.stream.1.id"));
    // The flat list takes three entries for each stream, so one PMT with two streams gives 6. The
    // version and shared-tail cases below count by the same factor.
    EXPECT_EQ(pu_array_count(&r.scan.pmt_streams), 6u);
}

TEST(MpegPsi, GeneratedCases) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    {
        demux_run r(fixture("psi_bad_crc.ts"));  // the damaged copy is rejected, the good kept
        ASSERT_TRUE(r.layout);
        EXPECT_EQ(r.status, PMEDIA_MPEG_STATUS_DONE);
        EXPECT_TRUE(r.scan.pat.known);
        EXPECT_TRUE(r.scan.pmt.known);
        EXPECT_EQ(r.scan.video.pid, 0x100);
        EXPECT_EQ(audio_pids(r.scan), std::vector<uint16_t>{0x101});
    }
    {
        // A PAT with two programmes leaves no single one to follow: the scan ends with STOP, and
        // the PAT is not marked known.
        demux_run r(fixture("psi_two_programs.ts"));
        EXPECT_EQ(r.status, PMEDIA_MPEG_STATUS_STOP);
        EXPECT_FALSE(r.scan.pat.known);
    }
    {
        // Sixteen version changes are taken; the seventeenth ends the scan before anything is
        // discarded.
        demux_run r(fixture("psi_versions.ts"));
        EXPECT_EQ(r.status, PMEDIA_MPEG_STATUS_LIMIT);
        EXPECT_EQ(r.scan.version_changes, PMEDIA_MPEG_MAX_TABLE_VERSIONS);
        // Versions 0 to 16 are seventeen tables and sixteen changes. The tables of version 16 are
        // still in place after the limit is hit, since the next change is refused before they are
        // cleared.
        EXPECT_EQ(r.scan.pat.version, 16);
        EXPECT_TRUE(r.scan.pmt.known);
        EXPECT_EQ(r.scan.pmt.version, 16);
        // The flat list keeps growing across versions: 17 PMTs of 2 streams with 3 entries each
        // make 102.
        EXPECT_EQ(pu_array_count(&r.scan.pmt_streams), 17u * 2 * 3);
    }
    {
        demux_run r(fixture("psi_tags.ts"));  // tags 0x00 and 0x10 win over the order
        EXPECT_EQ(r.scan.video.pid, 0x102);
        EXPECT_EQ(audio_pids(r.scan), std::vector<uint16_t>{0x103});
    }
    {
        demux_run r(fixture("psi_ac3.ts"));  // "ac-3" in lower case
        EXPECT_EQ(r.scan.video.pid, 0x100);
        ASSERT_EQ(audio_pids(r.scan), std::vector<uint16_t>{0x104});
        // The PMT's own type 0x06 only says private data, so the descriptor decides and the stream
        // is given the AC-3 type. The type the PMT carried stays readable in original_type.
        EXPECT_EQ(audio(r.scan, 0)->stream_type, PMEDIA_MPEG_STREAM_TYPE_AC3);
        EXPECT_EQ(audio(r.scan, 0)->original_type, 0x06);
    }
    {
        demux_run r(fixture("psi_multi_packet.ts"));
        ASSERT_TRUE(r.scan.pmt.known);
        // This list holds one entry for each stream of the current PMT, unlike the flat
        // pmt_streams, which has three for each and runs across versions.
        EXPECT_EQ(pu_array_count(&r.scan.pmt.streams), 21u);
    }
    {
        // The first PMT's tail shares a packet with the second one's start: both are parsed.
        demux_run r(fixture("psi_shared_tail.ts"));
        ASSERT_TRUE(r.scan.pmt.known);
        EXPECT_EQ(r.scan.pmt.version, 1);
        EXPECT_EQ(r.scan.version_changes, 1u);
        // The first PMT brings 8 streams and the second 2, so the flat list holds 24 + 6 = 30
        // entries. A lost tail or a lost start would leave one of the two terms out.
        EXPECT_EQ(pu_array_count(&r.scan.pmt_streams), 8u * 3 + 2 * 3);
    }
    // The good tables elsewhere in each stream must still be found, so the PMT and the video PID
    // are checked as well as the status.
    for (const char *name : {"psi_bad_pointer.ts", "psi_oversized.ts"}) {
        // A damaged packet empties the PID's buffer and the scan goes on.
        demux_run r(fixture(name));
        EXPECT_EQ(r.status, PMEDIA_MPEG_STATUS_DONE) << name;
        EXPECT_TRUE(r.scan.pmt.known) << name;
        EXPECT_EQ(r.scan.video.pid, 0x100) << name;
    }
}

TEST(MpegPsi, BroadcastRecordingThroughTheSitPass) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    // Both files carry the same packets, one plain and one wrapped in blocks, so each expectation
    // below holds for both.
    for (const char *name : {"bc.m2ts", "bc_block.bin"}) {
        SCOPED_TRACE(name);
        demux_run r(fixture(name));
        ASSERT_TRUE(r.layout);
        ASSERT_TRUE(r.scan.pat.known && r.scan.pmt.known && r.scan.sit.known);
        // A network PID that points at the SIT marks a recorded partial stream. With another PID
        // the network pass settles on broadcast kind 0, as the network test below shows.
        EXPECT_EQ(r.scan.pat.network_pid, PMEDIA_MPEG_PID_SIT);
        EXPECT_EQ(r.scan.pat.program_number, 0x5C39);
        // The service in the SIT must equal the programme of the PAT, otherwise the SIT pass takes
        // over only a small part of the record.
        EXPECT_EQ(r.scan.sit.service_id, 0x5C39);
        EXPECT_EQ(r.scan.video.pid, 0x111);
        EXPECT_EQ(audio_pids(r.scan), std::vector<uint16_t>{0x112});
        // The network pass runs first and fills in the object type and the broadcast kind. The SIT
        // pass then adds the service and event details to the same record.
        ASSERT_TRUE(pmedia_mpeg_network_identification_pass(&r.scan));
        ASSERT_TRUE(pmedia_mpeg_sit_pass(&r.scan));
        const pmedia_mpeg_ts_info *ts = r.ts;
        // These bits must all be set. Apart from the time offset checked next, a bit missing from
        // this list is not tested, so a newly filled field has to be added here by hand.
        for (uint32_t b :
             {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 13, 14, 15, 16, 18, 19, 20, 22, 26, 29, 30})
            EXPECT_TRUE(pmedia_mpeg_bit_is_set(ts->presence, b)) << b;
        EXPECT_FALSE(pmedia_mpeg_bit_is_set(ts->presence, PMEDIA_MPEG_BIT_TIME_OFFSET));
        EXPECT_STREQ(ts->object_type, "ARIB_TB");
        EXPECT_EQ(ts->network_id, 0x7FE0);
        EXPECT_EQ(ts->broadcast_kind, 1u);
        EXPECT_STREQ(ts->channel_name, "NHK");
        EXPECT_STREQ(ts->title, "日本あいう");
        EXPECT_STREQ(ts->description, "News of the day");
        EXPECT_EQ(strings(ts->genres), (std::vector<std::string>{"ニュース／報道", "映画"}));
        EXPECT_EQ(ts->channel_number, 520u);
        EXPECT_EQ(ts->remote_control_key_id, 5u);
        EXPECT_EQ(ts->jst_time.year, 2026u);
        EXPECT_EQ(ts->jst_time.month, 12u);
        EXPECT_EQ(ts->jst_time.day, 27u);
        EXPECT_EQ(ts->jst_time.hour, 21u);
        EXPECT_EQ(ts->jst_time.minute, 30u);
        EXPECT_EQ(ts->jst_time.second, 5u);
        // 2026-12-31 23:30 plus one hour runs over the month and the year.
        EXPECT_EQ(ts->event_start.year, 2026);
        EXPECT_EQ(ts->event_start.day, 31);
        EXPECT_EQ(ts->event_start.hour, 23);
        EXPECT_EQ(ts->event_end.year, 2027);
        EXPECT_EQ(ts->event_end.month, 1);
        EXPECT_EQ(ts->event_end.day, 1);
        EXPECT_EQ(ts->event_end.hour, 0);
        EXPECT_EQ(ts->event_end.minute, 30);
        // The description is padded with spaces to 23 characters before the text: "Cast" has 4 and
        // gets 19.
        EXPECT_EQ(strings(ts->long_description),
                  std::vector<std::string>{"Cast" + std::string(19, ' ') + "Taro"});
        // The rating is kept as text, the raw byte written in hexadecimal, and not as an age.
        EXPECT_STREQ(ts->parental_rating, "0x0B");
        // The component type lists are byte arrays, so their length is asked in bytes, where the
        // record and string lists are counted in elements.
        ASSERT_EQ(pu_array_bytes(&ts->video_component_types), 1u);
        EXPECT_EQ(pu_uchar_array_get_pos(&ts->video_component_types, 0), 0xB3);
        ASSERT_EQ(pu_array_bytes(&ts->audio_component_types), 1u);
        EXPECT_EQ(pu_uchar_array_get_pos(&ts->audio_component_types, 0), 0x03);
        EXPECT_EQ(ts->main_audio_quality, 2u);
        ASSERT_EQ(pu_array_count(&ts->components), 2u);
        const auto *a =
            static_cast<const pmedia_mpeg_component *>(pu_array_get_pos(&ts->components, 1));
        EXPECT_EQ(a->kind, static_cast<uint32_t>(PMEDIA_MPEG_COMPONENT_AUDIO));
        EXPECT_EQ(a->stream_type, 0x0F);
        EXPECT_EQ(a->sampling_rate, 7);
        EXPECT_EQ(ts->data_broadcast, 1u);
        EXPECT_EQ(ts->data_broadcast_flag, 1u);
        EXPECT_EQ(ts->multi_view, 1u);
        EXPECT_EQ(ts->multiple_components, 0u);
        EXPECT_EQ(ts->program_number, 0x5C39u);
        EXPECT_EQ(ts->transport_stream_id, 0x7FE0u);
    }
}

// ---- descriptor handlers on hand-built bytes

std::string d(uint8_t tag, const std::string &body) {
    // A descriptor is its tag, one length byte and the body. The length is cut to 8 bits, so a
    // body over 255 bytes would announce a wrong size and break the loop it is placed in.
    return std::string(1, static_cast<char>(tag)) + static_cast<char>(body.size()) + body;
}

// Takes ints so that computed values such as id >> 8 fit without a cast, and keeps zero bytes,
// which a plain string literal would end at. Only the low 8 bits of each value are used.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}

// A scan with the recorded service known, its SIT holding the given loops.
struct sit_scan {
    // The record must exist before the constructor body runs, because the scan is initialised with
    // it.
    pmedia_mpeg_ts_info *ts = pmedia_mpeg_ts_info_create();
    pmedia_mpeg_scan scan;
    // Stands in for a demuxing run: the tables are marked known and agree on the service, so a
    // pass can run at once. A test that needs a mismatch or a missing table changes the field
    // after construction and before the pass.
    sit_scan(uint16_t service, const std::string &transmission, const std::string &service_loop) {
        // Must come before the assignments below, since the scan member is raw memory until then.
        pmedia_mpeg_scan_init(&scan, ts);
        scan.pat.known = 1;
        scan.pat.program_number = service;
        scan.pat.network_pid = PMEDIA_MPEG_PID_SIT;
        scan.pmt.known = 1;
        scan.pmt.program_number = service;
        scan.sit.known = 1;
        scan.sit.service_id = service;
        pu_array_catn(&scan.sit.transmission_info, transmission.data(),
                      static_cast<uint32_t>(transmission.size()));
        pu_array_catn(&scan.sit.service_descriptors, service_loop.data(),
                      static_cast<uint32_t>(service_loop.size()));
    }
    // The object owns both the scan and the record. A copy would free them twice, so keep it a
    // local variable.
    ~sit_scan() {
        pmedia_mpeg_scan_free(&scan);
        pmedia_mpeg_ts_info_free(ts);
    }
    bool bit(uint32_t n) const { return pmedia_mpeg_bit_is_set(ts->presence, n); }
};

// A service descriptor: service type 1, a provider name of length 0, then a name of 4 bytes, the
// shift code 0x0E and three letters. The shift selects the alphanumeric set, as ARIB text starts
// out in kanji. The literal is split because A, B and C are hex digits and would be drawn into the
// escape.
const std::string kService = d(0x48, bytes({1, 0, 4}) +
                                         "\x0e"
                                         "ABC");

TEST(MpegArib, GenresAndDefault) {
    {
        // Each entry is a genre byte and a user byte, and the high half of the genre byte picks
        // the name. 0x00 and 0x01 share the first name, 0xC0 and 0xD0 the undefined one, so four
        // entries give two names without repeats.
        sit_scan s(1, "", d(0x54, bytes({0x00, 0, 0x01, 0, 0xC0, 0, 0xD0, 0})));
        ASSERT_TRUE(pmedia_mpeg_sit_pass(&s.scan));
        EXPECT_EQ(strings(s.ts->genres), (std::vector<std::string>{"ニュース／報道", "未定義"}));
    }
    {
        sit_scan s(1, "", d(0x54, ""));  // no entries: the bit, an empty list, no default
        ASSERT_TRUE(pmedia_mpeg_sit_pass(&s.scan));
        EXPECT_TRUE(s.bit(PMEDIA_MPEG_BIT_GENRES));
        EXPECT_TRUE(strings(s.ts->genres).empty());
    }
    {
        // With no genre descriptor in the loop at all, the list gets the single name for unknown.
        // That is a different result from the descriptor without entries above.
        sit_scan s(1, "", "");
        ASSERT_TRUE(pmedia_mpeg_sit_pass(&s.scan));
        EXPECT_EQ(strings(s.ts->genres), std::vector<std::string>{"不明"});
    }
}

TEST(MpegArib, TitleFallsBackToTheServiceName) {
    // A short event descriptor body: language, name length 4 with shift code and "Eng", then a
    // text length of 0.
    const std::string event = "jpn" + bytes({4}) +
                              "\x0e"
                              "Eng" +
                              bytes({0});
    // Swapping just the language code makes the handler pass the event by, so the service name
    // becomes the title and no description is recorded.
    sit_scan en(1, "", kService + d(0x4D, "eng" + event.substr(3)));
    ASSERT_TRUE(pmedia_mpeg_sit_pass(&en.scan));
    EXPECT_STREQ(en.ts->title, "ABC");
    EXPECT_FALSE(en.bit(PMEDIA_MPEG_BIT_DESCRIPTION));
    sit_scan jp(1, "", kService + d(0x4D, event));
    ASSERT_TRUE(pmedia_mpeg_sit_pass(&jp.scan));
    EXPECT_STREQ(jp.ts->title, "Eng");
    // An empty text still counts as a description: the bit is set and the string is "".
    EXPECT_TRUE(jp.bit(PMEDIA_MPEG_BIT_DESCRIPTION));
    EXPECT_STREQ(jp.ts->description, "");
}

// Maps network ids to the object type text. The bit column says whether an id is recognised, which
// is separate from having a text: 0x7785 sets the bit with an empty text, while 0x7790 and 5 are
// not recognised.
TEST(MpegArib, NetworkKinds) {
    const struct {
        uint16_t id;
        bool bit;
        const char *text;
    } cases[] = {
        {1, true, "SPTV_CS"},
        {3, true, "SPTV_CS"},
        {10, true, "SPTV_CS"},
        {0xFFFD, true, "CATV_JC"},
        {0xFFFE, true, "CATV_CA"},
        {4, true, "ARIB_BS"},
        {6, true, "ARIB_CS"},
        {7, true, "ARIB_CS"},
        {0x7880, true, "ARIB_TB"},
        {0x7FE8, true, "ARIB_TB"},
        {0x7785, true, ""},
        {0x7790, false, ""},
        {5, false, ""},
    };
    for (const auto &c : cases) {
        // The body is the country code, two zero bytes and the id with its high byte first. As
        // those two bytes never change, the results below depend on the id alone.
        const std::string nid = d(0xC2, "jpn" + bytes({0, 0, c.id >> 8, c.id & 0xFF}));
        sit_scan s(1, nid, "");
        ASSERT_TRUE(pmedia_mpeg_network_identification_pass(&s.scan));
        EXPECT_EQ(s.bit(PMEDIA_MPEG_BIT_OBJECT_TYPE), c.bit) << c.id;
        EXPECT_STREQ(s.ts->object_type, c.text) << c.id;
        EXPECT_EQ(s.ts->broadcast_kind, c.bit ? 1u : 0u) << c.id;
        // The kind is recorded for an unknown id too, as 0, so this bit means that the question
        // was settled and not that a network was recognised.
        EXPECT_TRUE(s.bit(PMEDIA_MPEG_BIT_BROADCAST_KIND));
    }
    // Without a SIT the pass waits; with another network PID the kind is 0 at once.
    sit_scan s(1, "", "");
    // Waiting is reported as success with the bit left clear, so a caller has to look at the bit
    // and not the return value. The same scan is then used again for the second case, which relies
    // on that clear bit.
    s.scan.sit.known = 0;
    EXPECT_TRUE(pmedia_mpeg_network_identification_pass(&s.scan));
    EXPECT_FALSE(s.bit(PMEDIA_MPEG_BIT_BROADCAST_KIND));
    s.scan.pat.network_pid = 0x10;
    EXPECT_TRUE(pmedia_mpeg_network_identification_pass(&s.scan));
    EXPECT_TRUE(s.bit(PMEDIA_MPEG_BIT_BROADCAST_KIND));
    EXPECT_EQ(s.ts->broadcast_kind, 0u);
}

TEST(MpegArib, ChannelNumbers) {
    // The remote control key descriptor: key 5, then a zero byte.
    const std::string key5 = d(0xCD, bytes({5, 0}));
    sit_scan a(0x5C39, key5, "");
    ASSERT_TRUE(pmedia_mpeg_sit_pass(&a.scan));
    // The low three bits of 0x5C39 are 1, so key 5 gives 5 * 10 + 1 + 1 = 52, and the last step
    // times ten makes 520.
    EXPECT_EQ(a.ts->channel_number, 520u);
    // Without a key descriptor, service 101 becomes 101 * 10 = 1010, and service 1024 further down
    // gets no number at all, shown by its clear bit.
    sit_scan b(101, "", "");
    ASSERT_TRUE(pmedia_mpeg_sit_pass(&b.scan));
    EXPECT_EQ(b.ts->channel_number, 1010u);
    sit_scan c(1024, "", "");
    ASSERT_TRUE(pmedia_mpeg_sit_pass(&c.scan));
    EXPECT_FALSE(c.bit(PMEDIA_MPEG_BIT_CHANNEL_NUMBER));
    // Another service id in the SIT: only the parental rating and the programme.
    sit_scan other(7, key5, kService);
    // Services 7 and 8 now disagree. The pass still succeeds, but the service name in the loop is
    // not taken over, as it would describe another service.
    other.scan.sit.service_id = 8;
    ASSERT_TRUE(pmedia_mpeg_sit_pass(&other.scan));
    EXPECT_TRUE(other.bit(PMEDIA_MPEG_BIT_PROGRAM));
    EXPECT_FALSE(other.bit(PMEDIA_MPEG_BIT_CHANNEL_NAME));
    // No SIT: the pass fails.
    sit_scan none(7, "", "");
    none.scan.sit.known = 0;
    EXPECT_FALSE(pmedia_mpeg_sit_pass(&none.scan));
}

TEST(MpegArib, EventTimes) {
    // MJD 61405 (0xEFDD) is 2026-12-31.
    const std::string start = bytes({0xEF, 0xDD, 0x23, 0x30, 0x00});
    // The body is one zero byte, 5 bytes of start time (a two-byte day number and BCD hours,
    // minutes and seconds), 3 BCD bytes of duration, and 4 zero bytes that switch off the offset
    // and the JST time.
    auto event = [](const std::string &start_bytes, const std::string &duration) {
        return d(0xC3, bytes({0}) + start_bytes + duration + bytes({0, 0, 0, 0}));
    };
    {
        // 23:30:00 plus 02:45:30 is 26:15:30, so the end is 02:15:30 on the next day, which also
        // carries into a new month and year.
        sit_scan s(1, "", event(start, bytes({0x02, 0x45, 0x30})));
        ASSERT_TRUE(pmedia_mpeg_sit_pass(&s.scan));
        EXPECT_EQ(s.ts->event_end.year, 2027);
        EXPECT_EQ(s.ts->event_end.month, 1);
        EXPECT_EQ(s.ts->event_end.day, 1);
        EXPECT_EQ(s.ts->event_end.hour, 2);
        EXPECT_EQ(s.ts->event_end.minute, 15);
        EXPECT_EQ(s.ts->event_end.second, 30);
    }
    {
        // A bad minute digit ends the start time early; a bad duration digit leaves no end.
        sit_scan s(1, "", event(bytes({0xEF, 0xDD, 0x23, 0x3A, 0x10}), bytes({0x01, 0x0A, 0})));
        ASSERT_TRUE(pmedia_mpeg_sit_pass(&s.scan));
        EXPECT_TRUE(s.bit(PMEDIA_MPEG_BIT_EVENT_START));
        EXPECT_EQ(s.ts->event_start.hour, 23);
        EXPECT_EQ(s.ts->event_start.minute, 0);
        // The seconds byte 0x10 is valid by itself, but reading stopped at the minute 0x3A, so
        // both stay 0 while the hour 23 is kept.
        EXPECT_EQ(s.ts->event_start.second, 0);
        EXPECT_FALSE(s.bit(PMEDIA_MPEG_BIT_EVENT_END));
    }
    {
        // Unknown start and duration (all 0xFF), then a JST time with a bad digit.
        const std::string jst =
            d(0xC3, bytes({0}) + std::string(8, '\xff') +
                        bytes({0x09, 0x00, 0x00, 0x05, 0xEF, 0xDD, 0x12, 0x6A, 0x00}));
        // The time descriptor stands in both loops, each with an unknown start and duration. Only
        // the one in the transmission loop has an offset of 09:00:00 and the flags byte 0x05,
        // which turns on the offset and the JST time.
        sit_scan s(1, jst, event(std::string(5, '\xff'), std::string(3, '\xff')));
        ASSERT_TRUE(pmedia_mpeg_sit_pass(&s.scan));
        EXPECT_FALSE(s.bit(PMEDIA_MPEG_BIT_EVENT_START));
        EXPECT_FALSE(s.bit(PMEDIA_MPEG_BIT_EVENT_END));
        // Stricter than the event start: the minute 0x6A drops the whole JST time instead of
        // keeping the hour. The offset beside it is recorded all the same.
        EXPECT_FALSE(s.bit(PMEDIA_MPEG_BIT_JST_TIME));
        ASSERT_TRUE(s.bit(PMEDIA_MPEG_BIT_TIME_OFFSET));
        EXPECT_EQ(s.ts->time_offset.hours, 9u);
        EXPECT_EQ(s.ts->time_offset.time_offset_flag, 1u);
    }
    uint32_t y = 0, m = 0, day = 0;
    // The results are a full year and a month and day counted from 1, with no further correction
    // needed by a caller.
    pmedia_mpeg_mjd_to_date(45218, &y, &m, &day);  // the classic worked example
    EXPECT_EQ(y, 1982u);
    EXPECT_EQ(m, 9u);
    EXPECT_EQ(day, 6u);
}

// Builds an extended event descriptor: a number byte, the language, the items with their length,
// and an empty closing text. These fields take 6 bytes, so the items may have at most 249 before
// the body outgrows its length byte. The number byte is 0 even for continued items, so joining
// them goes by their order.
std::string extended(const std::string &lang, const std::string &items) {
    return d(0x4E, bytes({0}) + lang + static_cast<char>(items.size()) + items + bytes({0}));
}

// Both lengths count raw bytes, shift codes included. An empty description marks the item as a
// continuation of the one before it.
std::string item(const std::string &description, const std::string &text) {
    return static_cast<char>(description.size()) + description + static_cast<char>(text.size()) +
           text;
}

TEST(MpegArib, LongDescription) {
    {
        // An item split over two descriptors continues in the second's empty description.
        sit_scan s(1, "",
                   extended("jpn", item("\x0e"
                                        "Cast",
                                        "\x0e"
                                        "Taro ")) +
                       extended("eng", item("\x0e"
                                            "Skip",
                                            "\x0e"
                                            "x")) +
                       extended("jpn", item("",
                                            "\x0e"
                                            "Hanako") +
                                           item("\x0e"
                                                "Music",
                                                "\x46\x7c")));
        ASSERT_TRUE(pmedia_mpeg_sit_pass(&s.scan));
        // The English descriptor in between is skipped without ending the open item, so "Taro "
        // and "Hanako" still join. The text of "Music" has no shift code and decodes as a kanji,
        // so the shift in its description does not carry over.
        EXPECT_EQ(strings(s.ts->long_description),
                  (std::vector<std::string>{"Cast" + std::string(19, ' ') + "Taro Hanako",
                                            "Music" + std::string(18, ' ') + "日"}));
    }
    {
        // Item texts growing past 400 bytes fail the whole long description.
        std::string loop = extended("jpn", item("\x0e"
                                                "A",
                                                std::string(200, 'a')));
        // Each round adds 200 bytes to the same item: the first reaches 400, the second 600, which
        // is over the limit.
        for (int i = 0; i < 2; ++i) loop += extended("jpn", item("", std::string(200, 'a')));
        sit_scan s(1, "", loop);
        ASSERT_TRUE(pmedia_mpeg_sit_pass(&s.scan));
        // The failure stays local: the pass itself succeeds, and no part of the text collected so
        // far is kept.
        EXPECT_FALSE(s.bit(PMEDIA_MPEG_BIT_LONG_DESCRIPTION));
        EXPECT_TRUE(strings(s.ts->long_description).empty());
    }
    {
        // A description over 16 bytes breaks the limits.
        sit_scan s(1, "", extended("jpn", item(std::string(17, 'd'), "t")));
        // Here too only the long description is given up, and the pass still reports success.
        ASSERT_TRUE(pmedia_mpeg_sit_pass(&s.scan));
        EXPECT_FALSE(s.bit(PMEDIA_MPEG_BIT_LONG_DESCRIPTION));
    }
}

TEST(MpegArib, TextsStayWithinCapacity) {
    // 80 kanji are 240 bytes of UTF-8: the title keeps 64 whole characters (192 bytes).
    std::string kanji;
    // Each kanji is two bytes here, so 80 of them are 160 bytes and fit the one-byte name length.
    // They grow to 240 only when decoded to three UTF-8 bytes each.
    for (int i = 0; i < 80; ++i) kanji += "\x46\x7c";
    sit_scan s(
        1, "",
        d(0x4D, "jpn" + std::string(1, static_cast<char>(kanji.size())) + kanji + bytes({0})));
    ASSERT_TRUE(pmedia_mpeg_sit_pass(&s.scan));
    std::string expect;
    for (int i = 0; i < 64; ++i) expect += "日";
    EXPECT_EQ(s.ts->title, expect);
    size_t chars = 0;
    // Cutting inside a three-byte character would leave broken UTF-8, which this length check is
    // there to catch. The number of characters itself is not compared.
    EXPECT_TRUE(pu_utf8_get_length(s.ts->title, strlen(s.ts->title), &chars));
}

TEST(MpegArib, DescriptorWalkAndSmallHandlers) {
    pmedia_mpeg_ts_info *ts = pmedia_mpeg_ts_info_create();
    // The walk hands a descriptor to the handler whose row has its tag. One row is enough to see a
    // handler run and to test the bounds.
    const pmedia_mpeg_descriptor_row rows[] = {{0x55, pmedia_mpeg_descriptor_parental_rating}};
    const std::string good = d(0x55,
                               "eng\x03"
                               "jpn\x0c");
    EXPECT_TRUE(pmedia_mpeg_walk_descriptors(reinterpret_cast<const uint8_t *>(good.data()),
                                             static_cast<uint32_t>(good.size()), rows, 1, ts));
    // The loop lists an English rating of 3 and then a Japanese one of 0x0C, and the Japanese one
    // is taken.
    EXPECT_STREQ(ts->parental_rating, "0x0C");
    const std::string trailing = good + "\x55";
    // A lone tag byte with no length after it fails the walk, even though the descriptor before it
    // was complete.
    EXPECT_FALSE(pmedia_mpeg_walk_descriptors(reinterpret_cast<const uint8_t *>(trailing.data()),
                                              static_cast<uint32_t>(trailing.size()), rows, 1, ts));
    const std::string overrun = "\x55\x09jpn";
    // The length byte says 9 but only 3 bytes follow, so the walk must refuse instead of reading
    // past the end.
    EXPECT_FALSE(pmedia_mpeg_walk_descriptors(reinterpret_cast<const uint8_t *>(overrun.data()),
                                              static_cast<uint32_t>(overrun.size()), rows, 1, ts));
    const std::string group = d(0xD9, bytes({0x20}));  // another group type: no multi-view
    // Called directly, a handler expects the whole descriptor, tag and length bytes included. The
    // record is shared by all steps of this test, so the check works only because no earlier step
    // sets this bit.
    pmedia_mpeg_descriptor_component_group(reinterpret_cast<const uint8_t *>(group.data()),
                                           static_cast<uint32_t>(group.size()), ts);
    EXPECT_FALSE(pmedia_mpeg_bit_is_set(ts->presence, PMEDIA_MPEG_BIT_MULTI_VIEW));
    const std::string data = d(0xC7, bytes({0x00, 0x0D, 0x40, 0}));  // not data broadcasting
    pmedia_mpeg_descriptor_data_content(reinterpret_cast<const uint8_t *>(data.data()),
                                        static_cast<uint32_t>(data.size()), ts);
    EXPECT_FALSE(pmedia_mpeg_bit_is_set(ts->presence, PMEDIA_MPEG_BIT_DATA_BROADCAST));
    pmedia_mpeg_ts_info_free(ts);
}

TEST(MpegPsi, CrcOfKnownSections) {
    // The PAT of an ffmpeg stream carries its own CRC: the whole section sums to 0.
    const std::string pat = bytes({0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0,
                                   0x00, 0x2A, 0xB1, 0x04, 0xB2});
    // The section length 0x00D counts 13 bytes after the first three, which makes 16 with the CRC.
    // Running the CRC over its own stored value leaves 0, so a section can be checked without
    // cutting the CRC off. With the last byte missing, the next check sees a remainder.
    EXPECT_EQ(pmedia_mpeg_crc32(reinterpret_cast<const uint8_t *>(pat.data()), 16), 0u);
    EXPECT_NE(pmedia_mpeg_crc32(reinterpret_cast<const uint8_t *>(pat.data()), 15), 0u);
}

}  // namespace
