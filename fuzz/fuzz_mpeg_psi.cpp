// Fuzzes the PSI section parsers and the ARIB descriptor passes of the MPEG parser. The first
// byte chooses the mode: sections built from records of the input with their CRC fixed (so
// the table parsers and the descriptors inside them are reached) and then the network
// identification, parental rating and SIT passes, or the input cut into packets (187 bytes after
// each sync byte) for the demultiplexer's section and PES assembly. Checked: every text set is
// valid UTF-8, NUL-terminated within its field, every list item valid UTF-8, and the stream lists
// and section buffers within their caps.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "media/mpeg/pmedia_mpeg_ts_private.h"
#include "util/pu_str.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

void check_text(const char *text, size_t capacity) {
    const size_t n = strnlen(text, capacity);
    check(n < capacity);
    size_t chars = 0;
    check(pu_utf8_get_length(text, n, &chars));
}

void check_list(const pu_str_array &a) {
    for (uint32_t i = 0; i < pu_array_count(&a.list); ++i) {
        const char *s = pu_str_array_get_pos(&a, i);
        check(s != nullptr);
        size_t chars = 0;
        check(pu_utf8_get_length(s, strlen(s), &chars));
    }
}

int count_es(pmedia_mpeg_scan *, pmedia_mpeg_es *, const uint8_t *, uint32_t length,
             uint32_t *consumed) {
    *consumed = length / 2;  // keep some bytes so the buffer cap is exercised
    return PMEDIA_MPEG_STATUS_DONE;
}

pu_bool never(pmedia_mpeg_scan *, const pmedia_mpeg_es *) {
    return false;
}

const pmedia_mpeg_es_parser kEs[] = {
    {0x01, count_es, never},  {0x02, count_es, never}, {0x10, count_es, never},
    {0x1B, count_es, never},  {0x24, count_es, never}, {0x03, count_es, never},
    {0x04, count_es, never},  {0x0F, count_es, never}, {0x11, count_es, never},
    {0x100, count_es, never}, {0, nullptr, nullptr},
};

std::string section(uint8_t table_id, const uint8_t *ext, uint8_t version, const uint8_t *body,
                    uint32_t length) {
    const uint32_t section_length = 5 + length + 4;
    std::string s;
    s += static_cast<char>(table_id);
    s += static_cast<char>(0xB0 | (section_length >> 8));
    s += static_cast<char>(section_length & 0xFF);
    s += static_cast<char>(ext[0]);
    s += static_cast<char>(ext[1]);
    s += static_cast<char>(0xC1 | ((version & 0x1F) << 1));
    s += std::string(2, '\0');
    s.append(reinterpret_cast<const char *>(body), length);
    const uint32_t crc = pmedia_mpeg_crc32(reinterpret_cast<const uint8_t *>(s.data()),
                                           static_cast<uint32_t>(s.size()));
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(crc >> shift);
    return s;
}

void check_scan(const pmedia_mpeg_scan &scan) {
    check(pu_array_count(&scan.audio) <= PMEDIA_MPEG_MAX_AUDIO_STREAMS);
    check(scan.version_changes <= PMEDIA_MPEG_MAX_TABLE_VERSIONS);
    for (uint32_t i = 0; i < pu_array_count(&scan.buffers); ++i) {
        const auto *a =
            static_cast<const pmedia_mpeg_assembly *>(pu_array_get_pos(&scan.buffers, i));
        check(pu_array_bytes(&a->bytes) <= PMEDIA_MPEG_ES_BUFFER_MAX + 184);
    }
}

void check_info(const pmedia_mpeg_ts_info *ts) {
    check_text(ts->object_type, sizeof ts->object_type);
    check_text(ts->title, sizeof ts->title);
    check_text(ts->channel_name, sizeof ts->channel_name);
    check_text(ts->description, sizeof ts->description);
    check_text(ts->parental_rating, sizeof ts->parental_rating);
    check_list(ts->genres);
    check_list(ts->long_description);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    pmedia_mpeg_ts_info *ts = pmedia_mpeg_ts_info_create();
    check(ts != nullptr);
    ts->packet_size = 188;
    pmedia_mpeg_scan scan;
    pmedia_mpeg_scan_init(&scan, ts);
    scan.video_parsers = kEs;
    scan.audio_parsers = kEs;
    const bool packets = data[0] & 1;
    const uint8_t *p = data + 1;
    size_t left = size - 1;
    if (packets) {
        uint8_t packet[188];
        while (left > 0) {
            // 187 input bytes follow the sync byte.
            const size_t n = left < 187 ? left : 187;
            memset(packet, 0xFF, sizeof packet);
            packet[0] = 0x47;
            memcpy(packet + 1, p, n);
            p += n;
            left -= n;
            const int status = pmedia_mpeg_demux_packet(&scan, packet);
            check(status >= PMEDIA_MPEG_STATUS_ABORT && status <= PMEDIA_MPEG_STATUS_LIMIT);
            check_scan(scan);
            if (status == PMEDIA_MPEG_STATUS_ABORT || status == PMEDIA_MPEG_STATUS_STOP ||
                status == PMEDIA_MPEG_STATUS_LIMIT)
                break;
        }
    } else {
        // Records: selector, two extension bytes, version, 16-bit length, body.
        static const uint8_t table_ids[] = {0x00, 0x02, 0x7F, 0xFF};
        while (left >= 6) {
            const uint8_t selector = p[0];
            const uint32_t length = ((uint32_t{p[4]} << 8) | p[5]) % 4084;
            p += 6;
            left -= 6;
            const uint32_t body = static_cast<uint32_t>(length < left ? length : left);
            const uint8_t table_id = selector < 0xF0 ? table_ids[selector % 4] : selector;
            const std::string s = section(table_id, p - 5, p[-3], p, body);
            p += body;
            left -= body;
            scan.pid = table_id == 0x02 ? scan.pat.pmt_pid : table_id == 0x7F ? 0x1F : 0;
            uint32_t consumed = 0;
            const int status =
                pmedia_mpeg_parse_section(&scan, reinterpret_cast<const uint8_t *>(s.data()),
                                          static_cast<uint32_t>(s.size()), &consumed);
            check(consumed <= s.size());
            check_scan(scan);
            if (status == PMEDIA_MPEG_STATUS_ABORT || status == PMEDIA_MPEG_STATUS_STOP ||
                status == PMEDIA_MPEG_STATUS_LIMIT)
                break;
        }
    }
    if (scan.pmt.known) {
        pmedia_mpeg_read_avc_timing(&scan, static_cast<const uint8_t *>(scan.pmt.program_info.data),
                                    pu_array_bytes(&scan.pmt.program_info));
    }
    pmedia_mpeg_network_identification_pass(&scan);
    pmedia_mpeg_parental_rating_pass(&scan);
    pmedia_mpeg_sit_pass(&scan);
    check_info(ts);
    pmedia_mpeg_scan_free(&scan);
    pmedia_mpeg_ts_info_free(ts);
    return 0;
}
