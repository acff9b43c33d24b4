// Detection accuracy on held-out text: passages and titles that the table generator never saw
// (see tools/make_samples.py), converted with the system's iconv into each encoding and cut to
// a fixed number of bytes at a character boundary. Prints the accuracy per encoding and sample
// length, and requires 95 of 100 samples of 200 bytes or more to be detected correctly, for
// clean passages and for passages that mix the language with Latin words, digits and
// punctuation (windows-1251 97 of 100 there: Cyrillic tags are mostly in it). Short titles
// (20 to 60 bytes) are printed; English ones in UTF-8 with a few symbols must all be UTF-8.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testing/pu_test_support.h"
#include "util/charset/pcu_detector.h"

namespace {

struct encoded_text {
    std::string bytes;
    std::vector<size_t> ends;  // end offset of each converted character
};

// Converts UTF-8 text character by character, leaving out characters the target lacks.
encoded_text encode(const std::string &utf8, const char *charset) {
    encoded_text out;
    iconv_t cd = iconv_open(charset, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return out;
    size_t i = 0;
    while (i < utf8.size()) {
        size_t n = 1;
        unsigned char lead = static_cast<unsigned char>(utf8[i]);
        if (lead >= 0xF0) {
            n = 4;
        } else if (lead >= 0xE0) {
            n = 3;
        } else if (lead >= 0xC0) {
            n = 2;
        }
        char buf[16];
        char *in = const_cast<char *>(utf8.data() + i);
        size_t inleft = n < utf8.size() - i ? n : utf8.size() - i;
        char *o = buf;
        size_t oleft = sizeof(buf);
        if (iconv(cd, &in, &inleft, &o, &oleft) != static_cast<size_t>(-1) && o > buf) {
            out.bytes.append(buf, o - buf);
            out.ends.push_back(out.bytes.size());
        }
        i += n;
    }
    iconv_close(cd);
    return out;
}

// The shortest prefix of whole characters of at least length bytes; empty when too short.
std::string cut(const encoded_text &text, size_t length) {
    for (size_t end : text.ends) {
        if (end >= length) return text.bytes.substr(0, end);
    }
    return std::string();
}

// The lines of fixture <set>_<language>.txt.
std::vector<std::string> passages(const char *language, const char *set = "heldout") {
    std::string data = pu_testing::read_file(std::string(PU_TEST_FIXTURE_DIR) + "/" + set + "_" +
                                             language + ".txt");
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < data.size()) {
        size_t nl = data.find('\n', start);
        if (nl == std::string::npos) nl = data.size();
        if (nl > start) lines.push_back(data.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// The answer of a detector with the given language preference.
std::string detect(const std::string &bytes, uint32_t locale) {
    pcu_detector *d = nullptr;
    if (!pcu_detector_create(&d)) return "?";
    pcu_detector_set_locale(d, locale);
    char name[PCU_DETECTOR_CHARSET_SIZE] = "";
    if (!pcu_detector_feed(d, bytes.data(), bytes.size()) || !pcu_detector_get_charset(d, name)) {
        name[0] = '\0';
    }
    pcu_detector_free(d);
    return name;
}

struct encoding_case {
    const char *iconv_name;
    const char *expected;
    std::vector<const char *> languages;
    uint32_t locale;
    bool checked = true;  // false: printed only
};

const size_t kLengths[] = {20, 50, 100, 200, 500};

const char *const kLocaleNames[] = {"all", "ja", "ko"};

// Prints a table of correct answers of 100 per encoding and length, and checks the bars.
void run_table(const std::vector<encoding_case> &cases, const char *set, int bar, int bar_1251) {
    printf("%-20s", (std::string(set) + ": encoding, locale").c_str());
    for (size_t length : kLengths) printf(" %6zu", length);
    printf("   (correct of 100, by sample length in bytes)\n");
    for (const encoding_case &c : cases) {
        std::vector<std::string> texts;
        for (const char *language : c.languages) {
            for (const std::string &p : passages(language, set)) texts.push_back(p);
        }
        ASSERT_GE(texts.size(), 100u) << c.iconv_name;
        printf("%-20s", (std::string(c.iconv_name) + ", " + kLocaleNames[c.locale]).c_str());
        for (size_t length : kLengths) {
            int correct = 0;
            std::string wrong;
            for (size_t i = 0; i < 100; i++) {
                // Mixed-language encodings take their samples from every language in turn.
                const std::string &text =
                    texts[(i % c.languages.size()) * (texts.size() / c.languages.size()) +
                          i / c.languages.size()];
                std::string sample = cut(encode(text, c.iconv_name), length);
                if (sample.empty() && !c.checked) continue;  // the set lacks characters
                ASSERT_FALSE(sample.empty()) << c.iconv_name << " sample " << i;
                std::string got = detect(sample, c.locale);
                if (got == c.expected) {
                    correct++;
                } else if (wrong.size() < 200) {
                    wrong += " " + got;
                }
            }
            printf(" %6d", correct);
            if (length >= 200 && c.checked) {
                const int need = strcmp(c.expected, "windows-1251") == 0 ? bar_1251 : bar;
                EXPECT_GE(correct, need)
                    << set << " " << c.iconv_name << " (" << kLocaleNames[c.locale] << ") at "
                    << length << " bytes; wrong answers:" << wrong;
            }
        }
        printf("\n");
    }
}

}  // namespace

TEST(PcuDetectorAccuracy, HeldOutSamplesPerEncodingAndLength) {
    // Without a language preference (all probers), then with the preference of the language.
    const std::vector<encoding_case> cases = {
        {"CP932", "CP932", {"ja"}, PCU_DETECTOR_LOCALE_ALL},
        {"EUC-JP", "EUC-JP", {"ja"}, PCU_DETECTOR_LOCALE_ALL},
        {"ISO-2022-JP", "ISO-2022-JP", {"ja"}, PCU_DETECTOR_LOCALE_ALL},
        {"UTF-8", "UTF-8", {"ja", "zh_CN", "zh_TW", "ko", "ru"}, PCU_DETECTOR_LOCALE_ALL},
        {"EUC-KR", "EUC-KR", {"ko"}, PCU_DETECTOR_LOCALE_ALL},
        {"GB18030", "gb18030", {"zh_CN"}, PCU_DETECTOR_LOCALE_ALL},
        {"BIG5", "Big5", {"zh_TW"}, PCU_DETECTOR_LOCALE_ALL},
        {"KOI8-R", "KOI8-R", {"ru"}, PCU_DETECTOR_LOCALE_ALL},
        {"CP1251", "windows-1251", {"ru"}, PCU_DETECTOR_LOCALE_ALL},
        // The seldom used Cyrillic sets, weighed down against windows-1251, are still found.
        // Mac Cyrillic differs from windows-1251 only in capitals, punctuation and one letter,
        // so many of its samples read as windows-1251: printed, not checked.
        {"MAC-CYRILLIC", "x-mac-cyrillic", {"ru"}, PCU_DETECTOR_LOCALE_ALL, false},
        {"IBM866", "IBM866", {"ru"}, PCU_DETECTOR_LOCALE_ALL},
        {"IBM855", "IBM855", {"ru"}, PCU_DETECTOR_LOCALE_ALL},
        {"ISO-8859-5", "ISO-8859-5", {"ru"}, PCU_DETECTOR_LOCALE_ALL},
        {"CP932", "CP932", {"ja"}, PCU_DETECTOR_LOCALE_JAPANESE},
        {"EUC-JP", "EUC-JP", {"ja"}, PCU_DETECTOR_LOCALE_JAPANESE},
        {"ISO-2022-JP", "ISO-2022-JP", {"ja"}, PCU_DETECTOR_LOCALE_JAPANESE},
        {"UTF-8", "UTF-8", {"ja"}, PCU_DETECTOR_LOCALE_JAPANESE},
        {"EUC-KR", "EUC-KR", {"ko"}, PCU_DETECTOR_LOCALE_KOREAN},
        {"UTF-8", "UTF-8", {"ko"}, PCU_DETECTOR_LOCALE_KOREAN},
    };
    run_table(cases, "heldout", 95, 95);
}

TEST(PcuDetectorAccuracy, MixedTextPerEncodingAndLength) {
    const std::vector<encoding_case> cases = {
        {"CP932", "CP932", {"ja"}, PCU_DETECTOR_LOCALE_ALL},
        {"EUC-JP", "EUC-JP", {"ja"}, PCU_DETECTOR_LOCALE_ALL},
        {"UTF-8", "UTF-8", {"ja", "zh_CN", "zh_TW", "ru"}, PCU_DETECTOR_LOCALE_ALL},
        {"GB18030", "gb18030", {"zh_CN"}, PCU_DETECTOR_LOCALE_ALL},
        {"BIG5", "Big5", {"zh_TW"}, PCU_DETECTOR_LOCALE_ALL},
        {"KOI8-R", "KOI8-R", {"ru"}, PCU_DETECTOR_LOCALE_ALL},
        {"CP1251", "windows-1251", {"ru"}, PCU_DETECTOR_LOCALE_ALL},
        {"MAC-CYRILLIC", "x-mac-cyrillic", {"ru"}, PCU_DETECTOR_LOCALE_ALL, false},
        {"CP932", "CP932", {"ja"}, PCU_DETECTOR_LOCALE_JAPANESE},
        {"EUC-JP", "EUC-JP", {"ja"}, PCU_DETECTOR_LOCALE_JAPANESE},
    };
    run_table(cases, "mixed", 95, 97);
}

// Titles are detected whole (20 to 60 bytes). Only the English UTF-8 ones have a bar: with a
// few multi-byte symbols in ASCII text, valid UTF-8 beats every single-byte and Latin answer.
// Under the Japanese preference a Shift_JIS reading of an arrow can still outweigh it, so that
// row is printed only.
TEST(PcuDetectorAccuracy, ShortTitles) {
    const std::vector<encoding_case> cases = {
        {"UTF-8", "UTF-8", {"latin"}, PCU_DETECTOR_LOCALE_ALL},
        {"UTF-8", "UTF-8", {"latin"}, PCU_DETECTOR_LOCALE_JAPANESE, false},
        {"UTF-8", "UTF-8", {"latin"}, PCU_DETECTOR_LOCALE_KOREAN},
        {"UTF-8", "UTF-8", {"ja", "zh_CN", "zh_TW", "ko", "ru"}, PCU_DETECTOR_LOCALE_ALL},
        {"CP932", "CP932", {"ja"}, PCU_DETECTOR_LOCALE_ALL},
        {"EUC-JP", "EUC-JP", {"ja"}, PCU_DETECTOR_LOCALE_ALL},
        {"EUC-KR", "EUC-KR", {"ko"}, PCU_DETECTOR_LOCALE_ALL},
        {"GB18030", "gb18030", {"zh_CN"}, PCU_DETECTOR_LOCALE_ALL},
        {"BIG5", "Big5", {"zh_TW"}, PCU_DETECTOR_LOCALE_ALL},
        {"KOI8-R", "KOI8-R", {"ru"}, PCU_DETECTOR_LOCALE_ALL},
        {"CP1251", "windows-1251", {"ru"}, PCU_DETECTOR_LOCALE_ALL},
        {"CP932", "CP932", {"ja"}, PCU_DETECTOR_LOCALE_JAPANESE},
        {"EUC-KR", "EUC-KR", {"ko"}, PCU_DETECTOR_LOCALE_KOREAN},
    };
    printf("%-24s %7s   (correct of 100 whole titles)\n", "titles: encoding, locale", "");
    for (const encoding_case &c : cases) {
        std::vector<std::string> texts;
        for (const char *language : c.languages) {
            for (const std::string &p : passages(language, "titles")) texts.push_back(p);
        }
        ASSERT_GE(texts.size(), 100u) << c.iconv_name;
        int correct = 0;
        std::string wrong;
        for (size_t i = 0; i < 100; i++) {
            const std::string &text =
                texts[(i % c.languages.size()) * (texts.size() / c.languages.size()) +
                      i / c.languages.size()];
            const encoded_text e = encode(text, c.iconv_name);
            std::string got = detect(e.bytes, c.locale);
            if (got == c.expected) {
                correct++;
            } else if (wrong.size() < 300) {
                wrong += " [" + text + "]=" + got;
            }
        }
        const std::string label = std::string(c.iconv_name) + " " +
                                  (c.languages.size() > 1 ? "all" : c.languages[0]) + ", " +
                                  kLocaleNames[c.locale];
        printf("%-24s %7d\n", label.c_str(), correct);
        if (c.checked && strcmp(c.languages[0], "latin") == 0) {
            EXPECT_EQ(correct, 100) << label << "; wrong answers:" << wrong;
        }
    }
}
