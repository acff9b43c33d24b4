// Character-set detection: locale choice and weights, the name mapping, the fallback scan,
// the alias table, and the engine's own rules (byte-order marks, half-width katakana, illegal
// bytes, weights, pure ASCII), with detectors created on several threads at once.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "util/charset/pcu_converter.h"
#include "util/charset/pcu_detector.h"
#include "util/pu_log.h"

namespace {

std::vector<std::string> g_log;

void capture(uint32_t level, int, const char *tag, const char *format, va_list args, void *) {
    char text[512];
    vsnprintf(text, sizeof(text), format, args);
    g_log.push_back(std::string(level == PU_LOG_LEVEL_WARNING ? "W" : "D") + ":" + tag + ":" +
                    text);
}

bool logged(const std::string &line) {
    for (const std::string &l : g_log) {
        if (l == line) return true;
    }
    return false;
}

// Each test starts with no process-wide default, no environment preference and a C locale
// environment, and with log lines captured.
class PcuDetector : public ::testing::Test {
protected:
    void SetUp() override {
        pcu_detector_set_locale2(PCU_DETECTOR_LOCALE_ALL);
        unsetenv("PEMRA_CHAR_UTIL_DETECTOR_DEFAULT_LOCALE");
        unsetenv("LANGUAGE");
        unsetenv("LC_MESSAGES");
        unsetenv("LANG");
        setenv("LC_ALL", "C", 1);
        g_log.clear();
        pu_log_callback cb = {capture, nullptr, nullptr, nullptr};
        pu_log_set_callback(&cb);
        pu_log_set_level(PU_LOG_LEVEL_DEBUG);
    }
    void TearDown() override {
        pcu_detector_set_locale2(PCU_DETECTOR_LOCALE_ALL);
        unsetenv("PEMRA_CHAR_UTIL_DETECTOR_DEFAULT_LOCALE");
        pu_log_reset();
    }
};

uint32_t created_locale() {
    pcu_detector *d = nullptr;
    EXPECT_TRUE(pcu_detector_create(&d));
    uint32_t locale = d->locale;
    pcu_detector_free(d);
    return locale;
}

std::string detect_with(uint32_t locale, const std::string &bytes) {
    pcu_detector *d = nullptr;
    EXPECT_TRUE(pcu_detector_create(&d));
    pcu_detector_set_locale(d, locale);
    EXPECT_TRUE(pcu_detector_feed(d, bytes.data(), bytes.size()));
    char name[PCU_DETECTOR_CHARSET_SIZE] = "?";
    EXPECT_TRUE(pcu_detector_get_charset(d, name));
    pcu_detector_free(d);
    return name;
}

// Engine answer for buffers fed one after another, with a filter and a weight set before the
// data ends (for the probers named weight_name, every prober when NULL).
std::string engine(const std::vector<std::string> &buffers,
                   uint32_t filter = PCU_DETECTOR_FILTER_ALL, const char *weight_name = nullptr,
                   float weight = 1.0f) {
    DllDetector *h = nullptr;
    EXPECT_EQ(dll_detector_create(&h), 0);
    EXPECT_EQ(dll_detector_set_filter(h, filter), 0);
    for (const std::string &b : buffers) {
        EXPECT_EQ(dll_detector_handle_data(h, b.data(), static_cast<uint32_t>(b.size())), 0);
    }
    EXPECT_EQ(dll_detector_set_weight(h, weight_name, weight), 0);
    EXPECT_EQ(dll_detector_data_end(h), 0);
    char name[64] = "?";
    EXPECT_EQ(dll_detector_get_charset(h, name, sizeof(name)), 0);
    dll_detector_destroy(h);
    return name;
}

// A Japanese sentence, converted by the converter into the encoding asked for.
std::string japanese(const char *charset) {
    const std::string utf8 =
        "日本語のテキストです。ひらがなとカタカナ、それに漢字をまぜて書いた文です。"
        "これはよくある文章なので、検出はむずかしくありません。";
    std::string out(utf8.size() * 2, '\0');
    const char *in = utf8.data();
    size_t in_left = utf8.size();
    char *o = out.data();
    size_t o_left = out.size();
    EXPECT_TRUE(pcu_convert(charset, "UTF-8", &in, &in_left, &o, &o_left));
    out.resize(out.size() - o_left);
    return out;
}

}  // namespace

