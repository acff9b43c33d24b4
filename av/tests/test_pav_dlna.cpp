// protocolInfo and fourth-field parsing, the flag texts, transfer modes and the time-seek and
// play-speed header texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "av/pav_dlna.h"
#include "util/pu_array.h"

namespace {

// Copies exactly the used bytes, so the comparison does not rely on a terminating NUL in the
// array.
std::string text_of(const pu_uchar_array &a) {
    return std::string(static_cast<const char *>(a.data), a.used);
}

struct ProtocolCase {
    const char *text;
    bool ok;
    // Expected values in the order protocol, network, content format, additional info. Left empty
    // for a text that must be refused.
    std::vector<std::string> fields;
};

TEST(PavProtocolInfo, ParsesFourFieldsWithEscapes) {
    // A backslash makes the next character literal: the text a\:b:c\\d:e\f:g gives a:b, c\d, ef
    // and g. A backslash at the very end is dropped. Empty fields are accepted, but three or five
    // fields are not.
    const ProtocolCase cases[] = {
        {"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01",
         true,
         {"http-get", "*", "audio/mpeg", "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01"}},
        {"http-get:*:audio/mpeg:*", true, {"http-get", "*", "audio/mpeg", "*"}},
        {":::", true, {"", "", "", ""}},
        {"a\\:b:c\\\\d:e\\f:g", true, {"a:b", "c\\d", "ef", "g"}},
        {"http-get:*:audio/mpeg:x\\", true, {"http-get", "*", "audio/mpeg", "x"}},
        {"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3:extra", false, {}},
        {"http-get:*:audio/mpeg", false, {}},
        {"", false, {}},
    };
    pav_protocol_info info;
    ASSERT_TRUE(pav_protocol_info_init(&info));
    // One info serves all the cases, so a refused text must also clear the fields left by the
    // accepted one before it.
    for (const ProtocolCase &c : cases) {
        EXPECT_EQ(pav_protocol_info_parse(&info, c.text), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(pu_array_count(&info.list), 0u) << c.text;
            EXPECT_EQ(pav_protocol_info_get_protocol(&info), nullptr) << c.text;
            // The rows for refused texts have no fields, so the indexing below would run past the
            // end of the vector.
            continue;
        }
        // EXPECT_STREQ tells a null pointer from an empty string, so the ":::" row demands four
        // empty strings rather than four missing ones.
        EXPECT_STREQ(pav_protocol_info_get_protocol(&info), c.fields[0].c_str()) << c.text;
        EXPECT_STREQ(pav_protocol_info_get_network(&info), c.fields[1].c_str()) << c.text;
        EXPECT_STREQ(pav_protocol_info_get_content_format(&info), c.fields[2].c_str()) << c.text;
        EXPECT_STREQ(pav_protocol_info_get_additional_info(&info), c.fields[3].c_str()) << c.text;
    }
    pav_protocol_info_free(&info);
}

struct ParamsCase {
    const char *text;
    bool ok;
    std::vector<std::string> pairs;  // names and values alternating
};

TEST(PavDlnaParams, ParsesTheFourthField) {
    // The OP value must have two digits and the CI value one, and a flags value shorter than the
    // full length is refused. A repeated name is kept twice, in order. "*" is a valid field
    // without parameters, while an empty text is an error.
    const ParamsCase cases[] = {
        {"DLNA.ORG_PN=MP3;DLNA.ORG_OP=01", true, {"DLNA.ORG_PN", "MP3", "DLNA.ORG_OP", "01"}},
        {"*", true, {}},
        {"DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01700000000000000000000000000000",
         true,
         {"DLNA.ORG_CI", "1", "DLNA.ORG_FLAGS", "01700000000000000000000000000000"}},
        {"A=1;A=2", true, {"A", "1", "A", "2"}},
        {"X=", true, {"X", ""}},
        {"DLNA.ORG_PS=-2,-1/2,1/2,2", true, {"DLNA.ORG_PS", "-2,-1/2,1/2,2"}},
        {"DLNA.ORG_OP=1", false, {}},
        {"DLNA.ORG_OP=011", false, {}},
        {"DLNA.ORG_CI=10", false, {}},
        {"DLNA.ORG_FLAGS=0170000000000000000000000000000", false, {}},
        {"DLNA.ORG_PN=MP3;", false, {}},
        {"DLNA.ORG_PN", false, {}},
        {"DLNA.ORG_PN=MP3;DLNA.ORG_OP", false, {}},
        {"", false, {}},
    };
    pav_dlna_params params;
    pav_dlna_params_init(&params);
    for (const ParamsCase &c : cases) {
        EXPECT_EQ(pav_dlna_params_parse(&params, c.text), c.ok) << c.text;
        pu_param *p = pav_dlna_params_get_param(&params);
        // This also runs for refused texts, whose pairs are empty: after
        // "DLNA.ORG_PN=MP3;DLNA.ORG_OP" the good first pair must be gone too. The assertion is
        // fatal because the loop below trusts the count; "A=1;A=2" gives 2 * 2 = 4 strings.
        ASSERT_EQ(pu_param_length(p) * 2, c.pairs.size()) << c.text;
        for (size_t i = 0; i < c.pairs.size() / 2; ++i) {
            EXPECT_STREQ(pu_param_get_name(p, static_cast<int32_t>(i)), c.pairs[2 * i].c_str());
            EXPECT_STREQ(pu_param_get_value(p, static_cast<int32_t>(i)),
                         c.pairs[2 * i + 1].c_str());
        }
    }
    // Parsed again because the last row, the empty text, left params without entries. Of two equal
    // names the lookup returns the first value.
    ASSERT_TRUE(pav_dlna_params_parse(&params, "A=1;A=2"));
    EXPECT_STREQ(pu_param_get_value_by_name(pav_dlna_params_get_param(&params), "A"), "1");
    pav_dlna_params_reset(&params);
    EXPECT_EQ(pu_param_length(pav_dlna_params_get_param(&params)), 0u);
    pav_dlna_params_free(&params);
}

TEST(PavDlnaParams, TellsAnUnconvertedResourceFromAConvertedCopy) {
    // Only a well-formed field without DLNA.ORG_CI=1 counts as unconverted, plus the null, empty
    // and "*" forms. A field the parser refuses, such as one ending in a semicolon, counts as
    // converted. The empty text is the exception: the parser refuses it, yet here it gives true.
    const struct {
        const char *fourth;
        bool unconverted;
    } cases[] = {
        {nullptr, true},
        {"", true},
        {"*", true},
        {"DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01", true},
        {"DLNA.ORG_CI=0", true},
        {"DLNA.ORG_PN=JPEG_TN;DLNA.ORG_CI=1", false},
        {"DLNA.ORG_CI=10", false},
        {"DLNA.ORG_PN=MP3;", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(pav_dlna_is_unconverted(c.fourth), c.unconverted)
            << (c.fourth != nullptr ? c.fourth : "(null)");
    }
}

TEST(PavDlnaFlags, SetsAndTestsBits) {
    char flags[PAV_DLNA_FLAGS_SIZE];
    pav_dlna_flags_init(flags);
    EXPECT_STREQ(flags, "00000000000000000000000000000000");
    // Bits count from the right end of the first eight hex digits. Bit 20 lies 20 / 4 = 5 digits
    // from that end, at index 2, with value 1 there.
    ASSERT_TRUE(pav_dlna_flags_set(flags, 20));
    EXPECT_STREQ(flags, "00100000000000000000000000000000");
    // Setting a bit twice must change nothing; adding instead of or-ing would turn the digit into
    // 2.
    ASSERT_TRUE(pav_dlna_flags_set(flags, 20));
    EXPECT_STREQ(flags, "00100000000000000000000000000000");
    // The two ends of the range: bit 31 is value 8 in the first digit, bit 0 is value 1 in the
    // eighth.
    ASSERT_TRUE(pav_dlna_flags_set(flags, 31));
    ASSERT_TRUE(pav_dlna_flags_set(flags, 0));
    EXPECT_STREQ(flags, "80100001000000000000000000000000");
    EXPECT_TRUE(pav_dlna_flags_is_set(flags, 31));
    EXPECT_TRUE(pav_dlna_flags_is_set(flags, 20));
    EXPECT_FALSE(pav_dlna_flags_is_set(flags, 21));

    // Numbers past the 32 bits add nothing and test clear; the number is taken modulo 256.
    for (int32_t bit : {32, 33, 63, 64, 200, 255, -2}) {
        char f[PAV_DLNA_FLAGS_SIZE];
        pav_dlna_flags_init(f);
        EXPECT_TRUE(pav_dlna_flags_set(f, bit)) << bit;
        EXPECT_STREQ(f, "00000000000000000000000000000000") << bit;
        EXPECT_FALSE(pav_dlna_flags_is_set("ffffffff000000000000000000000000", bit)) << bit;
    }
    char wrapped[PAV_DLNA_FLAGS_SIZE];
    pav_dlna_flags_init(wrapped);
    // 260 modulo 256 is 4, the lowest bit of the seventh digit.
    ASSERT_TRUE(pav_dlna_flags_set(wrapped, 256 + 4));
    EXPECT_STREQ(wrapped, "00000010000000000000000000000000");
    // -1 is refused outright, although 255, its value modulo 256, is accepted in the loop above.
    EXPECT_FALSE(pav_dlna_flags_set(wrapped, -1));
    EXPECT_FALSE(pav_dlna_flags_is_set(wrapped, -1));

    // Upper-case digits are read and written back in lower case; the tail is untouched.
    char upper[] = "8D10000ZXYZ";
    EXPECT_TRUE(pav_dlna_flags_is_set("8D100000000000000000000000000000", 31));
    // The Z is the eighth digit, so it spoils the part that holds the bits. A refused call must
    // leave the text alone, down to the case of the D.
    EXPECT_FALSE(pav_dlna_flags_set(upper, 1));
    EXPECT_STREQ(upper, "8D10000ZXYZ");
    char mixed[] = "8D100000ZZ";
    // Here the first eight digits are good and the ZZ behind them is not checked. Bit 1 adds 2 to
    // the eighth digit.
    ASSERT_TRUE(pav_dlna_flags_set(mixed, 1));
    EXPECT_STREQ(mixed, "8d100002ZZ");
    char shortv[] = "0170";
    EXPECT_FALSE(pav_dlna_flags_set(shortv, 1));
    // Bit 24 lies 24 / 4 = 6 digits from the right of the eight, which is the g itself.
    EXPECT_FALSE(pav_dlna_flags_is_set("0g700000000000000000000000000000", 24));
}

TEST(PavDlnaManaged, SetsClearsAndTests) {
    char v[PAV_DLNA_MANAGED_SIZE];
    pav_dlna_managed_init(v);
    EXPECT_STREQ(v, "00000000");
    ASSERT_TRUE(pav_dlna_managed_set(v, 2, true));
    // With bit 2 (value 4 in the last digit) and bit 31 (value 8 in the first) the text becomes
    // 80000004.
    ASSERT_TRUE(pav_dlna_managed_set(v, 31, true));
    EXPECT_STREQ(v, "80000004");
    pu_bool on = false;
    ASSERT_TRUE(pav_dlna_managed_is_set(v, 2, &on));
    EXPECT_TRUE(on);
    ASSERT_TRUE(pav_dlna_managed_set(v, 2, false));
    // Bit 3 was never set; clearing must not toggle it, which would give 80000008.
    ASSERT_TRUE(pav_dlna_managed_set(v, 3, false));
    EXPECT_STREQ(v, "80000000");
    ASSERT_TRUE(pav_dlna_managed_is_set("0000000F", 3, &on));
    EXPECT_TRUE(on);
    // Bits past 31 are accepted without effect and read as clear. The variable on is still true
    // from the check above, so the false below shows that the call stores its result.
    ASSERT_TRUE(pav_dlna_managed_set(v, 40, true));
    EXPECT_STREQ(v, "80000000");
    ASSERT_TRUE(pav_dlna_managed_is_set("ffffffff", 40, &on));
    EXPECT_FALSE(on);
    EXPECT_FALSE(pav_dlna_managed_set(v, -1, true));
    // Unlike the flags, this value must be exactly eight hex digits, with no tail. A refused set
    // leaves the text as it was.
    for (const char *bad : {"0000000", "000000000", "0000000g", ""}) {
        char copy[16];
        snprintf(copy, sizeof copy, "%s", bad);
        EXPECT_FALSE(pav_dlna_managed_set(copy, 1, true)) << bad;
        EXPECT_STREQ(copy, bad);
        EXPECT_FALSE(pav_dlna_managed_is_set(bad, 1, &on)) << bad;
    }
}

TEST(PavDlnaHeaders, NamesAndTransferModes) {
    EXPECT_STREQ(pav_http_header_get_content_features(), "getcontentfeatures.dlna.org");
    EXPECT_STREQ(pav_http_header_content_features(), "contentfeatures.dlna.org");
    EXPECT_STREQ(pav_http_header_time_seek_range(), "timeseekrange.dlna.org");
    EXPECT_STREQ(pav_http_header_play_speed(), "playspeed.dlna.org");
    EXPECT_STREQ(pav_http_header_real_time_info(), "realtimeinfo.dlna.org");
    EXPECT_STREQ(pav_http_header_transfer_mode(), "transfermode.dlna.org");
    EXPECT_STREQ(pav_dlna_org_maxsp(), "DLNA.ORG_MAXSP");
    const struct {
        const char *text;
        int32_t mode;
    } modes[] = {{"Streaming", 1}, {"Interactive", 2}, {"Background", 3},
                 {"streaming", 0}, {"Streaming ", 0},  {"", 0}};
    for (const auto &m : modes) {
        // Starts at a value no row expects, so a scan that stored nothing would fail. Matching is
        // exact in case and blanks, and 0 stands for an unknown mode.
        int32_t mode = -1;
        pav_transfer_mode_scan(m.text, &mode);
        EXPECT_EQ(mode, m.mode) << m.text;
    }
}

TEST(PavDlnaHeaders, SetsTheTransferModeHeader) {
    pu_str_array h;
    pu_str_array_init(&h);
    ASSERT_TRUE(pav_http_header_set_transfer_mode(&h, PAV_TRANSFER_MODE_STREAMING));
    ASSERT_TRUE(pav_http_header_set_transfer_mode(&h, PAV_TRANSFER_MODE_BACKGROUND));
    ASSERT_EQ(pu_array_count(&h.list), 1u) << "a second mode replaces the first";
    EXPECT_STREQ(pu_str_array_get_pos(&h, 0), "transfermode.dlna.org: Background");
    // Numbers outside the three modes report success but add no line, so the count stays at one.
    for (int32_t mode : {0, 4, -1}) {
        EXPECT_TRUE(pav_http_header_set_transfer_mode(&h, mode));
    }
    EXPECT_EQ(pu_array_count(&h.list), 1u);
    ASSERT_TRUE(pav_http_header_set_transfer_mode(&h, PAV_TRANSFER_MODE_INTERACTIVE));
    EXPECT_STREQ(pu_str_array_get_pos(&h, 0), "transfermode.dlna.org: Interactive");
    pu_str_array_free(&h);
}

TEST(PavDlnaHeaders, BuildsTimeSeekAndPlaySpeedLines) {
    pu_uchar_array b;
    pu_uchar_array_init(&b);
    // Each start call begins a new line in the same array, which is why nothing is emptied between
    // the blocks. The cat calls append, so they must come in the order start, end, duration.
    ASSERT_TRUE(pav_http_header_time_seek_range_start(&b));
    // Times are in milliseconds and written as seconds, with three decimals only when there is a
    // remainder: 10500 gives 10.500, but 20000 gives 20.
    ASSERT_TRUE(pav_http_header_time_seek_range_cat_start(&b, 10500));
    ASSERT_TRUE(pav_http_header_time_seek_range_cat_end(&b, 20000));
    ASSERT_TRUE(pav_http_header_time_seek_range_cat_duration(&b, 3600001));
    EXPECT_EQ(text_of(b), "timeseekrange.dlna.org: npt=10.500-20/3600.001");

    ASSERT_TRUE(pav_http_header_time_seek_range_start(&b));
    // Without a start time the dash is still written, so it comes with the end and not with the
    // start.
    ASSERT_TRUE(pav_http_header_time_seek_range_cat_end(&b, 5000));
    ASSERT_TRUE(pav_http_header_time_seek_range_cat_any_duration(&b));
    EXPECT_EQ(text_of(b), "timeseekrange.dlna.org: npt=-5/*");

    ASSERT_TRUE(pav_http_header_play_speed_start(&b));
    ASSERT_TRUE(pav_http_header_play_speed_cat_int(&b, -16));
    EXPECT_EQ(text_of(b), "playspeed.dlna.org: speed=-16");
    ASSERT_TRUE(pav_http_header_play_speed_start(&b));
    ASSERT_TRUE(pav_http_header_play_speed_cat_fraction(&b, -1, 2));
    EXPECT_EQ(text_of(b), "playspeed.dlna.org: speed=-1/2");
    pu_array_free(&b);
}

TEST(PavDlnaHeaders, ScansTimeSeekRanges) {
    // Times may be seconds or h:mm:ss: 1:00:01.5 is 3601.5 seconds, stored as 3601500. A start and
    // a dash are required. An open end gives end 0 and has_end false. What follows the slash must
    // be well formed, but its value is not returned.
    const struct {
        const char *text;
        bool ok;
        uint32_t start;
        uint32_t end;
        bool has_end;
    } cases[] = {
        {"npt = 10.5  -", true, 10500, 0, false},
        {"npt=0-30/120.000", true, 0, 30000, true},
        {"NPT=1:00:00-", true, 3600000, 0, false},
        {"npt=1:00:00-1:00:01.5/*", true, 3600000, 3601500, true},
        {"npt=10-/*", true, 10000, 0, false},
        {"npt=10-/2:00:00", true, 10000, 0, false},
        {" npt = 5 - 6 / * ", true, 5000, 6000, true},
        {"npt=10", false, 0, 0, false},
        {"npt=-10", false, 0, 0, false},
        {"npt=10-x", false, 0, 0, false},
        {"npt=10-20/", false, 0, 0, false},
        {"npt=10-20/*x", false, 0, 0, false},
        {"bytes=0-10", false, 0, 0, false},
        {"npt10-20", false, 0, 0, false},
        {"", false, 0, 0, false},
    };
    for (const auto &c : cases) {
        // Preset to values that differ from an open range's results, so a scan that left end or
        // has_end unwritten would be caught.
        uint32_t start = 1, end = 1;
        pu_bool has_end = true;
        EXPECT_EQ(pav_http_header_time_seek_range_scan(c.text, &start, &end, &has_end), c.ok)
            << c.text;
        // What a failed scan leaves in the outputs is not checked.
        if (!c.ok) continue;
        EXPECT_EQ(start, c.start) << c.text;
        EXPECT_EQ(end, c.end) << c.text;
        EXPECT_EQ(has_end, c.has_end) << c.text;
    }
}

}  // namespace
