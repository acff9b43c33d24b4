// The nine chapter converters on large chapter lists, each against a bare expat pass with empty
// handlers over the same bytes in the same run (goal: at most 3 times its time). The lists hold
// 10 000 chapters where that stays under the converters' input limit (CC_INPUT_MAX_BYTES);
// formats whose 10 000 chapters are larger get as many as fit, and the count is printed. The
// tree converter to the sharp format also runs against libxml2's parse alone (the read-only
// parse it uses), which it must do and which bounds what it can reach.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <libxml/tree.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "transfer/chapter/chapter_converter.h"
#include "util/pu_array.h"
#include "util/pu_xml_dom.h"

namespace {

constexpr int kChapters = 10000;

// h:mm:ss.mmm of chapter i, 7.25 s apart.
std::string npt(int i) {
    // The int product holds up to i = 296 204, far above kChapters. Chapter 500 is at 3 625 000
    // ms, so the divisions and remainders below give "1:00:25.000"; the hours are neither padded
    // nor wrapped.
    const int ms = i * 7250;
    char text[32];
    snprintf(text, sizeof text, "%d:%02d:%02d.%03d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
             ms % 1000);
    return text;
}

// The times here are plain seconds instead of npt() text, and 7 s apart: i = 2 gives "14.25".
std::string sony(int n) {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<contentInfo xmlns=\"" CC_URN_SONY
                    "\">\n  <content_chapter_info>\n";
    for (int i = 0; i < n; ++i) {
        s += "    <chapter number=\"" + std::to_string(i + 1) + "\">\n      <chapter_point>" +
             std::to_string(i * 7) + ".25</chapter_point>\n      <chapter_title>Scene " +
             std::to_string(i + 1) + "</chapter_title>\n    </chapter>\n";
    }
    return s + "  </content_chapter_info>\n</contentInfo>\n";
}

// The list carries times without titles, and its count follows the chapters.
std::string pana(int n) {
    std::string s =
        "<?xml version=\"1.0\"?>\n<result>\n  <errCode>00</errCode>\n  <state>0</state>\n"
        "  <chapterList>\n";
    for (int i = 0; i < n; ++i) {
        s += "    <item>\n      <index>" + std::to_string(i + 1) + "</index>\n      <timeCode>" +
             npt(i) + "</timeCode>\n    </item>\n";
    }
    return s + "  </chapterList>\n  <total>" + std::to_string(n) + "</total>\n</result>\n";
}

std::string toshiba(int n) {
    std::string s = "<ChapterList xmlns=\"" CC_URN_TOSHIBA "\">\n";
    for (int i = 0; i < n; ++i) {
        s += "  <Chapter ID=\"" + std::to_string(i + 1) + "\" name=\"Scene " +
             std::to_string(i + 1) + "\">" + npt(i) + "</Chapter>\n";
    }
    return s + "</ChapterList>\n";
}

// The total stands in the root's start tag, ahead of the chapters, so it has to match the n that
// the loop writes.
std::string sharp(int n) {
    std::string s = "<?xml version='1.0' encoding='utf-8'?>\n<chapterList total=\"" +
                    std::to_string(n) + "\">\n";
    for (int i = 0; i < n; ++i)
        s += "  <chapter index=\"" + std::to_string(i + 1) + "\">" + npt(i) + "</chapter>\n";
    return s + "</chapterList>\n";
}

// Input of all five converters that read the tag format. Counting the ids from 100000 keeps them
// unique and six digits wide for every n used here.
std::string tag_document(int n) {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TSHR "
        "xmlns=\"urn:schemas-harlok-com:tshr-1-0\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n  <item>\n    <tagList>\n";
    for (int i = 0; i < n; ++i) {
        s += "      <tag id=\"uuid:" + std::to_string(100000 + i) +
             "\" type=\"Chapter\">\n        <posTime>" + npt(i) +
             "</posTime>\n        <dc:title>Scene " + std::to_string(i + 1) +
             "</dc:title>\n      </tag>\n";
    }
    return s + "    </tagList>\n  </item>\n</TSHR>\n";
}

// The largest list of at most kChapters that the converters take.
std::string sized(std::string (*make)(int), int *count) {
    int n = kChapters;
    std::string text = make(n);
    // Shrinks n in proportion to the excess, less 2 %: a text twice the limit takes n from 10 000
    // to 4900. The size is not strictly proportional to n, because of the fixed head and tail and
    // the varying digits, so the new text is measured again. Each round lowers n, and the product
    // is taken in double so that it cannot overflow an int.
    while (text.size() > CC_INPUT_MAX_BYTES) {
        n = static_cast<int>(static_cast<double>(n) * CC_INPUT_MAX_BYTES / text.size() * 0.98);
        text = make(n);
    }
    *count = n;
    return text;
}

// The parser handles namespaces, and the final 1 marks the text as complete, so a truncated
// document fails. Creating and freeing the parser are part of the measured time.
bool bare_expat(const std::string &text) {
    XML_Parser p = XML_ParserCreateNS(nullptr, ' ');
    const bool ok = XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    return ok;
}

// Freeing the tree counts towards the time, as the release of the output does for the converters.
bool tree_alone(const std::string &text) {
    xmlDoc *doc =
        pu_xml_dom_doc_parse_read_only(text.data(), text.size(), CC_INPUT_MAX_DEPTH, nullptr);
    if (doc != nullptr) xmlFreeDoc(doc);
    return doc != nullptr;
}

// Fixes the extra arguments so that this converter fits the signature of converter::run.
pu_bool pemra2pemra_all(const char *input, pu_uchar_array *out) {
    return cc_pemra2pemra(input, "item1", "", "*", "", out);
}

struct converter {
    const char *name;
    std::string (*make)(int);
    pu_bool (*run)(const char *, pu_uchar_array *);
};

// The position of a row is the benchmark's argument, so the range registered below follows the
// size of this table.
const converter kConverters[] = {
    {"sony2pemra", sony, cc_sony2pemra},
    {"pana2pemra", pana, cc_pana2pemra},
    {"toshiba2pemra", toshiba, cc_toshiba2pemra},
    {"sharp2pemra", sharp, cc_sharp2pemra},
    {"pemra2sony", tag_document, cc_pemra2sony},
    {"pemra2pana", tag_document, cc_pemra2pana},
    {"pemra2toshiba", tag_document, cc_pemra2toshiba},
    {"pemra2sharp", tag_document, cc_pemra2sharp},
    {"pemra2pemra", tag_document, pemra2pemra_all},
};

// The callables passed in capture by reference, which is how their results get back to the caller.
template <typename F>
double seconds(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_converter_against_bare_expat(benchmark::State &state) {
    const converter &c = kConverters[state.range(0)];
    int chapters = 0;
    const std::string input = sized(c.make, &chapters);
    std::vector<double> conv, bare, tree;
    // Conversion and reference alternate within each iteration, so a slow spell of the machine
    // tends to affect both sides of the ratio. The input is built once, outside the timing.
    for (auto _ : state) {
        pu_uchar_array out;
        // A new array for each iteration, since the timed lambda frees it.
        pu_uchar_array_init(&out);
        bool ok = true;
        // The caller's whole cost: the conversion and the release of its output.
        conv.push_back(seconds([&] {
            ok = c.run(input.c_str(), &out);
            pu_array_free(&out);
        }));
        bool parsed = true;
        bare.push_back(seconds([&] { parsed = bare_expat(input); }));
        // Only the sharp row adds samples here; for the other rows the vector stays empty, and the
        // floor further down is left out.
        if (c.run == cc_pemra2sharp) tree.push_back(seconds([&] { tree_alone(input); }));
        if (!ok || !parsed) state.SkipWithError("conversion or parse failed");
        // With UseManualTime the reported time is the conversion alone, without the reference
        // passes.
        state.SetIterationTime(conv.back());
    }
    // Takes a copy, so sorting leaves the samples in place. Of seven samples it returns v[3], the
    // fourth smallest, which a single outlier hardly moves.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const double ratio = median(conv) / median(bare);
    state.counters["chapters"] = chapters;
    state.counters["input_KiB"] = static_cast<double>(input.size()) / 1024;
    state.counters["ratio_to_bare_expat"] = ratio;
    // Missing the goal is only printed and does not fail the run; a ratio of exactly 3.0 counts as
    // met.
    printf("goal: %s (%d chapters, %zu bytes) within 3x a bare expat pass: %.2fx: %s\n", c.name,
           chapters, input.size(), ratio, ratio <= 3.0 ? "met" : "not met");
    if (!tree.empty()) {
        // Has the same divisor as the ratio above, so the two compare directly: a ratio of 2.5
        // over a floor of 2.0 leaves 0.5 for the converter's own work.
        const double floor = median(tree) / median(bare);
        state.counters["tree_parse_to_bare_expat"] = floor;
        printf("floor: libxml2's parse alone of the same bytes: %.2fx a bare expat pass\n", floor);
    }
}
// DenseRange includes both ends, hence the - 1: nine rows give the arguments 0 to 8. The fixed
// iteration count sets the number of samples behind each median.
BENCHMARK(BM_converter_against_bare_expat)
    ->DenseRange(0, sizeof kConverters / sizeof kConverters[0] - 1)
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
