// Regular expressions: results checked against grep -E on the same patterns and lines,
// replacement, splitting, placeholder rewriting, empty matches, regex arrays, and eight
// threads searching with captures at once.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "testing/pu_test_support.h"
#include "util/charset/pcu_regex.h"
#include "util/pu_log.h"
#include "util/pu_thread.h"

namespace {

// Oniguruma's option bits. Its header cannot be included here: it defines struct re_registers,
// as does the <regex.h> that GoogleTest includes.
constexpr uint32_t ONIG_OPTION_NONE = 0;
constexpr uint32_t ONIG_OPTION_IGNORECASE = 1;
constexpr uint32_t ONIG_OPTION_POSIX_REGION = 0x800;

// Owns one compiled pattern for the length of a scope. A constructor cannot use ASSERT_TRUE, which
// returns from its function, so a pattern that fails to compile is only recorded by EXPECT_TRUE
// and r stays null; tests that go on to rely on it assert r first. Copying is deleted because two
// holders of one pointer would free it twice.
struct regex_holder {
    pcu_regex *r = nullptr;
    regex_holder(const char *pattern, uint32_t options = ONIG_OPTION_NONE) {
        EXPECT_TRUE(pcu_regex_create(&r, pattern, options)) << pattern;
    }
    ~regex_holder() { pcu_regex_free(r); }
    regex_holder(const regex_holder &) = delete;
    regex_holder &operator=(const regex_holder &) = delete;
};

// Output array for split and match calls, and input list of patterns for the array tests. get()
// copies the entries into std::string, so the result stays valid when the array is filled again by
// a later call.
struct strings {
    pu_str_array a;
    strings() { pu_str_array_init(&a); }
    ~strings() { pu_str_array_free(&a); }
    std::vector<std::string> get() const {
        std::vector<std::string> v;
        for (uint32_t i = 0; i < pu_array_count(&a.list); ++i)
            v.emplace_back(pu_str_array_get_pos(&a, i));
        return v;
    }
};

struct bytes {
    pu_uchar_array a;
    bytes() { pu_uchar_array_init(&a); }
    ~bytes() { pu_array_free(&a); }
    std::string str() const { return pu_uchar_array_str(&a); }
};

// Runs one search and returns the whole matches as half-open byte offsets: "b+" in "abbcbdbbb"
// gives {1, 3} for the first match. A maximum of 0 sets no limit.
std::vector<std::pair<uint32_t, uint32_t>> ranges(pcu_regex *r, const char *text,
                                                  uint32_t maximum = 0) {
    pu_array list;
    pu_array_init(&list, sizeof(pcu_regex_range));
    // A starting value that the searches here would not produce, so a search that leaves count
    // unwritten fails the comparison with the list below.
    uint32_t count = 99;
    std::vector<std::pair<uint32_t, uint32_t>> out;
    EXPECT_TRUE(pcu_regex_search(r, text, maximum, &count, &list));
    EXPECT_EQ(count, pu_array_count(&list));
    for (uint32_t i = 0; i < pu_array_count(&list); ++i) {
        const auto *m = static_cast<const pcu_regex_range *>(pu_array_get_pos(&list, i));
        out.emplace_back(m->start, m->end);
    }
    pu_array_free(&list);
    return out;
}

std::string shell_quote(const std::string &s) {
    std::string out = "'";
    for (char ch : s) {
        if (ch == '\'')
            out += "'\\''";
        else
            out += ch;
    }
    return out + "'";
}

// Entry i is written as line i + 1 of the file given to grep, so an entry must not contain a
// newline: it would shift the numbers of the entries after it. New entries need no expected
// result, as grep supplies it.
const std::vector<std::string> kLines = {
    "abc",
    "xabcx",
    "ABC",
    "a1c",
    "a123b",
    "12",
    "1234",
    "Hello",
    "hello world",
    "foobaz",
    "barbaz",
    "bazfoo",
    "color",
    "colour",
    "xx",
    "xxxx",
    "[[IP]]:[[PORT]]",
    "caf\xC3\xA9",
    "",
    "  tabs\tand spaces",
    "ababab",
    "grey gray",
    "price $42",
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
    "a.b",
    "na\xC3\xAFve",
    "x",
    "dlna=\"urn:x\" y",
    "A-B_C",
};

TEST(PcuRegex, MatchesTheSameLinesAsGrepE) {
    const char *patterns[] = {
        "abc",
        "^abc",
        "abc$",
        "a.c",
        "a[0-9]+b",
        "[[:digit:]]{3}",
        "^[[:upper:]][[:lower:]]+$",
        "(foo|bar)baz",
        "colou?r",
        "x{2,3}",
        "^x{2,3}$",
        "[^a-z ]",
        "\\.",
        "\\[\\[IP\\]\\]",
        "caf\xC3\xA9",
        "^$",
        "a|b|c",
        "[[:space:]]+",
        "^(ab)+$",
        "gr[ae]y",
        "\\$[0-9]+",
        "^.{5}$",
        "^.{3}$",
        "^na.ve$",
        "dlna=\"[^\"]+\"",
        "^[A-Z_-]+$",
        "(^|[^a-z])abc([^a-z]|$)",
    };
    pu_testing::scratch_dir dir;
    const std::string path = dir.file("lines.txt");
    std::string all;
    for (const auto &l : kLines) all += l + "\n";
    ASSERT_TRUE(pu_testing::write_file(path, all));

    for (const char *pattern : patterns) {
        int status = -1;
        // The UTF-8 locale makes grep count characters and not bytes, which "^na.ve$" needs
        // because the dot there stands for a two-byte character. cut keeps only the number before
        // the first colon. The shell reports the status of cut, the last command, so a pattern
        // that matches no line does not fail the assertion below.
        const std::string out = pu_testing::run_command(
            "LC_ALL=C.UTF-8 grep -n -E -e " + shell_quote(pattern) + " " + path + " | cut -d: -f1",
            &status);
        ASSERT_EQ(status, 0) << pattern;
        std::vector<bool> expected(kLines.size(), false);
        size_t pos = 0;
        while (pos < out.size()) {
            size_t nl = out.find('\n', pos);
            if (nl == std::string::npos) nl = out.size();
            // grep counts lines from 1 and the vector from 0: an output line "3" marks
            // expected[2]. at() throws if a number lies outside the list.
            expected.at(std::stoul(out.substr(pos, nl - pos)) - 1) = true;
            pos = nl + 1;
        }
        regex_holder r(pattern);
        ASSERT_NE(r.r, nullptr);
        // Goes through the lines grep did not print as well, so a match too many fails just like a
        // missing one.
        for (size_t i = 0; i < kLines.size(); ++i) {
            EXPECT_EQ(pcu_regex_match(r.r, kLines[i].c_str()), expected[i])
                << "pattern " << pattern << " line " << testing::PrintToString(kLines[i]);
        }
    }
}

TEST(PcuRegex, MatchedSubstringsAgreeWithGrepO) {
    // Patterns whose leftmost match is the same under POSIX leftmost-longest and Oniguruma's
    // leftmost-first rules, so grep -o is an oracle for every match.
    const char *patterns[] = {
        "[0-9]+",  "(ab)+", "x{2,3}",       "[[:alpha:]]+", "\\[\\[[A-Z0-9]+\\]\\]",
        "gr[ae]y", "[^ ]+", "\xE6\x9C\xAC."};
    pu_testing::scratch_dir dir;
    for (const char *pattern : patterns) {
        regex_holder r(pattern);
        ASSERT_NE(r.r, nullptr);
        for (const auto &line : kLines) {
            // Each pattern here needs at least one character, so an empty line has no match to
            // compare.
            if (line.empty()) continue;
            const std::string path = dir.file("line.txt");
            ASSERT_TRUE(pu_testing::write_file(path, line + "\n"));
            // The status is not asked for, since grep exits with 1 when nothing matches. In that
            // case the output is empty and the expected list stays empty too.
            const std::string out = pu_testing::run_command("LC_ALL=C.UTF-8 grep -o -E -e " +
                                                            shell_quote(pattern) + " " + path);
            std::vector<std::string> expected;
            size_t pos = 0;
            while (pos < out.size()) {
                size_t nl = out.find('\n', pos);
                expected.push_back(out.substr(pos, nl - pos));
                pos = nl + 1;
            }
            strings got;
            // The lists must agree in number, order and text. For example, "x{2,3}" on "xxxx"
            // gives just "xxx", because the single x left over is too short for a second match.
            ASSERT_TRUE(pcu_regex_get_matches(r.r, line.c_str(), 0, &got.a));
            EXPECT_EQ(got.get(), expected) << pattern << " on " << line;
        }
    }
}

// Filled by capture() and read by the compile error test, which clears it before use.
std::vector<std::string> warnings;

// Log callback that keeps warnings only, joined as "tag: text". Text beyond 511 characters is cut
// by vsnprintf.
void capture(uint32_t level, int, const char *tag, const char *format, va_list args, void *) {
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    if (level == PU_LOG_LEVEL_WARNING) warnings.push_back(std::string(tag) + ": " + text);
}

TEST(PcuRegex, CompileErrorIsLoggedWithOnigurumaMessage) {
    pu_log_callback cb = {capture, nullptr, nullptr, nullptr};
    ASSERT_TRUE(pu_log_set_callback(&cb));
    pu_log_set_level(PU_LOG_LEVEL_DEBUG);
    warnings.clear();
    // Starts as a non-null value that must not be dereferenced, so the check below proves that a
    // failed create writes null rather than leaving the pointer alone.
    pcu_regex *r = reinterpret_cast<pcu_regex *>(1);
    EXPECT_FALSE(pcu_regex_create(&r, "a(b", ONIG_OPTION_NONE));
    EXPECT_EQ(r, nullptr);
    ASSERT_EQ(warnings.size(), 1u);
    // rfind with position 0 can only match at the start, which makes this a prefix test. The next
    // check asks for some text after the prefix without fixing Oniguruma's wording.
    EXPECT_EQ(warnings[0].rfind("pcu_regex: onig_new: ", 0), 0u) << warnings[0];
    EXPECT_GT(warnings[0].size(), std::string("pcu_regex: onig_new: ").size());
    pu_log_reset();
}

TEST(PcuRegex, OptionsAreTakenFromOnigurumaBits) {
    regex_holder icase("abc", ONIG_OPTION_IGNORECASE);
    EXPECT_TRUE(pcu_regex_match(icase.r, "xABCx"));
    regex_holder plain("abc");
    EXPECT_FALSE(pcu_regex_match(plain.r, "xABCx"));
    // 19: case-insensitive, extended form (white space in the pattern ignored), longest.
    regex_holder nineteen("a b  c", 19);
    EXPECT_TRUE(pcu_regex_match(nineteen.r, "xAbCx"));
    // The blanks are dropped from the pattern, not from the text: the pattern becomes "abc", which
    // "a b c" does not contain.
    EXPECT_FALSE(pcu_regex_match(nineteen.r, "a b c"));
}

TEST(PcuRegex, PosixRegionBitIsNeverPassedOn) {
    // With this bit Oniguruma would write POSIX pairs through the region; the sanitizers
    // catch that if it ever reaches a search.
    regex_holder r("(a)(b)(c)(d)?", ONIG_OPTION_POSIX_REGION);
    ASSERT_NE(r.r, nullptr);
    // The optional fourth group takes part only in the second match, which therefore ends at 10
    // and not at 9. The results must stay the same over repeated searches with one regex.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(ranges(r.r, "xabcx abcd"),
                  (std::vector<std::pair<uint32_t, uint32_t>>{{1, 4}, {6, 10}}));
    }
}

