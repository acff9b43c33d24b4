// The additional-symbol table and its two conversions, and how the ARIB decoder's symbols
// meet them.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "server/recorder/dmspu_arib_symbols.h"
#include "util/charset/pcu_converter.h"
#include "util/pu_str.h"

namespace {

// The length comes from pu_array_bytes, so the array needs no terminator. The string is a copy and
// stays valid after the array is freed, which both helpers below rely on.
std::string text_of(const pu_uchar_array &a) {
    return std::string(static_cast<const char *>(a.data), pu_array_bytes(&a));
}

// Returns the conversion's own result and asserts nothing, so the test of ill-formed input can
// expect a failure. On failure *out is emptied, which keeps a partly written result from being
// compared by mistake.
bool to_text(const std::string &in, std::string *out) {
    pu_uchar_array a;
    pu_uchar_array_init(&a);
    const bool ok = dmspu_arib_symbols_to_text(in.data(), in.size(), &a);
    *out = ok ? text_of(a) : "";
    pu_array_free(&a);
    return ok;
}

// The way back is expected to succeed for whatever the tests pass in, so a failure is reported
// here and callers only compare the string.
std::string to_symbols(const std::string &in) {
    pu_uchar_array a;
    pu_uchar_array_init(&a);
    EXPECT_TRUE(dmspu_arib_text_to_symbols(in.data(), in.size(), &a));
    const std::string out = text_of(a);
    pu_array_free(&a);
    return out;
}

// ARIB bytes decoded to UTF-8.
std::string decode(const std::string &arib) {
    // Four output bytes per input byte plus 16 spare: the five-byte sequences used below get 5 * 4
    // + 16 = 36 bytes.
    std::string out(arib.size() * 4 + 16, '\0');
    const char *in = arib.data();
    size_t in_left = arib.size(), out_left = out.size();
    char *o = out.data();
    EXPECT_TRUE(pcu_convert("UTF-8", "ARIB", &in, &in_left, &o, &out_left));
    // pcu_convert lowers out_left by what it wrote, so the difference is the length of the text.
    // With 36 bytes of room and 33 left, the three bytes of one symbol remain.
    out.resize(out.size() - out_left);
    return out;
}

const std::string kHv = "\xee\x83\xb8";          // U+E0F8
const std::string kSquare = "\xe2\x96\xa1";      // U+25A1
const std::string kCircledOne = "\xe2\x91\xa0";  // U+2460

}  // namespace