TEST_F(PcuDetector, LocaleChoice) {
    EXPECT_EQ(created_locale(), PCU_DETECTOR_LOCALE_ALL);

    // The system locale, read from the environment here so the machine's own does not matter.
    setenv("LC_ALL", "ja_JP.UTF-8", 1);
    EXPECT_EQ(created_locale(), PCU_DETECTOR_LOCALE_JAPANESE);
    setenv("LC_ALL", "ko_KR.EUC-KR", 1);
    EXPECT_EQ(created_locale(), PCU_DETECTOR_LOCALE_KOREAN);
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    EXPECT_EQ(created_locale(), PCU_DETECTOR_LOCALE_ALL);

    // The environment variable goes before the system locale, any case accepted.
    setenv("PEMRA_CHAR_UTIL_DETECTOR_DEFAULT_LOCALE", "ja", 1);
    EXPECT_EQ(created_locale(), PCU_DETECTOR_LOCALE_JAPANESE);
    setenv("PEMRA_CHAR_UTIL_DETECTOR_DEFAULT_LOCALE", "KO", 1);
    EXPECT_EQ(created_locale(), PCU_DETECTOR_LOCALE_KOREAN);
    g_log.clear();
    setenv("PEMRA_CHAR_UTIL_DETECTOR_DEFAULT_LOCALE", "jp", 1);
    setenv("LC_ALL", "ja_JP.UTF-8", 1);
    EXPECT_EQ(created_locale(), PCU_DETECTOR_LOCALE_ALL);
    EXPECT_TRUE(
        logged("W:pcu_detector:invalid environment variable "
               "(PEMRA_CHAR_UTIL_DETECTOR_DEFAULT_LOCALE) value is set"));

    // The process-wide default goes before both.
    EXPECT_TRUE(pcu_detector_set_locale2_by_str("Ko"));
    EXPECT_EQ(created_locale(), PCU_DETECTOR_LOCALE_KOREAN);
    EXPECT_TRUE(pcu_detector_set_locale2_by_str("JA"));
    EXPECT_EQ(created_locale(), PCU_DETECTOR_LOCALE_JAPANESE);
    g_log.clear();
    EXPECT_FALSE(pcu_detector_set_locale2_by_str("EN"));
    EXPECT_TRUE(
        logged("W:pcu_detector:pcu_detector_set_locale2_by_str: EN locale isn't supported"));
    EXPECT_EQ(created_locale(), PCU_DETECTOR_LOCALE_JAPANESE);
}

TEST_F(PcuDetector, AcceptedLocaleIsLoggedOnce) {
    setenv("PEMRA_CHAR_UTIL_DETECTOR_DEFAULT_LOCALE", "ja", 1);
    created_locale();
    created_locale();
    int n = 0;
    for (const std::string &l : g_log) {
        if (l.find("detector accepted") != std::string::npos) n++;
    }
    EXPECT_LE(n, 1);
}

TEST_F(PcuDetector, NamesForTheConverter) {
    const std::string sjis = japanese("CP932"), euc = japanese("EUC-JP");
    EXPECT_EQ(detect_with(PCU_DETECTOR_LOCALE_JAPANESE, sjis), "CP932");
    EXPECT_EQ(detect_with(PCU_DETECTOR_LOCALE_ALL, sjis), "CP932");
    EXPECT_EQ(detect_with(PCU_DETECTOR_LOCALE_JAPANESE, euc), "EUC-JP");
    // With the Korean preference only Korean probers run; the fallback scan takes these
    // symbol-row pairs for EUC-JP, which is reported as EUC-KR.
    EXPECT_EQ(detect_with(PCU_DETECTOR_LOCALE_KOREAN, "\xa1\xa1\xa1\xa2\xa1\xa3"), "EUC-KR");
    EXPECT_EQ(detect_with(PCU_DETECTOR_LOCALE_ALL, "plain text\r\n"), "ASCII");
    EXPECT_EQ(detect_with(PCU_DETECTOR_LOCALE_ALL, ""), "ASCII");
    // The engine cannot decide a lone E3 81 before ASCII: the byte scan answers.
    EXPECT_EQ(detect_with(PCU_DETECTOR_LOCALE_JAPANESE,
                          "\xe3\x81"
                          "abcdef"),
              "CP932");
    // One-shot form.
    char name[PCU_DETECTOR_CHARSET_SIZE];
    ASSERT_TRUE(pcu_detector_detect("\xef\xbb\xbfok!", 6, name));
    EXPECT_STREQ(name, "UTF-8");
}