TEST(PcuRegex, SearchReportsWholeMatchesUpToMaximum) {
    regex_holder r("b+");
    using v = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(ranges(r.r, "abbcbdbbb"), (v{{1, 3}, {4, 5}, {6, 9}}));
    EXPECT_EQ(ranges(r.r, "abbcbdbbb", 2), (v{{1, 3}, {4, 5}}));
    EXPECT_EQ(ranges(r.r, "xyz"), v{});
    uint32_t count = 7;
    // A null list is allowed when only the number of matches is wanted.
    EXPECT_TRUE(pcu_regex_search(r.r, "bab", 0, &count, nullptr));
    EXPECT_EQ(count, 2u);
    // Anchors keep their meaning after the first match: ^ is the start of the text.
    regex_holder anchored("^a");
    EXPECT_EQ(ranges(anchored.r, "aaa"), (v{{0, 1}}));
}

TEST(PcuRegex, EmptyMatchesAdvanceByOneCharacter) {
    using v = std::vector<std::pair<uint32_t, uint32_t>>;
    regex_holder astar("a*");
    // At 0 the b allows only an empty match, so the search steps on to 1 and finds "aaa" as {1,
    // 4}. The empty match at 4, directly after it, is reported too, and so is the one at the end
    // of the text.
    EXPECT_EQ(ranges(astar.r, "baaac"), (v{{0, 0}, {1, 4}, {4, 4}, {5, 5}}));
    EXPECT_EQ(ranges(astar.r, ""), (v{{0, 0}}));
    bytes out;
    uint32_t count = 0;
    ASSERT_TRUE(pcu_regex_replace(astar.r, "baaac", "-", 0, &count, &out.a));
    // The four matches above each become a dash, and the characters stepped over are kept: dash,
    // b, dash for "aaa", dash for the empty match at 4, c, dash.
    EXPECT_EQ(out.str(), "-b--c-");
    EXPECT_EQ(count, 4u);
    regex_holder xstar("x*");
    // Steps over whole UTF-8 characters, so no piece splits a character.
    EXPECT_EQ(ranges(xstar.r, "\xE6\x97\xA5\xC3\xA9"), (v{{0, 0}, {3, 3}, {5, 5}}));
}