// Each row is converted to text, and that result, not the expected text, is converted back. The
// back column differs from symbols where the first step loses information: a symbol without a text
// form becomes U+25A1 and stays U+25A1.
TEST(AribSymbols, Conversions) {
    struct row {
        const char *what;
        std::string symbols;
        std::string text;  // symbols to text
        std::string back;  // text to symbols of text
    } rows[] = {
        {"a mark", kHv, "[HV]", kHv},
        {"a symbol whose text form is itself", kCircledOne, kCircledOne, kCircledOne},
        {"no text form", "\xc2\xa9", kSquare, kSquare},
        {"an ideograph without a text form", "\xe4\xbb\xbd", kSquare, kSquare},
        {"marks inside text", "A" + kHv + "\xe3\x81\x82[", "A[HV]\xe3\x81\x82[",
         "A" + kHv + "\xe3\x81\x82["},
        {"full-width letters in marks", "\xee\x83\xba\xee\x86\x86", "[\xef\xbc\xb0][\xef\xbc\xa2]",
         "\xee\x83\xba\xee\x86\x86"},
        {"not a symbol", "plain \xe6\x97\xa5\xe6\x9c\xac", "plain \xe6\x97\xa5\xe6\x9c\xac",
         "plain \xe6\x97\xa5\xe6\x9c\xac"},
        {"empty", "", "", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string text;
        ASSERT_TRUE(to_text(r.symbols, &text));
        EXPECT_EQ(r.text, text);
        EXPECT_EQ(r.back, to_symbols(text));
    }
    // Symbols without a text form and text that only starts like a text form pass unchanged.
    EXPECT_EQ("\xc2\xa9\xe4\xbb\xbd", to_symbols("\xc2\xa9\xe4\xbb\xbd"));
    EXPECT_EQ("[H", to_symbols("[H"));
    // A failed match must not swallow the bracket that follows it. "[HX]" matches nothing, "[H" is
    // cut short by the next "[", and matching has to start again there to find "[HV]".
    EXPECT_EQ("[HX][H" + kHv, to_symbols("[HX][H[HV]"));
    EXPECT_EQ(kHv + kHv, to_symbols("[HV][HV]"));
}

TEST(AribSymbols, IllFormedUtf8FailsSymbolsToText) {
    // In turn: a three-byte sequence cut after two bytes, an overlong form, an encoded surrogate
    // (U+D800) and a byte that never occurs in UTF-8.
    for (const char *bad : {"a\xe3\x81", "\xc0\xaf", "\xed\xa0\x80", "\xff"}) {
        SCOPED_TRACE(bad);
        std::string text;
        EXPECT_FALSE(to_text(bad, &text));
    }
}

TEST(AribSymbols, EveryTextFormComesBackToItsSymbol) {
    std::set<std::string> symbols;
    size_t with_text = 0;
    for (const dmspu_arib_symbol &row : dmspu_arib_symbol_table) {
        // insert reports false in second for a duplicate, so each symbol may stand in the table
        // once.
        EXPECT_TRUE(symbols.insert(row.symbol).second) << row.symbol;
        if (!row.text) continue;
        ++with_text;
        std::string text;
        ASSERT_TRUE(to_text(row.symbol, &text));
        EXPECT_EQ(row.text, text);
        // This also keeps the text forms distinct: if two symbols shared one, at most one of them
        // could come back.
        EXPECT_EQ(row.symbol, to_symbols(row.text));
    }
    EXPECT_EQ(107u, with_text);  // 70 symbols that are their own text, 37 marks
}

// Every cell of rows 85, 86 and 90-94 that has a character, through the additional symbols
// set and through the Kanji set, decodes to one symbol of the table, no two cells alike.
TEST(AribSymbols, DecodedCellsAreSymbolsOfTheTable) {
    std::set<std::string> table;
    for (const dmspu_arib_symbol &row : dmspu_arib_symbol_table) table.insert(row.symbol);
    for (const char set : {'\x3b', '\x42'}) {
        SCOPED_TRACE(set == '\x3b' ? "additional symbols set" : "Kanji set");
        // A new set for each designation: the two may share characters, but within one no
        // character may repeat.
        std::set<std::string> seen;
        for (int row : {85, 86, 90, 91, 92, 93, 94}) {
            for (int cell = 1; cell <= 94; ++cell) {
                // An escape sequence selects the set, then row and cell follow, each offset by
                // 0x20. Row 85 cell 1 becomes 0x75 0x21 and row 94 cell 94 becomes 0x7e 0x7e.
                const std::string bytes = {'\x1b', '\x24', set, static_cast<char>(row + 0x20),
                                           static_cast<char>(cell + 0x20)};
                const std::string c = decode(bytes);
                if (c.empty()) continue;
                EXPECT_TRUE(table.count(c)) << row << "/" << cell;
                EXPECT_TRUE(seen.insert(c).second) << row << "/" << cell;
            }
        }
        // Cells that decode to nothing are skipped above, so without this count a decoder that
        // dropped cells would still pass.
        EXPECT_EQ(493u, seen.size());
    }
    // The marks of row 90 cells 48-84 are the table's 37 marks in order.
    std::string marks;
    // 84 - 48 + 1 = 37 cells. The row byte 0x7a is 90 + 0x20, and the cell bytes run from 0x50 to
    // 0x74.
    for (int cell = 48; cell <= 84; ++cell) {
        std::string text;
        ASSERT_TRUE(to_text(
            decode({'\x1b', '\x24', '\x3b', '\x7a', static_cast<char>(cell + 0x20)}), &text));
        marks += text;
    }
    EXPECT_EQ(
        "[HV][SD][\xef\xbc\xb0][\xef\xbc\xb7][MV][\xe6\x89\x8b][\xe5\xad\x97][\xe5\x8f\x8c]"
        "[\xe3\x83\x87][\xef\xbc\xb3][\xe4\xba\x8c][\xe5\xa4\x9a][\xe8\xa7\xa3][SS]"
        "[\xef\xbc\xa2][\xef\xbc\xae]\xe2\x96\xa0\xe2\x97\x8f[\xe5\xa4\xa9][\xe4\xba\xa4]"
        "[\xe6\x98\xa0][\xe7\x84\xa1][\xe6\x96\x99][\xe9\x8d\xb5][\xe5\x89\x8d][\xe5\xbe\x8c]"
        "[\xe5\x86\x8d][\xe6\x96\xb0][\xe5\x88\x9d][\xe7\xb5\x82][\xe7\x94\x9f][\xe8\xb2\xa9]"
        "[\xe5\xa3\xb0][\xe5\x90\xb9][PPV](\xe7\xa7\x98)(\xe4\xbb\x96)",
        marks);
}