TEST_F(PcuDetector, FeedingInPiecesAndReset) {
    pcu_detector *d = nullptr;
    ASSERT_TRUE(pcu_detector_create(&d));
    pcu_detector_set_locale(d, PCU_DETECTOR_LOCALE_JAPANESE);
    const std::string sjis = japanese("CP932");
    for (size_t i = 0; i < sjis.size(); i += 7) {
        ASSERT_TRUE(pcu_detector_feed(d, sjis.data() + i, std::min<size_t>(7, sjis.size() - i)));
    }
    char name[PCU_DETECTOR_CHARSET_SIZE];
    ASSERT_TRUE(pcu_detector_get_charset(d, name));
    EXPECT_STREQ(name, "CP932");
    ASSERT_TRUE(pcu_detector_reset(d));
    EXPECT_EQ(pu_array_bytes(&d->bytes), 0u);
    const std::string euc = japanese("EUC-JP");
    ASSERT_TRUE(pcu_detector_feed(d, euc.data(), euc.size()));
    ASSERT_TRUE(pcu_detector_get_charset(d, name));
    EXPECT_STREQ(name, "EUC-JP");
    EXPECT_EQ(pcu_detector_get_handle(d), d->engine);
    pcu_detector_free(d);
}

TEST_F(PcuDetector, FallbackScan) {
    struct scan_case {
        std::string bytes;
        const char *expected;
    };
    const scan_case cases[] = {
        {"", "ASCII"},
        {"Title: a song\t(live)\n", "ASCII"},
        {std::string("\0\xe3\x81\x82", 4), "ASCII"},  // scanning stops at the NUL
        {"caf\xc3\xa9", "UTF-8"},
        {"\xe3\x81\x82\xe3\x81", "UTF-8"},  // cut off at the end still counts
        // Not UTF-8 (beyond U+10FFFF, overlong), but plausible Shift_JIS.
        {"\xf4\x90\x80\x80", "Shift_JIS"},
        {"\xe0\x80\x80", "Shift_JIS"},
        {"\x1b$B$\"\x1b(B", "ISO-2022-JP"},  // 7-bit with control bytes
        {"abc\x01", "ISO-2022-JP"},
        {"\x82\xa0\x82\xa2\x82\xa4", "Shift_JIS"},
        {"\xa4\xa2\xa4\xa4\xa4\xa6", "EUC-JP"},
        {"\x8e\xb1\x8f\xb0\xa1" + std::string(50, 'a'), "EUC-JP"},
        {"caf\xe9 na\xefve", "ISO-8859-1"},
        // Plausible Shift_JIS, but too few bytes in 0x80..0x9F.
        {"\xe0\xa1" + std::string(60, 'a'), "EUC-JP"},
        // Only the first 256 bytes count.
        {std::string(256, 'a') + "\xff", "ASCII"},
    };
    for (const scan_case &c : cases) {
        EXPECT_STREQ(pcu_detector_guess_by_bytes(c.bytes.data(), c.bytes.size()), c.expected)
            << c.bytes;
    }
    EXPECT_STREQ(pcu_detector_guess_by_bytes(nullptr, 0), "ASCII");
}

TEST_F(PcuDetector, AliasTable) {
    struct size_case {
        const char *name;
        uint32_t size;
        const char *canonical;
    };
    const size_case cases[] = {
        {"ucs2le", 2, "UCS-2LE"},        {"sjis", 1, "Shift_JIS"},
        {"KOI8-R", 0, nullptr},          {"utf16", 2, "UTF-16"},
        {"UCS4BE", 4, "UCS-4BE"},        {"utf-8", 1, "UTF-8"},
        {"iso_8859-5", 1, "ISO-8859-5"}, {"ms_kanji", 1, "Shift_JIS"},
        {"cp932", 1, "CP932"},           {"csEUCPkdFmtJapanese", 1, "EUC-JP"},
        {"iso2022jp", 1, "ISO-2022-JP"}, {"ascii", 1, "ASCII"},
    };
    for (const size_case &c : cases) {
        EXPECT_EQ(pcu_charset_get_char_size(c.name), c.size) << c.name;
        const char *const *row = pcu_charset_find_alias(c.name);
        if (c.canonical) {
            ASSERT_NE(row, nullptr) << c.name;
            EXPECT_STREQ(row[0], c.canonical);
            EXPECT_STREQ(row[1], c.canonical);
        } else {
            EXPECT_EQ(row, nullptr) << c.name;
        }
    }
    int rows = 0;
    while (pcu_subdetector_id_alias[rows][0]) rows++;
    EXPECT_EQ(rows, 24);
}

