// Conversion through glibc's iconv with invalid input skipped, the name and byte-order
// adapter, and the ARIB STD-B24 decoder (cases built by hand from its code tables).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/charset/pcu_converter.h"

namespace {

// Converts the whole input in one call into a generous output.
std::string convert(const char *to, const char *from, const std::string &input,
                    bool *ok = nullptr) {
    std::string out(input.size() * 8 + 16, '\0');
    const char *in = input.data();
    size_t in_left = input.size();
    char *o = out.data();
    size_t o_left = out.size();
    bool r = pcu_convert(to, from, &in, &in_left, &o, &o_left);
    if (ok) *ok = r;
    EXPECT_TRUE(!r || in_left == 0) << from << " -> " << to;
    out.resize(out.size() - o_left);
    return out;
}

// Converts like a caller with a small output buffer: call again while input is left, taking
// what each call wrote. Bounded so that a converter that stops advancing fails the test.
std::string convert_in_pieces(pcu_converter *c, const std::string &input, size_t piece) {
    std::string result;
    const char *in = input.data();
    size_t in_left = input.size();
    for (int calls = 0; in_left > 0 && calls < 1000; calls++) {
        std::vector<char> buf(piece);
        char *o = buf.data();
        size_t o_left = buf.size();
        EXPECT_TRUE(pcu_converter_convert(c, &in, &in_left, &o, &o_left));
        result.append(buf.data(), o - buf.data());
        if (o == buf.data()) piece *= 2;  // not even one character fitted
    }
    EXPECT_EQ(in_left, 0u);
    return result;
}

size_t converted_length(const char *to, const char *from, const std::string &input) {
    size_t n = 0;
    EXPECT_TRUE(pcu_get_converted_length(to, from, input.data(), input.size(), &n));
    return n;
}

struct invalid_case {
    const char *from;
    std::string input;
    std::string expected;  // glibc's output for the valid parts
};

}  // namespace

TEST(PcuConverter, InvalidBytesAreSkipped) {
    const invalid_case cases[] = {
        // Shift_JIS: a stray 0x80, a lead byte without a valid trail byte, a cut-off lead.
        {"SHIFT-JIS", "\x82\xa0\x80\x82\xa2", "あい"},
        {"SHIFT-JIS",
         "\x82\x20"
         "A",
         " A"},
        {"SHIFT-JIS", "\x8a\xbf\x8e", "漢"},
        // glibc's SHIFT-JIS reads 0x5C as the yen sign and 0x8160 as the wave dash; CP932
        // reads them as the backslash and the full-width tilde.
        {"SHIFT-JIS", "\x5c\x81\x60", "¥〜"},
        {"CP932", "\x5c\x81\x60", "\\～"},
        // CP932's NEC row 13 is valid there; 0xFD is not a Shift_JIS byte.
        {"CP932", "\x87\x40\xfd\x82\xa0", "①あ"},
        {"EUC-JP", "\xa4\xa2\xff\xa4\xa4", "あい"},
        {"EUC-JP", "\xa4\xa2\xa4", "あ"},
        {"EUC-JP", "\x8e\xb1\x8e", "ｱ"},
        {"ISO-2022-JP", "\x1b$B\x24\x22\x1b(Babc", "あabc"},
        {"ISO-2022-JP", "\x1b$B\x24\x22\x80\x24\x24\x1b(B", "あい"},
        {"ISO-2022-JP",
         "a\xe3"
         "b",
         "ab"},
        {"UTF-8", "a\xc3\xa9\xff\xe3\x81", "aé"},
        {"UTF-8", "\xed\xa0\x80x", "x"},
        {"UTF-8", "\xc0\xafok", "ok"},
        // Five- and six-byte forms and values above U+10FFFF stand for no code point.
        {"UTF-8",
         "a\xfc\xa5\xa2\xa2\xa2\xa2"
         "b",
         "ab"},
        {"UTF-8", "\xf8\x88\x80\x80\x80y\xf4\x90\x80\x80z\xf4\x8f\xbf\xbf", "yz\xf4\x8f\xbf\xbf"},
        {"utf8", "\xe0\x80\xafq\xef\xbf\xbd", "q\xef\xbf\xbd"},
        // UCS-4 values above U+10FFFF, which glibc writes as five- and six-byte forms.
        {"UCS-4",
         std::string("\x00\x00\x00\x61\x61\x00\xd8\x00\x00\x20\x00\x00\x00\x00\x00\x62", 16), "ab"},
        {"UCS-4LE", std::string("\x00\x00\x11\x00\x63\x00\x00\x00", 8), "c"},
    };
    for (const invalid_case &c : cases) {
        EXPECT_EQ(convert("UTF-8", c.from, c.input), c.expected) << c.from;
        EXPECT_EQ(converted_length("UTF-8", c.from, c.input), c.expected.size()) << c.from;
    }
}

