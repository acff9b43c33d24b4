// Fuzzes the readers of DLNA texts that arrive from clients and peers: protocolInfo values
// (GetProtocolInfo answers, res attributes of CreateObject), the DLNA parameters of their
// fourth field with the bit texts of DLNA.ORG_FLAGS and dlna:dlnaManaged, the transfer-mode
// header and the time-seek range header. The first byte chooses the reader; the rest is the
// text. Properties: a parsed protocolInfo has four fields
// that, escaped and joined again, parse back to themselves; parsed parameters come in pairs
// with names and rebuild to the same list; a time-seek range written again from its values
// reads back to them; a bit set in a DLNA.ORG_FLAGS or dlna:dlnaManaged text reads back as
// set, and only that bit changes; the transfer mode and the answer's time-seek forms (with a
// duration) read back as written, and lookups by the DLNA names find the first parameter.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "av/pav_dlna.h"
#include "util/http/pu_http_header.h"
#include "util/pu_str_array.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

std::string escaped(const char *field) {
    std::string out;
    for (const char *s = field; *s; ++s) {
        if (*s == ':' || *s == '\\') out += '\\';
        out += *s;
    }
    return out;
}

void fuzz_params(const char *text) {
    pav_dlna_params params, again;
    pav_dlna_params_init(&params);
    pav_dlna_params_init(&again);
    if (pav_dlna_params_parse(&params, text)) {
        const uint32_t count = pu_array_count(&params.list);
        check(count % 2 == 0);
        std::string rebuilt;
        bool plain = true;
        for (uint32_t i = 0; i < count; i += 2) {
            const char *name = pu_str_array_get_pos(&params, i);
            const char *value = pu_str_array_get_pos(&params, i + 1);
            check(name != nullptr && value != nullptr);
            plain = plain && strpbrk(name, ";=") == nullptr && strchr(value, ';') == nullptr;
            rebuilt += std::string(i ? ";" : "") + name + "=" + value;
        }
        if (count == 0) rebuilt = "*";
        if (plain) {
            check(pav_dlna_params_parse(&again, rebuilt.c_str()));
            check(pu_str_array_diff(&params, &again) == 0);
        }
        // A lookup by one of the DLNA names finds the first parameter of that name.
        pu_param *list = pav_dlna_params_get_param(&params);
        for (const char *name : {pav_dlna_org_pn(), pav_dlna_org_op(), pav_dlna_org_ps(),
                                 pav_dlna_org_ci(), pav_dlna_org_flags(), pav_dlna_org_maxsp()}) {
            const char *first = nullptr;
            for (uint32_t i = 0; i < count && first == nullptr; i += 2) {
                if (strcmp(pu_str_array_get_pos(&params, i), name) == 0) {
                    first = pu_str_array_get_pos(&params, i + 1);
                }
            }
            const char *found = pu_param_get_value_by_name(list, name);
            check((first == nullptr) == (found == nullptr));
            if (first != nullptr) check(strcmp(first, found) == 0);
        }
        // A list emptied for reuse reads the text as a new one does.
        pav_dlna_params_reset(&again);
        check(pav_dlna_params_parse(&again, text) && pu_str_array_diff(&params, &again) == 0);
    } else {
        check(pu_array_count(&params.list) == 0);
    }
    pav_dlna_params_free(&again);
    pav_dlna_params_free(&params);
}

void fuzz_protocol_info(const char *text) {
    pav_protocol_info info, again;
    check(pav_protocol_info_init(&info) && pav_protocol_info_init(&again));
    if (pav_protocol_info_parse(&info, text)) {
        const char *fields[] = {pav_protocol_info_get_protocol(&info),
                                pav_protocol_info_get_network(&info),
                                pav_protocol_info_get_content_format(&info),
                                pav_protocol_info_get_additional_info(&info)};
        std::string joined;
        for (size_t i = 0; i < 4; ++i) {
            check(fields[i] != nullptr);
            joined += (i ? ":" : "") + escaped(fields[i]);
        }
        check(pav_protocol_info_parse(&again, joined.c_str()));
        check(pu_str_array_diff(&info, &again) == 0);
        pav_protocol_info_reset(&again);
        check(pav_protocol_info_parse(&again, text) && pu_str_array_diff(&info, &again) == 0);
        fuzz_params(fields[3]);
    }
    pav_protocol_info_free(&again);
    pav_protocol_info_free(&info);
}

