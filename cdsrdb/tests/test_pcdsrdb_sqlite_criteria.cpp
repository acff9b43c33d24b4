// One criteria table on the three content database back ends: the current back end, LMT and
// STD, each given the same fixture tree through its own object writes, each searched from the
// root and from two containers, with and without SPTV objects hidden, and each compared with an
// independent Python oracle that reads the stored file ("4.2" or "4.0") itself. The oracle's
// table says where the back ends differ by design.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cdsrdb/pcdsrdb_sqlite2.h"
#include "cdsrdb/tests/pcdsrdb_sqlite_test_support.h"
#include "util/net/pu_ip.h"

namespace {

enum kind { current, lmt, std_variant };

// These names appear in test names and are also passed to the oracle script, which uses them to
// choose the expected answers, so both sides must agree on them.
const char *kind_name(kind k) {
    return k == current ? "current" : k == lmt ? "lmt" : "std";
}

// The parameter pairs a back end with whether SPTV objects are hidden.
class SharedCriteria : public ::testing::TestWithParam<std::tuple<kind, bool>> {
public:
    // Builds the same tree in whichever back end is under test. The template is written beside the
    // database path before the back end is created on that path.
    void SetUp() override {
        path = dir.file("cds.db");
        const kind k = std::get<0>(GetParam());
        if (k == current) {
            pcdsrdb_testing::make_template(path + ".bak");
            db = pcdsrdb_sqlite2_create(path.c_str());
        } else {
            pcdsrdb_sqlite_testing::make_template_4_0(path + ".bak");
            const std::string defs = pcdsrdb_sqlite_testing::definitions_file();
            db = k == lmt ? pcdsrdb_sqlite_create_lmt(path.c_str(), defs.c_str())
                          : pcdsrdb_sqlite_create_std(path.c_str(), defs.c_str());
        }
        ASSERT_NE(db, nullptr);
        ASSERT_TRUE(pcdsrdb_start(db));
        c = pcdsrdb_create_connection(db);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(pcdsrdb_begin(db, c));
        // Only the older back ends are reset before the tree is added; the current one starts from
        // its template as it is.
        if (k != current) {
            ASSERT_TRUE(pcdsrdb_reset(db, c));
        }
        for (const std::string &o : pcdsrdb_sqlite_testing::fixture_tree())
            ASSERT_TRUE(pcdsrdb_create_object(db, c, o.data(), o.size())) << o;
        ASSERT_TRUE(pcdsrdb_create_reference(db, c, "video", "t1", "r1", true));
        // The oracle is a separate process that opens the file itself, so the tree has to be
        // committed before it runs.
        ASSERT_TRUE(pcdsrdb_commit(db, c));
        ASSERT_TRUE(pu_ip_set(&local, "127.0.0.1", 8200));
    }
    void TearDown() override {
        // The connection belongs to the database object, so it is freed first. It is null if SetUp
        // stopped early.
        if (c) pcdsrdb_free_connection(db, c);
        pcdsrdb_free(db);
    }
    static std::string unescape(std::string text) {
        // The ampersand entity is decoded last, so that an escaped entity in an id does not get
        // decoded twice.
        static const std::pair<const char *, char> entities[] = {
            {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
        for (const auto &[entity, ch] : entities) {
            for (size_t at = text.find(entity); at != std::string::npos;
                 at = text.find(entity, at + 1))
                text.replace(at, std::strlen(entity), 1, ch);
        }
        return text;
    }
    // The sorted ids of a result.
    static std::string ids_of(const std::string &didl) {
        std::vector<std::string> ids;
        static const std::regex id("<(?:item|container) id=\"([^\"]*)\"");
        for (std::sregex_iterator i(didl.begin(), didl.end(), id), end; i != end; ++i)
            ids.push_back(unescape((*i)[1]));
        // Sorted and joined with commas to match the form in which the oracle prints its ids, so
        // the two can be compared as plain strings.
        std::sort(ids.begin(), ids.end());
        std::string out;
        for (const std::string &s : ids) out += (out.empty() ? "" : ",") + s;
        return out;
    }
    // The search's error code (0 on success) and its sorted ids.
    uint32_t search(const std::string &container, const std::string &criteria, std::string *ids,
                    uint32_t *total) {
        uint32_t found = 0;
        if (!pcdsrdb_search(db, c, &local, nullptr, container.c_str(), criteria.c_str(), "*",
                            nullptr, 0, 0, "", total, &found, nullptr))
            return pcdsrdb_get_error(db, c);
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        uint32_t returned = 0;
        EXPECT_TRUE(pcdsrdb_make_result(db, c, false, 0, found, &returned, &out));
        *ids = ids_of(out.used ? pu_uchar_array_str(&out) : "");
        pu_array_free(&out);
        // Guards the comparison: a result cut short would otherwise look like a wrong search.
        EXPECT_EQ(returned, found);
        return 0;
    }

    pu_testing::scratch_dir dir;
    std::string path;
    pcdsrdb *db = nullptr;
    pcdsrdb_connection *c = nullptr;
    pu_ip local{};
};

TEST_P(SharedCriteria, MatchesTheOracle) {
    const kind k = std::get<0>(GetParam());
    const bool hide_sptv = std::get<1>(GetParam());
    // The back end and the oracle are told separately to hide SPTV objects, here and by
    // --hide-sptv below; both must be set for the answers to agree.
    if (hide_sptv) {
        ASSERT_TRUE(pcdsrdb_set_connection_parameter(db, c, "disable-sptv-rating", "1"));
    }
    int status = -1;
    const std::string script = std::string(PU_TEST_SOURCE_DIR) + "/pcdsrdb_sqlite_search_oracle.py";
    // Error output is merged in, so a failing script shows its traceback in the assertion message.
    const std::string out = pu_testing::run_command(
        "/usr/bin/python3 " + script + " " + pu_testing::shell_quote(path) + " " + kind_name(k) +
            (hide_sptv ? " --hide-sptv" : "") + " 0 music video 2>&1",
        &status);
    ASSERT_EQ(status, 0) << out;
    std::istringstream lines(out);
    std::string line;
    int compared = 0;
    // One read transaction serves all the searches, including those expected to fail.
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db, c, PCDSRDB_READ));
    while (std::getline(lines, line)) {
        // A line holds container, error code, sorted ids and criteria, separated by tabs. For
        // example, "0", "0", "r1,t1" and the criteria mean that a search from the root succeeds
        // with two ids. The criteria come last and run to the end of the line, so any tab in them
        // is kept.
        const size_t a = line.find('\t');
        const size_t b = line.find('\t', a + 1);
        const size_t d = line.find('\t', b + 1);
        ASSERT_NE(d, std::string::npos) << line;
        const std::string container = line.substr(0, a);
        const uint32_t code = static_cast<uint32_t>(std::stoul(line.substr(a + 1, b - a - 1)));
        const std::string want = line.substr(b + 1, d - b - 1);
        const std::string criteria = line.substr(d + 1);
        std::string ids;
        uint32_t total = 0;
        EXPECT_EQ(search(container, criteria, &ids, &total), code)
            << kind_name(k) << " " << container << ": " << criteria;
        if (code == 0) {
            EXPECT_EQ(ids, want) << kind_name(k) << " " << container << ": " << criteria;
            // n ids are joined by n - 1 commas, so "r1,t1" counts as 2. The empty string needs its
            // own case, as it would otherwise count as 1.
            const uint32_t n =
                want.empty() ? 0
                             : 1 + static_cast<uint32_t>(std::count(want.begin(), want.end(), ','));
            EXPECT_EQ(total, n) << kind_name(k) << " " << container << ": " << criteria;
        }
        ++compared;
    }
    ASSERT_TRUE(pcdsrdb_commit(db, c));
    // Without this, an oracle that printed little or nothing would let the test pass with hardly
    // any searches compared.
    EXPECT_GT(compared, 90);
}

// Three back ends, each with SPTV objects shown and hidden, make six runs with names such as "lmt"
// and "lmt_sptv_hidden".
INSTANTIATE_TEST_SUITE_P(BackEnds, SharedCriteria,
                         ::testing::Combine(::testing::Values(current, lmt, std_variant),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<kind, bool>> &info) {
                             return std::string(kind_name(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) ? "_sptv_hidden" : "");
                         });

}  // namespace