TEST(PcuDetectorEngine, ByteOrderMarksOnTheFirstBufferOnly) {
    struct bom_case {
        std::string bytes;
        const char *expected;
    };
    const bom_case cases[] = {
        {"\xef\xbb\xbf"
         "abc",
         "UTF-8"},
        {std::string("\xfe\xff\x00\x41", 4), "UTF-16BE"},
        {std::string("\xff\xfe\x41\x00", 4), "UTF-16LE"},
        {std::string("\xff\xfe\x00\x00", 4), "UTF-32LE"},
        {std::string("\xfe\xff\x00\x00", 4), "X-ISO-10646-UCS-4-3412"},
        {std::string("\x00\x00\xfe\xff", 4), "UTF-32BE"},
        {std::string("\x00\x00\xff\xfe", 4), "X-ISO-10646-UCS-4-2143"},
    };
    for (const bom_case &c : cases) EXPECT_EQ(engine({c.bytes}), c.expected);
    // Too short a first buffer, or a mark in a later buffer, decides nothing.
    EXPECT_NE(engine({std::string("\xff\xfe\x41", 3), std::string("\x00\x42\x00", 3)}), "UTF-16LE");
    EXPECT_NE(engine({"abcd", std::string("\xff\xfe\x41\x00\x42\x00", 6)}), "UTF-16LE");
}

TEST(PcuDetectorEngine, HalfWidthKatakanaUnderTheJapaneseFilter) {
    EXPECT_EQ(engine({"\xb1\xb2\xb3\r\n\xb4\xb5"}, PCU_DETECTOR_FILTER_JAPANESE), "Shift_JIS");
    EXPECT_EQ(engine({"\x8e\xb1\x8e\xb2\x8e\xb3"}, PCU_DETECTOR_FILTER_JAPANESE), "EUC-JP");
    // Mixed text goes through the probers.
    EXPECT_EQ(engine({japanese("CP932")}, PCU_DETECTOR_FILTER_JAPANESE), "Shift_JIS");
}

TEST(PcuDetectorEngine, AnIllegalByteDoesNotRuleUtf8Out) {
    EXPECT_EQ(engine({"\xc3\xa9\xc3\xa8\xc3\xaa\xc3\xab\xc3\xa0\xc3\xa2\xff"
                      "abc"}),
              "UTF-8");
    EXPECT_EQ(engine({"\xe6\x97\xa5\xe6\x9c\xac", "\xe8\xaa\x9e\xe3\x81\xae\xe6\x96\x87",
                      "\xe5\xad\x97\x80 and more"}),
              "UTF-8");
}