TEST(PcuRegex, ReplaceIsLiteralAndHonoursMaximum) {
    regex_holder r("o");
    bytes out;
    uint32_t count = 0;
    ASSERT_TRUE(pcu_regex_replace(r.r, "foo boo", "0", 1, &count, &out.a));
    EXPECT_EQ(out.str(), "f0o boo");
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(out.a.used, 8u) << "text and its NUL";
    // $0, \1 and & refer to matched text in other replacement syntaxes; here they must come out as
    // written. The same output array is used again, and each call replaces its former content.
    ASSERT_TRUE(pcu_regex_replace(r.r, "foo boo", "[$0\\1&]", 0, &count, &out.a));
    EXPECT_EQ(out.str(), "f[$0\\1&][$0\\1&] b[$0\\1&][$0\\1&]");
    EXPECT_EQ(count, 4u);
    ASSERT_TRUE(pcu_regex_replace(r.r, "xyz", "0", 0, &count, &out.a));
    EXPECT_EQ(out.str(), "xyz");
    EXPECT_EQ(count, 0u);
    // The count may be null. An empty text without a match is a success with an empty result,
    // unlike in pcu_regex_array_replace_by_param.
    ASSERT_TRUE(pcu_regex_replace(r.r, "", "0", 0, nullptr, &out.a));
    EXPECT_EQ(out.str(), "");

    regex_holder dlna("dlna=\"[^\"]+\"");
    ASSERT_TRUE(pcu_regex_replace(dlna.r, "<a xmlns:dlna=\"urn:wrong\">", "dlna=\"urn:right/\"", 0,
                                  &count, &out.a));
    EXPECT_EQ(out.str(), "<a xmlns:dlna=\"urn:right/\">");
}