void fuzz_time_seek(const char *text) {
    uint32_t start = 0, end = 0;
    pu_bool has_end = false;
    int32_t mode = -1;
    pav_transfer_mode_scan(text, &mode);
    check(mode >= PAV_TRANSFER_MODE_NONE && mode <= PAV_TRANSFER_MODE_BACKGROUND);
    // The mode written as the header reads back as itself; none writes nothing.
    pu_str_array headers;
    pu_str_array_init(&headers);
    check(pav_http_header_set_transfer_mode(&headers, mode));
    const char *written = pu_http_header_get_value2(&headers, pav_http_header_transfer_mode());
    check((written == nullptr) == (mode == PAV_TRANSFER_MODE_NONE));
    if (written != nullptr) {
        int32_t again = -1;
        pav_transfer_mode_scan(written, &again);
        check(again == mode);
    }
    pu_str_array_free(&headers);
    if (!pav_http_header_time_seek_range_scan(text, &start, &end, &has_end)) return;
    check(has_end || end == 0);
    pu_uchar_array line;
    pu_uchar_array_init(&line);
    check(pav_http_header_time_seek_range_start(&line) &&
          pav_http_header_time_seek_range_cat_start(&line, start) &&
          (!has_end || pav_http_header_time_seek_range_cat_end(&line, end)) &&
          pu_uchar_array_cat0(&line));
    const char *value = strchr(pu_uchar_array_str(&line), ' ');
    check(value != nullptr);
    uint32_t start2 = 0, end2 = 0;
    pu_bool has_end2 = false;
    check(pav_http_header_time_seek_range_scan(value + 1, &start2, &end2, &has_end2));
    check(start2 == start && end2 == end && has_end2 == has_end);
    check(strncmp(pu_uchar_array_str(&line), pav_http_header_time_seek_range(),
                  value - pu_uchar_array_str(&line) - 1) == 0);
    // The answer's forms with the duration, known or not, read back to the same range.
    for (bool known : {true, false}) {
        check(pav_http_header_time_seek_range_start(&line) &&
              pav_http_header_time_seek_range_cat_start(&line, start) &&
              (!has_end || pav_http_header_time_seek_range_cat_end(&line, end)) &&
              (known ? pav_http_header_time_seek_range_cat_duration(&line, has_end ? end : start)
                     : pav_http_header_time_seek_range_cat_any_duration(&line)) &&
              pu_uchar_array_cat0(&line));
        value = strchr(pu_uchar_array_str(&line), ' ');
        check(value != nullptr &&
              pav_http_header_time_seek_range_scan(value + 1, &start2, &end2, &has_end2));
        check(start2 == start && end2 == end && has_end2 == has_end);
    }
    // A play speed from the same numbers: the header's name, then "speed=" and the number.
    const int32_t speed = static_cast<int32_t>(start % 2001) - 1000;
    check(pav_http_header_play_speed_start(&line) &&
          (has_end ? pav_http_header_play_speed_cat_fraction(&line, speed, end)
                   : pav_http_header_play_speed_cat_int(&line, speed)) &&
          pu_uchar_array_cat0(&line));
    const std::string expected = std::string(pav_http_header_play_speed()) +
                                 ": speed=" + std::to_string(speed) +
                                 (has_end ? "/" + std::to_string(end) : "");
    check(expected == pu_uchar_array_str(&line));
    pu_array_free(&line);
}

// Bits set from the input in initialised texts: exactly those read back as set.
void fuzz_bits_from_zero(const std::string &text) {
    char flags[PAV_DLNA_FLAGS_SIZE];
    char managed[PAV_DLNA_MANAGED_SIZE];
    pav_dlna_flags_init(flags);
    pav_dlna_managed_init(managed);
    uint32_t wanted = 0;
    for (char c : text) {
        const int32_t bit = static_cast<uint8_t>(c) % 32;
        wanted |= 1u << bit;
        check(pav_dlna_flags_set(flags, bit) && pav_dlna_managed_set(managed, bit, true));
    }
    for (int32_t bit = 0; bit < 32; ++bit) {
        pu_bool set = false;
        check(pav_dlna_managed_is_set(managed, bit, &set));
        check(set == ((wanted >> bit & 1) != 0));
        check(pav_dlna_flags_is_set(flags, bit) == set);
    }
}

void fuzz_bits(const std::string &text) {
    fuzz_bits_from_zero(text);
    for (int32_t bit : {0, 1, 20, 31, 32, 255, 256 + 24, -1}) {
        const bool in_value = bit >= 0 && bit % 256 < 32;
        std::string flags = text;
        pav_dlna_flags_is_set(text.c_str(), bit);
        if (pav_dlna_flags_set(flags.data(), bit)) {
            check(bit != -1);
            check(pav_dlna_flags_is_set(flags.c_str(), bit) == in_value);
            for (int32_t other = 0; other < 32; ++other) {
                if (other != bit % 256)
                    check(pav_dlna_flags_is_set(flags.c_str(), other) ==
                          pav_dlna_flags_is_set(text.c_str(), other));
            }
        } else {
            check(flags == text);
        }
        std::string managed = text;
        pu_bool was = false, now = false;
        if (!pav_dlna_managed_is_set(text.c_str(), bit, &was)) continue;
        for (pu_bool on : {true, false}) {
            check(pav_dlna_managed_set(managed.data(), bit, on));
            check(pav_dlna_managed_is_set(managed.c_str(), bit, &now));
            check(now == (on && in_value));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            fuzz_protocol_info(text.c_str());
            break;
        case 1:
            fuzz_params(text.c_str());
            break;
        case 2:
            fuzz_time_seek(text.c_str());
            break;
        default:
            fuzz_bits(text);
            break;
    }
    return 0;
}