// Mostly ASCII tags with a few multi-byte symbols: the symbols' bytes give a single-byte
// prober two or three letter pairs, which must not outweigh text that is valid UTF-8.
TEST(PcuDetectorEngine, ValidUtf8WithAFewSymbolsIsUtf8) {
    const struct {
        std::string bytes;
        const char *expected;
    } cases[] = {
        {"The Beatles \xe2\x80\x94 Let It Be (Remastered 2009)", "UTF-8"},
        {"Live \xe3\x80\x8cTokyo\xe3\x80\x8d 1978", "UTF-8"},
        {"AC\xe2\x81\x84"
         "DC \xe2\x80\x93 Back in Black",
         "UTF-8"},
        {"Symphony No. 9 \xe2\x80\x9c"
         "Choral\xe2\x80\x9d \xe2\x80\xa6 Finale",
         "UTF-8"},
        // Cyrillic windows-1251 is not valid UTF-8 and stays what it is.
        {"\xca\xe8\xed\xee \x97 \xc3\xf0\xf3\xef\xef\xe0 \xea\xf0\xee\xe2\xe8", "windows-1251"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(engine({c.bytes}), c.expected);
        EXPECT_EQ(engine({c.bytes}, PCU_DETECTOR_FILTER_NON_CJK), c.expected);
    }
    // One illegal byte and the rule no longer holds: the probers decide as before.
    EXPECT_NE(engine({"Caf\xe9 \xe2\x80\x94 Live"}), "UTF-8");
}

TEST(PcuDetectorEngine, WeightsScaleConfidence) {
    const std::string euc = japanese("EUC-JP");
    EXPECT_EQ(engine({euc}, PCU_DETECTOR_FILTER_JAPANESE), "EUC-JP");
    // Weighted down to nothing, EUC-JP loses to the next candidate.
    EXPECT_NE(engine({euc}, PCU_DETECTOR_FILTER_JAPANESE, "EUC-JP", 0.0f), "EUC-JP");
    // A name that matches no prober changes nothing.
    EXPECT_EQ(engine({euc}, PCU_DETECTOR_FILTER_JAPANESE, "euc-jp", 0.0f), "EUC-JP");
    // All probers weighted down: the best confidence is no longer above 0.2.
    EXPECT_EQ(engine({euc}, PCU_DETECTOR_FILTER_JAPANESE, nullptr, 0.2f), "");
}

TEST(PcuDetectorEngine, PureAsciiAndEntryArguments) {
    DllDetector *h = nullptr;
    EXPECT_EQ(dll_detector_create(nullptr), -1);
    ASSERT_EQ(dll_detector_create(&h), 0);
    ASSERT_EQ(dll_detector_handle_data(h, "just ascii", 10), 0);
    ASSERT_EQ(dll_detector_data_end(h), 0);
    char name[8];
    EXPECT_EQ(dll_detector_get_charset(h, name, 5), -1);
    EXPECT_EQ(dll_detector_get_charset(h, nullptr, 8), -1);
    ASSERT_EQ(dll_detector_get_charset(h, name, 6), 0);
    EXPECT_STREQ(name, "ASCII");
    // A name that does not fit.
    ASSERT_EQ(dll_detector_reset(h), 0);
    const std::string euc = japanese("EUC-JP");
    ASSERT_EQ(dll_detector_handle_data(h, euc.data(), static_cast<uint32_t>(euc.size())), 0);
    ASSERT_EQ(dll_detector_data_end(h), 0);
    EXPECT_EQ(dll_detector_get_charset(h, name, 6), -1);
    ASSERT_EQ(dll_detector_get_charset(h, name, 7), 0);
    EXPECT_STREQ(name, "EUC-JP");
    EXPECT_EQ(dll_detector_destroy(h), 0);

    EXPECT_EQ(dll_detector_destroy(nullptr), -2);
    EXPECT_EQ(dll_detector_handle_data(nullptr, "a", 1), -2);
    EXPECT_EQ(dll_detector_set_filter(nullptr, 1), -2);
    EXPECT_EQ(dll_detector_set_weight(nullptr, nullptr, 1.0f), -2);
    EXPECT_EQ(dll_detector_data_end(nullptr), -2);
    EXPECT_EQ(dll_detector_reset(nullptr), -2);
    EXPECT_EQ(dll_detector_get_charset(nullptr, name, 8), -2);
}

TEST(PcuDetectorEngine, EscapeSequences) {
    EXPECT_EQ(engine({"abc \x1b$B$3$s$K$A$O\x1b(B"}), "ISO-2022-JP");
    EXPECT_EQ(engine({"\x1b$)C\x0e\x21\x21\x0f"}), "ISO-2022-KR");
    EXPECT_EQ(engine({"\x1b$)A\x0e\x21\x21\x0f"}), "ISO-2022-CN");
    EXPECT_EQ(engine({"~{<:Ky2;S{#,NpJ)l6HK!#~}"}), "HZ-GB-2312");
    // The Japanese machine is there only with the Japanese bit.
    EXPECT_EQ(engine({"abc \x1b$B$3$s\x1b(B"}, PCU_DETECTOR_FILTER_KOREAN), "");
    // An ANSI colour sequence is no encoding.
    EXPECT_EQ(engine({"\x1b[1mbold\x1b[0m"}), "");
}

TEST(PcuDetectorEngine, DetectorsOnManyThreadsAgree) {
    const std::vector<std::string> texts = {japanese("CP932"), japanese("EUC-JP"), "\xef\xbb\xbfx",
                                            "\xc3\xa9\xc3\xa8\xc3\xaa\xc3\xab\xc3\xa0\xc3\xa2"};
    std::vector<std::string> expected;
    for (const std::string &t : texts) {
        char name[PCU_DETECTOR_CHARSET_SIZE];
        ASSERT_TRUE(pcu_detector_detect(t.data(), t.size(), name));
        expected.push_back(name);
    }
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; round++) {
                for (size_t i = 0; i < texts.size(); i++) {
                    char name[PCU_DETECTOR_CHARSET_SIZE];
                    if (!pcu_detector_detect(texts[i].data(), texts[i].size(), name) ||
                        expected[i] != name) {
                        mismatches[t]++;
                    }
                }
            }
        });
    }
    for (std::thread &th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}