TEST(PcuRegex, SplitKeepsPiecesOfMinimumLength) {
    regex_holder comma(",");
    strings pieces;
    // The third argument is the shortest piece to keep. With 1 the empty piece between the two
    // commas is dropped; with 0 it is kept, as are empty pieces at either end.
    ASSERT_TRUE(pcu_regex_split(comma.r, "a,,b", 1, &pieces.a));
    EXPECT_EQ(pieces.get(), (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(pcu_regex_split(comma.r, "a,,b", 0, &pieces.a));
    EXPECT_EQ(pieces.get(), (std::vector<std::string>{"a", "", "b"}));
    ASSERT_TRUE(pcu_regex_split(comma.r, ",a,", 0, &pieces.a));
    EXPECT_EQ(pieces.get(), (std::vector<std::string>{"", "a", ""}));
    ASSERT_TRUE(pcu_regex_split(comma.r, "abc", 0, &pieces.a));
    EXPECT_EQ(pieces.get(), (std::vector<std::string>{"abc"}));
    regex_holder lf("\n");
    // Splitting at the line feed leaves the carriage return on each piece. A minimum of 2 would
    // drop a piece that is only a carriage return.
    ASSERT_TRUE(pcu_regex_split(lf.r, "<res>a</res>\r\n<res>b</res>\r", 2, &pieces.a));
    EXPECT_EQ(pieces.get(), (std::vector<std::string>{"<res>a</res>\r", "<res>b</res>\r"}));
}

TEST(PcuRegex, ArraysCompileFindAndRemove) {
    strings patterns;
    pu_str_array_cato(&patterns.a, "^a");
    pu_str_array_cato(&patterns.a, "b$");
    pu_str_array_cato(&patterns.a, "c");
    pu_ptr_array array;
    ASSERT_TRUE(pcu_regex_array_create(&array, &patterns.a, ONIG_OPTION_NONE));
    ASSERT_EQ(pu_array_count(&array), 3u);
    // The result is the index of the first regex in array order that matches. "abc" fits both "^a"
    // and "c" and gives 0; without a match the result is the array's count, here 3.
    EXPECT_EQ(pcu_regex_array_find_match(&array, "xxb"), 1u);
    EXPECT_EQ(pcu_regex_array_find_match(&array, "abc"), 0u);
    EXPECT_EQ(pcu_regex_array_find_match(&array, "zzz"), 3u);
    EXPECT_FALSE(pcu_regex_array_remove_object(&array, 3));
    EXPECT_FALSE(pcu_regex_array_remove_object(&array, UINT32_MAX));
    ASSERT_TRUE(pcu_regex_array_remove_object(&array, 0));
    // Removing "^a" moves the others down, so "c" is now at index 1.
    EXPECT_EQ(pcu_regex_array_find_match(&array, "abc"), 1u);
    EXPECT_FALSE(pcu_regex_array_truncate_length_object(&array, 3));
    ASSERT_TRUE(pcu_regex_array_truncate_length_object(&array, 1));
    EXPECT_EQ(pu_array_count(&array), 1u);
    ASSERT_TRUE(pcu_regex_array_truncate_object(&array));
    EXPECT_EQ(pu_array_count(&array), 0u);
    pcu_regex_array_free_object(&array);

    pu_str_array_cato(&patterns.a, "d(");
    // The first three patterns compile and the fourth does not. Creation is all or nothing: the
    // array is left empty, yet still fit to be counted and freed.
    ASSERT_FALSE(pcu_regex_array_create(&array, &patterns.a, ONIG_OPTION_NONE));
    EXPECT_EQ(pu_array_count(&array), 0u);
    pcu_regex_array_free(&array);

    strings none;
    ASSERT_TRUE(pcu_regex_array_create(&array, &none.a, ONIG_OPTION_NONE));
    EXPECT_EQ(pu_array_count(&array), 0u);
    pcu_regex_array_free(&array);
}

TEST(PcuRegex, ReplaceByParamRewritesEachPlaceholder) {
    strings patterns;
    pu_str_array_cato(&patterns.a, "\\[\\[IP\\]\\]");
    pu_str_array_cato(&patterns.a, "\\[\\[IP2\\]\\]");
    pu_str_array_cato(&patterns.a, "\\[\\[PORT\\]\\]");
    pu_ptr_array array;
    ASSERT_TRUE(pcu_regex_array_create(&array, &patterns.a, ONIG_OPTION_NONE));
    pu_param pairs;
    pu_str_array_init(&pairs);
    ASSERT_TRUE(pu_param_set(&pairs, "[[IP]]", "10.0.0.1"));
    ASSERT_TRUE(pu_param_set(&pairs, "[[IP2]]", "fe80::1"));
    ASSERT_TRUE(pu_param_set(&pairs, "[[PORT]]", "8200"));
    ASSERT_TRUE(pu_param_set(&pairs, "unrelated", "zzz"));
    const char *text = "<res>http://[[IP]]:[[PORT]]/a [[IP2]] http://[[IP]]:[[PORT]]/b</res>";
    bytes out;
    // The matched text is the key looked up in the pairs. "[[IP2]]" is not touched by the first
    // pattern, which needs the closing brackets right after IP, and the pair "unrelated" has no
    // effect.
    ASSERT_TRUE(pcu_regex_array_replace_by_param(&array, text, &pairs, 0, &out.a));
    EXPECT_EQ(out.str(), "<res>http://10.0.0.1:8200/a fe80::1 http://10.0.0.1:8200/b</res>");
    // The maximum applies to each regex separately, not to the whole call: each of the three
    // placeholders is replaced once, and the second [[IP]] and [[PORT]] stay.
    ASSERT_TRUE(pcu_regex_array_replace_by_param(&array, text, &pairs, 1, &out.a));
    EXPECT_EQ(out.str(), "<res>http://10.0.0.1:8200/a fe80::1 http://[[IP]]:[[PORT]]/b</res>");

    // Empty text is reported as a failure, but the output is still emptied of the previous result.
    EXPECT_FALSE(pcu_regex_array_replace_by_param(&array, "", &pairs, 0, &out.a));
    EXPECT_EQ(out.str(), "");
    pu_str_array_free(&pairs);
    pcu_regex_array_free(&array);
}

TEST(PcuRegex, IllFormedTextIsSearchedSafely) {
    regex_holder r("a.");
    bytes out;
    // Both characters after an "a" are cut short. The last byte announces a second one that is not
    // there, so a step sized by the lead byte alone would pass the end of the text. Only success
    // is required, not a particular result.
    ASSERT_TRUE(pcu_regex_replace(r.r,
                                  "\xFF"
                                  "a\xE6\x97"
                                  "a\xC3",
                                  "-", 0, nullptr, &out.a));
    regex_holder star("q*");
    // "q*" matches the empty text at 0 at least, and the search must then advance over broken
    // characters and still come to an end.
    EXPECT_FALSE(ranges(star.r, "\xFF\xE6\x97\xC3").empty());
}

// One job per thread. Only its own thread changes failures, and the test reads it after joining,
// so no lock is needed.
struct thread_job {
    pcu_regex *shared;
    int failures = 0;
    int index = 0;
};

// Thread body that uses the regex shared by all eight threads and a private one in turn. Failures
// are counted in the job and checked by the test after the join.
void search_many(void *arg) {
    auto *job = static_cast<thread_job *>(arg);
    pcu_regex *own = nullptr;
    if (!pcu_regex_create(&own, "([0-9]+)-([a-z]+)", ONIG_OPTION_NONE)) {
        ++job->failures;
        return;
    }
    pu_array list;
    pu_array_init(&list, sizeof(pcu_regex_range));
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    // Built to hold two matches for either regex: with index 3, the private one finds "3-abc" and
    // "42-xyz", the shared one "(7)" and "(8)". The index makes the text differ between threads.
    const std::string text = "id " + std::to_string(job->index) + "-abc and 42-xyz, (7)(8)";
    for (int i = 0; i < 400; ++i) {
        uint32_t count = 0;
        if (!pcu_regex_search(job->shared, text.c_str(), 0, &count, &list) || count != 2) {
            ++job->failures;
        }
        if (!pcu_regex_replace(own, text.c_str(), "#", 0, &count, &out) || count != 2) {
            ++job->failures;
        }
        if (!pcu_regex_match(own, "x 1-y") || pcu_regex_match(own, "nothing")) ++job->failures;
    }
    pu_array_free(&list);
    pu_array_free(&out);
    pcu_regex_free(own);
}

TEST(PcuRegex, EightThreadsSearchAtOnce) {
    // Must outlive the threads, since every job borrows this pointer; the joins below come before
    // the holder is destroyed.
    regex_holder shared("\\(([0-9])\\)");
    ASSERT_NE(shared.r, nullptr);
    thread_job jobs[8];
    pu_thread threads[8];
    for (int i = 0; i < 8; ++i) {
        jobs[i].shared = shared.r;
        jobs[i].index = i;
        ASSERT_TRUE(pu_thread_create(&threads[i], 0, search_many, &jobs[i]));
    }
    for (auto &t : threads) EXPECT_TRUE(pu_thread_join(&t));
    for (const auto &j : jobs) EXPECT_EQ(j.failures, 0);
}

}  // namespace