TEST(PcuConverter, FullOutputStopsWithInputLeftAndCallerLoopEnds) {
    const std::string text = "漢字とかな、ASCII mixed テキスト";
    const std::string sjis = convert("SHIFT-JIS", "UTF-8", text);
    pcu_converter *c = nullptr;
    ASSERT_TRUE(pcu_converter_open(&c, "UTF-8", "SHIFT-JIS", PCU_CONVERTER_MODE_PLAIN));
    const char *in = sjis.data();
    size_t in_left = sjis.size();
    char out[4];
    char *o = out;
    size_t o_left = sizeof(out);
    ASSERT_TRUE(pcu_converter_convert(c, &in, &in_left, &o, &o_left));
    EXPECT_EQ(std::string(out, o - out), "漢");
    EXPECT_EQ(in_left, sjis.size() - 2);
    EXPECT_EQ(convert_in_pieces(c, sjis, 5), text);
    pcu_converter_close(c);
}

// UTF-8 to UTF-8 stops before a sequence that does not fit, like an iconv conversion.
TEST(PcuConverter, Utf8CopyStopsBeforeASequenceThatDoesNotFit) {
    pcu_converter *c = nullptr;
    ASSERT_TRUE(pcu_converter_open(&c, "UTF-8", "UTF-8", PCU_CONVERTER_MODE_PLAIN));
    EXPECT_EQ(convert_in_pieces(c, "a\xc3\xa9\xe2\x82\xac\xff\xf0\x9f\x98\x80", 3),
              "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    pcu_converter_close(c);
}

TEST(PcuConverter, OpenRulesAndNames) {
    pcu_converter *c = reinterpret_cast<pcu_converter *>(1);
    EXPECT_FALSE(pcu_converter_open(&c, "ARIB", "UTF-8", 0));
    EXPECT_EQ(c, nullptr);
    EXPECT_FALSE(pcu_converter_open(&c, "utf-8", "ARIB", 0));
    EXPECT_FALSE(pcu_converter_open(&c, "UTF-16BE", "ARIB", 0));
    EXPECT_FALSE(pcu_converter_open(&c, "UTF-8", "NO-SUCH-CHARSET", 0));
    // glibc has no HZ converter: the name exists, opening fails cleanly.
    EXPECT_STREQ(pcu_charset_hz(), "HZ");
    EXPECT_FALSE(pcu_converter_open(&c, pcu_charset_utf8(), pcu_charset_hz(), 0));
    ASSERT_TRUE(pcu_converter_open(&c, "UTF-8", "ARIB", 0));
    EXPECT_TRUE(c->arib);
    pcu_converter_close(c);

    // Every named character set other than HZ and ARIB converts to and from UTF-8.
    const char *(*const getters[])(void) = {
        pcu_charset_ascii,     pcu_charset_iso88591,  pcu_charset_iso88592,  pcu_charset_iso88593,
        pcu_charset_iso88594,  pcu_charset_iso88595,  pcu_charset_iso88596,  pcu_charset_iso88597,
        pcu_charset_iso88598,  pcu_charset_iso88599,  pcu_charset_iso885910, pcu_charset_iso885913,
        pcu_charset_iso885914, pcu_charset_iso885915, pcu_charset_iso885916, pcu_charset_shiftjis,
        pcu_charset_eucjp,     pcu_charset_cp932,     pcu_charset_iso2022jp, pcu_charset_iso2022cn,
        pcu_charset_big5,      pcu_charset_gb18030,   pcu_charset_iso2022kr, pcu_charset_euckr,
        pcu_charset_utf8,      pcu_charset_ucs2,      pcu_charset_ucs2le,    pcu_charset_ucs2be,
        pcu_charset_ucs4,      pcu_charset_ucs4le,    pcu_charset_ucs4be,    pcu_charset_utf16,
        pcu_charset_utf16le,   pcu_charset_utf16be,   pcu_charset_utf32,     pcu_charset_utf32le,
        pcu_charset_utf32be,   pcu_charset_utf7,
    };
    for (auto getter : getters) {
        const char *name = getter();
        EXPECT_EQ(convert("UTF-8", name, convert(name, "UTF-8", "Abc")), "Abc") << name;
    }
    EXPECT_STREQ(pcu_charset_ucs2le(), "UCS-2LE");
    EXPECT_STREQ(pcu_charset_arib(), "ARIB");
}

TEST(PcuConverter, ModesTransliterateOrDrop) {
    pcu_converter *c = nullptr;
    ASSERT_TRUE(pcu_converter_open(&c, "ISO-8859-1", "UTF-8", PCU_CONVERTER_MODE_TRANSLIT));
    EXPECT_EQ(convert_in_pieces(c,
                                "a\xe2\x82\xac"
                                "b",
                                64),
              "aEURb");
    pcu_converter_close(c);
    ASSERT_TRUE(pcu_converter_open(&c, "ASCII", "UTF-8", PCU_CONVERTER_MODE_IGNORE));
    EXPECT_EQ(convert_in_pieces(c, "caf\xc3\xa9!", 64), "caf!");
    pcu_converter_close(c);
    // Plain mode skips what the target lacks byte by byte, as invalid input.
    EXPECT_EQ(convert("ASCII", "UTF-8", "caf\xc3\xa9!"), "caf!");
    // Any other mode counts as plain.
    ASSERT_TRUE(pcu_converter_open(&c, "UTF-8", "EUC-JP", 7));
    pcu_converter_close(c);
}

TEST(PcuConverter, UnicodeByteOrders) {
    // Targets: UTF-16 and UTF-32 big-endian after a mark, UCS-2 and UCS-4 big-endian alone.
    EXPECT_EQ(convert("UTF-16", "UTF-8", "A\xc3\xa9"), std::string("\xfe\xff\x00\x41\x00\xe9", 6));
    EXPECT_EQ(convert("UTF-32", "UTF-8", "A"), std::string("\x00\x00\xfe\xff\x00\x00\x00\x41", 8));
    EXPECT_EQ(convert("UCS-2", "UTF-8", "A"), std::string("\x00\x41", 2));
    EXPECT_EQ(convert("UCS-4", "UTF-8", "A"), std::string("\x00\x00\x00\x41", 4));
    EXPECT_EQ(convert("UCS-2LE", "UTF-8", "A"), std::string("\x41\x00", 2));
    EXPECT_EQ(converted_length("UTF-16", "UTF-8", "AB"), 6u);
    // Sources: a byte-order mark decides and is not copied; without one, big-endian.
    EXPECT_EQ(convert("UTF-8", "UTF-16", std::string("\x00\x41", 2)), "A");
    EXPECT_EQ(convert("UTF-8", "UTF-16", std::string("\xff\xfe\x41\x00", 4)), "A");
    EXPECT_EQ(convert("UTF-8", "UTF-16", std::string("\xfe\xff\x00\x41", 4)), "A");
    EXPECT_EQ(convert("UTF-8", "UCS-2", std::string("\x00\x41", 2)), "A");
    EXPECT_EQ(convert("UTF-8", "UCS-2", std::string("\xff\xfe\x41\x00", 4)), "A");
    EXPECT_EQ(convert("UTF-8", "UTF-32", std::string("\x00\x00\x00\x41", 4)), "A");
    EXPECT_EQ(convert("UTF-8", "UTF-32", std::string("\xff\xfe\x00\x00\x41\x00\x00\x00", 8)), "A");
    EXPECT_EQ(convert("UTF-8", "UCS-4", std::string("\x00\x00\x00\x41", 4)), "A");
    // Each conversion call starts afresh: the mark is written again.
    pcu_converter *c = nullptr;
    ASSERT_TRUE(pcu_converter_open(&c, "UTF-16", "UTF-8", 0));
    EXPECT_EQ(convert_in_pieces(c, "A", 8), std::string("\xfe\xff\x00\x41", 4));
    EXPECT_EQ(convert_in_pieces(c, "B", 8), std::string("\xfe\xff\x00\x42", 4));
    pcu_converter_close(c);
    // Names the detector reports that glibc spells differently.
    EXPECT_EQ(convert("UTF-8", "x-mac-cyrillic", "\xe0"), "а");
    EXPECT_EQ(convert("UTF-8", "x-euc-tw", "\xc4\xa1"), "一");
}

// ---- ARIB -----------------------------------------------------------------------------------

namespace {

std::string arib(const std::string &input, bool *ok = nullptr) {
    return convert("UTF-8", "ARIB", input, ok);
}

}  // namespace

TEST(PcuConverterArib, DesignationsInvocationsAndSets) {
    struct arib_case {
        const char *what;
        std::string input;
        std::string expected;
    };
    const arib_case cases[] = {
        {"LS1 then G1 alphanumerics", "\x0e\x41", "A"},
        {"Kanji designated to G0", "\x1b\x24\x42\x34\x41\x3b\x7a", "漢字"},
        {"G0 by default is JIS compatible Kanji plane 1", "\x34\x41", "漢"},
        {"GR is hiragana (G2) by default", "\xa4\xa2", "いあ"},
        {"single shift G2 leaves GL alone", "\x19\x21\x34\x41", "ぁ漢"},
        {"single shift G3 gives katakana", "\x1d\x21", "ァ"},
        {"hiragana tail", "\x19\x77\x19\x79\x19\x7a\x19\x7b\x19\x7c\x19\x7d\x19\x7e",
         "ゝー。「」、・"},
        {"unassigned hiragana cell", "\x19\x74", ""},
        {"katakana via G1 and LS1", "\x1b\x29\x31\x0e\x21\x76\x77\x78", "ァヶヽヾ"},
        {"LS0 returns to G0", "\x0e\x41\x0f\x34\x41", "A漢"},
        {"GR = G1 (LS1R) then alphanumerics", "\x1b\x7e\xc1\xc2", "AB"},
        {"space and DEL", "\x0e\x41\x20\x42\x7f", "A B\x7f"},
        {"0xA0 and 0xFF are skipped", "\x0e\xa0\x41\xff", "A"},
        {"line breaks and size controls make nothing", "\x0e\x41\x0a\x0d\x89\x8a\x42", "AB"},
        {"CSI with parameters", "\x0e\x41\x9b\x30\x20\x53\x42", "AB"},
        {"CSI with one byte", "\x0e\x41\x9b\x53\x42", "AB"},
        {"mosaic set produces nothing and decoding goes on", "\x1b\x28\x32\x21\x22\x1b\x28\x4a\x41",
         "A"},
        {"1-byte DRCS produces nothing", "\x1b\x28\x20\x41\x21\x1b\x28\x4a\x42", "B"},
        {"2-byte DRCS consumes pairs", "\x1b\x24\x28\x20\x40\x21\x21\x0e\x43", "C"},
        {"unknown final byte designates an unknown set", "\x1b\x28\x7a\x21\x0e\x44", "D"},
        {"JIS plane 2 produces nothing", "\x1b\x24\x3a\x21\x21\x0e\x45", "E"},
        {"additional symbol row 85 cell 3 through the Kanji set", "\x1b\x24\x42\x75\x23",
         "\xe4\xbb\xbd"},
        {"additional symbol into the private use area", "\x1b\x24\x42\x75\x21", "\xee\x82\x80"},
        {"additional symbols set", "\x1b\x24\x3b\x7a\x21", "\xee\x82\xa7"},
        {"the [HV] mark", "\x1b\x24\x3b\x7a\x50", "\xee\x83\xb8"},
        {"a symbol Unicode has keeps its character", "\x1b\x24\x3b\x7e\x61", "\xe2\x91\xa0"},
        {"a cell without a character gives nothing", "\x1b\x24\x3b\x7a\x75\x0e\x41", "A"},
        {"plane 1 has no additional symbols", "\x1b\x24\x39\x75\x23", ""},
        {"2-byte pair with a byte outside GL is skipped", "\x34\x0a\x0e\x41", "A"},
        {"cut-off 2-byte character at the end", "\x0e\x41\x0f\x34", "A"},
        {"unmatched control byte", "\x0e\x41\x1b\x42", "AB"},
    };
    for (const arib_case &c : cases) {
        bool ok = false;
        EXPECT_EQ(arib(c.input, &ok), c.expected) << c.what;
        EXPECT_TRUE(ok) << c.what;
        size_t n = 0;
        EXPECT_TRUE(pcu_get_converted_length("UTF-8", "ARIB", c.input.data(), c.input.size(), &n));
        EXPECT_EQ(n, c.expected.size()) << c.what;
    }
}

TEST(PcuConverterArib, CallerLoopWithSmallOutputEnds) {
    // Kanji, hiragana through GR and alphanumerics through LS1; output room for 4 bytes.
    const std::string input = "\x34\x41\x3b\x7a\xa4\xa2\x0e\x41\x42\x43\x0f\x34\x41";
    pcu_converter *c = nullptr;
    ASSERT_TRUE(pcu_converter_open(&c, "UTF-8", "ARIB", 0));
    const char *in = input.data();
    size_t in_left = input.size();
    char out[4];
    char *o = out;
    size_t o_left = sizeof(out);
    ASSERT_TRUE(pcu_converter_convert(c, &in, &in_left, &o, &o_left));
    EXPECT_EQ(std::string(out, o - out), "漢");
    EXPECT_EQ(in_left, input.size() - 2);
    pcu_converter_close(c);

    // The whole input consumed by one call when the output is large enough.
    in = input.data();
    in_left = input.size();
    char big[64];
    o = big;
    o_left = sizeof(big);
    ASSERT_TRUE(pcu_convert("UTF-8", "ARIB", &in, &in_left, &o, &o_left));
    EXPECT_EQ(in_left, 0u);
    EXPECT_EQ(in, input.data() + input.size());
    EXPECT_EQ(std::string(big, o - big), "漢字いあABC漢");

    // A caller that calls again while input is left gets everything, also when a stop falls
    // after a locking shift (the converter goes on in the state the text was in).
    ASSERT_TRUE(pcu_converter_open(&c, "UTF-8", "ARIB", 0));
    EXPECT_EQ(convert_in_pieces(c, input, 4), "漢字いあABC漢");
    pcu_converter_close(c);
}

// A stateful text converted in pieces, as a caller that grows its output goes on, keeps the
// shift state from piece to piece; a length measured meanwhile starts from the initial state.
TEST(PcuConverter, ShiftStateCarriesAcrossPieces) {
    const std::string text = "漢字とかな、テキスト";
    for (const char *charset : {"ISO-2022-JP", "ISO-2022-KR"}) {
        const std::string source =
            std::string(charset) == "ISO-2022-JP" ? text : std::string("한국어 텍스트 abc 글자");
        const std::string encoded = convert(charset, "UTF-8", source);
        pcu_converter *c = nullptr;
        ASSERT_TRUE(pcu_converter_open(&c, "UTF-8", charset, PCU_CONVERTER_MODE_PLAIN));
        for (size_t piece : {3u, 4u, 7u}) {
            EXPECT_EQ(convert_in_pieces(c, encoded, piece), source) << charset << " " << piece;
        }
        const char *in = encoded.data();
        size_t in_left = encoded.size();
        char out[5];
        char *o = out;
        size_t o_left = sizeof(out);
        ASSERT_TRUE(pcu_converter_convert(c, &in, &in_left, &o, &o_left));
        ASSERT_GT(in_left, 0u);
        size_t length = 0;
        EXPECT_TRUE(pcu_converter_get_length(c, encoded.data(), encoded.size(), &length));
        EXPECT_EQ(length, source.size()) << charset;
        pcu_converter_close(c);
    }
}
