// SearchCriteria of the current content database back end: the parser's grammar, the SQL and
// the bound values of the translation, the fast count, and whole searches on the fixture tree
// compared with an independent Python oracle that evaluates every case on the stored
// descriptions, including the values that try to change the SQL.
#include <sqlite3.h>

#include <sstream>
#include <string>
#include <vector>

#include "cdsrdb/pcdsrdb_sqlite2_search.h"
#include "cdsrdb/pcdsrdb_sqlite2db_object.h"
#include "cdsrdb/tests/pcdsrdb_sqlite2_query_test_support.h"

namespace {

using pcdsrdb_query_testing::ids_of;

// A null property would otherwise go into std::string as a null pointer, which is undefined
// behaviour.
const char *name_of(const char *property) {
    return property ? property : "?";
}

// A tree as text: relations "property op value", logical nodes "(l and r)", groups "{x}".
std::string describe(const pcdsrdb_sqlite2_search_node *n) {
    // The children of a logical node come through here, so a missing one shows up as a word in the
    // text instead of a crash.
    if (!n) return "null";
    switch (n->kind) {
        // The operator is printed as its number, which the expected texts below use: = is 1, != 2,
        // < 3, <= 4, > 5, >= 6, contains 7, doesNotContain 8, startsWith 9, derivedfrom 13, exists
        // 14, & 15 and !& 16. Renumbering the constants breaks those cases even if the parser
        // still works.
        case PCDSRDB_SQLITE2_SEARCH_RELATION:
            return std::string(name_of(n->property)) + " " + std::to_string(n->op) + " " + n->value;
        case PCDSRDB_SQLITE2_SEARCH_LOGICAL:
            return "(" + describe(n->left) +
                   (n->op == PCDSRDB_SQLITE2_SEARCH_AND ? " and " : " or ") + describe(n->right) +
                   ")";
        // A group has one child, kept in left. Braces set it apart from the parentheses that
        // describe adds around a logical node.
        case PCDSRDB_SQLITE2_SEARCH_GROUP:
            return "{" + describe(n->left) + "}";
        default:
            return "?";
    }
}

// A failed parse must leave the tree pointer null, so that the caller has nothing to free. A
// successful one hands over a tree, which is freed here once its text is made.
std::string parsed(const std::string &text) {
    pcdsrdb_sqlite2_search_node *tree = nullptr;
    if (!pcdsrdb_sqlite2_search_parse(text.c_str(), &tree)) {
        EXPECT_EQ(tree, nullptr);
        return "fails";
    }
    std::string out = describe(tree);
    pcdsrdb_sqlite2_search_node_free(tree);
    return out;
}

TEST(SearchParse, Grammar) {
    // The cases fix these rules. "and" and "or" have equal rank and group from the left, so a or b
    // and c reads as ((a or b) and c). White space must surround an operator, and the two logical
    // words are lower case. The @ is dropped from a name, and res@size becomes size. exists takes
    // a bare true or false, while = refuses a value without quotes. One character more than
    // PCDSRDB_SQLITE2_SEARCH_MAX_VALUE fails.
    const struct {
        std::string text;
        std::string tree;
    } cases[] = {
        {"dc:title = \"Jazz\"", "dc:title 1 Jazz"},
        {"dc:title  =\t\"a b\"", "dc:title 1 a b"},
        {"dc:title = \"\"", "dc:title 1 "},
        {"@id != \"7\"", "id 2 7"},
        {"res@size >= \"5\"", "size 6 5"},
        {"upnp:class derivedfrom \"object.item\"", "upnp:class 13 object.item"},
        {"@refID exists true", "refID 14 true"},
        {"dc:title exists false", "dc:title 14 false"},
        {"pemra:info & \"4\"", "pemra:info 15 4"},
        {"pemra:info !& \"4\"", "pemra:info 16 4"},
        {"dc:title doesNotContain \"x\"", "dc:title 8 x"},
        {"dc:title startsWith \"x\"", "dc:title 9 x"},
        {"dc:title contains \"x\"", "dc:title 7 x"},
        {"dc:title < \"b\" and dc:title <= \"c\" or dc:title > \"d\"",
         "((dc:title 3 b and dc:title 4 c) or dc:title 5 d)"},
        {"dc:title = \"a\" or dc:title = \"b\" and dc:title = \"c\"",
         "((dc:title 1 a or dc:title 1 b) and dc:title 1 c)"},
        {"(dc:title = \"a\")", "{dc:title 1 a}"},
        {"( dc:title = \"a\" or (@id = \"1\") )", "{(dc:title 1 a or {id 1 1})}"},
        {"dc:title = \"a\" and (@id = \"1\" or @id = \"2\")",
         "(dc:title 1 a and {(id 1 1 or id 1 2)})"},
        // A backslash keeps the next character, a quote among them, from closing the value;
        // the value stays as written.
        {"dc:title = \"say \\\"hi\\\"\"", "dc:title 1 say \\\"hi\\\""},
        {"dc:title = \"a\\b\"", "dc:title 1 a\\b"},
        {"dc:title = \"C:\\\\\"", "dc:title 1 C:\\\\"},
        {"dc:title = \"C:\\\"", "fails"},
        // A ")" that closes nothing, or anything after the criteria, fails.
        {"dc:title = \"a\") and garbage", "fails"},
        {"dc:title = \"a\" )", "fails"},
        {"dc:title = \"" + std::string(PCDSRDB_SQLITE2_SEARCH_MAX_VALUE, 'x') + "\"",
         "dc:title 1 " + std::string(PCDSRDB_SQLITE2_SEARCH_MAX_VALUE, 'x')},
        {"dc:title = \"" + std::string(PCDSRDB_SQLITE2_SEARCH_MAX_VALUE + 1, 'x') + "\"", "fails"},
        {"dc:title = \"a\"   ", "dc:title 1 a"},
        {"", "fails"},
        {" dc:title = \"a\"", "fails"},
        {"dc:title=\"a\"", "fails"},
        {"dc:title =\"a\"", "fails"},
        {"dc:title = a", "fails"},
        {"dc:title = \"a", "fails"},
        {"dc:title = \"a\"b", "fails"},
        {"dc:title = \"", "fails"},
        {"dc:title", "fails"},
        {"dc:title =", "fails"},
        {"dc:title like \"a\"", "fails"},
        {"nosuch:name = \"a\"", "fails"},
        {"@nosuch = \"a\"", "fails"},
        {"dc:title exists \"true\"", "fails"},
        {"dc:title exists yes", "fails"},
        {"dc:title = \"a\" AND dc:title = \"b\"", "fails"},
        {"dc:title = \"a\" and", "fails"},
        {"dc:title = \"a\" and ", "fails"},
        {"(dc:title = \"a\")and @id = \"1\"", "fails"},
        {"(dc:title = \"a\"", "fails"},
        {"(dc:title = \"a\" or (@id = \"1\")", "fails"},
        {"dc:title = \"a\" xor @id = \"1\"", "fails"},
    };
    for (const auto &c : cases) EXPECT_EQ(parsed(c.text), c.tree) << c.text;
}

// Checks nesting depth and number of relations at the exact limit and one above it. Walking a tree
// is recursive, as in describe, so these limits also bound the stack that a walk needs.
TEST(SearchParse, LimitsKeepTreesSmall) {
    std::string deep;
    for (int i = 0; i < PCDSRDB_SQLITE2_SEARCH_MAX_DEPTH; ++i) deep += "(";
    deep += "@id = \"1\"";
    for (int i = 0; i < PCDSRDB_SQLITE2_SEARCH_MAX_DEPTH; ++i) deep += ")";
    EXPECT_NE(parsed(deep), "fails");
    EXPECT_EQ(parsed("(" + deep + ")"), "fails");
    // Far deeper nesting fails without exhausting the stack.
    EXPECT_EQ(parsed(std::string(100000, '(')), "fails");

    // Starts at 1 because the text already has one relation, so the loop ends with exactly the
    // permitted number.
    std::string many = "@id = \"1\"";
    for (int i = 1; i < PCDSRDB_SQLITE2_SEARCH_MAX_RELATIONS; ++i) many += " or @id = \"1\"";
    EXPECT_NE(parsed(many), "fails");
    EXPECT_EQ(parsed(many + " or @id = \"1\""), "fails");
}

// A translation in a form that EXPECT_EQ can compare. ok is false after a failed parse as well as
// after a refused translation.
struct translated {
    bool ok = false;
    std::string sql;
    std::vector<std::string> values;  // integers shown as "#digits"
};

// Runs the steps in the order they depend on each other: parse, rewrite, then append the SQL. The
// rewrite gets the address of the root, so the pointer freed at the end is the one it left there.
translated translate(const std::string &text) {
    translated t;
    pcdsrdb_sqlite2_search_node *tree = nullptr;
    if (!pcdsrdb_sqlite2_search_parse(text.c_str(), &tree)) return t;
    EXPECT_TRUE(pcdsrdb_sqlite2_rewrite_search_criteria(&tree));
    pu_uchar_array sql;
    pu_uchar_array_init(&sql);
    pcdsrdb_sqlite2_search_bindings b;
    pcdsrdb_sqlite2_search_bindings_init(&b);
    // The SQL text gets question marks where values belong, and b collects the values in the same
    // order for a later bind.
    t.ok = pcdsrdb_sqlite2db_append_search_tree(&sql, tree, &b);
    pu_uchar_array_cat0(&sql);
    t.sql = pu_uchar_array_str(&sql);
    // The two lists run in parallel: entry i of integer says whether string i is bound as a
    // number. The # keeps the number 3 and the text 3 apart in the comparison.
    for (uint32_t i = 0; i < pu_array_count(&b.values.list); ++i) {
        std::string v = pu_str_array_get_pos(&b.values, i);
        t.values.push_back(pu_uchar_array_get_pos(&b.integer, i) ? "#" + v : v);
    }
    pcdsrdb_sqlite2_search_bindings_free(&b);
    pu_array_free(&sql);
    pcdsrdb_sqlite2_search_node_free(tree);
    return t;
}

// An original has the same oid and rid, so a refID relation first excludes originals. Without
// that, @refID = "5" would also find object 5 itself if it is an original.
TEST(SearchTranslation, TextsAndBoundValues) {
    using values = std::vector<std::string>;
    // A wildcard from the client gets a backslash: a_b% under contains becomes %a\_b\%%, where the
    // first and the last percent sign are the translation's own. Relations with & and !& bind
    // their value twice, because the column is masked and then compared with the same mask. Title
    // equality binds twice as well, once for the whole title and once for the part behind the
    // prefix.
    const struct {
        std::string criteria;
        std::string sql;
        values bound;
    } cases[] = {
        // LIKE patterns escape "%", "_" and "\" and are bound, so an apostrophe needs nothing.
        {"dc:title contains \"a_b%\"", "oc.title LIKE ? ESCAPE '\\'", {"%a\\_b\\%%"}},
        {"dc:title startsWith \"x\\y\"", "oc.title LIKE ? ESCAPE '\\'", {"x\\\\y%"}},
        {"dc:title derivedfrom \"a.b\"", "oc.title LIKE ? ESCAPE '\\'", {"a.b.%"}},
        {"dc:title contains \"O'Neil\"", "oc.title LIKE ? ESCAPE '\\'", {"%O'Neil%"}},
        {"dc:title >= \"O'Neil\"", "oc.title >= ?", {"O'Neil"}},
        // Title equality also compares the text behind a "{{...}}" prefix, in the form of its
        // index; "\\" and "\"" are decoded.
        {"dc:title = \"Jazz\"",
         "( oc.title = ? OR  ( instr(oc.title, '}}') > 0 AND " PCDSRDB_SQLITE2_LOCALIZED_TITLE_KEY
         " = lower(?) )  )",
         {"Jazz", "Jazz"}},
        {"dc:title != \"Jazz\"",
         "( oc.title != ? AND  NOT ( instr(oc.title, '}}') > 0 "
         "AND " PCDSRDB_SQLITE2_LOCALIZED_TITLE_KEY " = lower(?) )  )",
         {"Jazz", "Jazz"}},
        {"dc:title = \"say \\\"hi\\\" C:\\\\\"",
         "( oc.title = ? OR  ( instr(oc.title, '}}') > 0 AND " PCDSRDB_SQLITE2_LOCALIZED_TITLE_KEY
         " = lower(?) )  )",
         {"say \"hi\" C:\\", "say \"hi\" C:\\"}},
        {"dc:title doesNotContain \"a%\"", "oc.title NOT LIKE ? ESCAPE '\\'", {"%a\\%%"}},
        {"dc:title exists true", "oc.title IS NOT NULL", {}},
        {"dc:date exists false", "oc.date IS NULL", {}},
        {"pemra:playCount >= \"3\"", "oc.pemra_play_count >= ?", {"#3"}},
        {"pemra:lastPlayTime < \"-5\"", "oc.pemra_last_play_time < ?", {"#-5"}},
        {"pemra:objectCreateTime > \"1\"", "oc.pemra_object_create_time > ?", {"#1"}},
        {"pemra:info & \"4\"", "oc.pemra_info & ? = ?", {"#4", "#4"}},
        {"pemra:info !& \"4\"", "oc.pemra_info & ? != ?", {"#4", "#4"}},
        {"@id = \"12\"", "oc.oid = ?", {"#12"}},
        {"@parentID != \"1\"", "oc.pid != ?", {"#1"}},
        {"@refID = \"5\"", " oc.oid != oc.rid AND oc.rid = ?", {"#5"}},
        {"@refID exists true", " oc.oid != oc.rid ", {}},
        {"@refID exists false", " oc.oid == oc.rid ", {}},
        {"@id exists true", " 1 ", {}},
        {"@parentID exists false", " 0 ", {}},
        // The class is compared whole: "=" exactly, derivedfrom as the class or one below it,
        // behind the coarse column that an index serves.
        {"upnp:class derivedfrom \"object.item.videoItem.protectedMovie\"", " is_video = 1 ", {}},
        {"upnp:class = \"object.item.videoItem.movie\"",
         "oc.upnp_class = ?",
         {"object.item.videoItem.movie"}},
        {"upnp:class != \"object.item\"", "oc.upnp_class != ?", {"object.item"}},
        {"upnp:class contains \"Item\"", "oc.upnp_class LIKE ? ESCAPE '\\'", {"%Item%"}},
        {"upnp:class derivedfrom \"object.item.audioItem.musicTrack\"",
         "( type2 = 2 AND oc.upnp_class >= ? AND oc.upnp_class < ? AND ( oc.upnp_class = ? OR "
         "oc.upnp_class > ? ) )",
         {"object.item.audioItem.musicTrack", "object.item.audioItem.musicTrack/",
          "object.item.audioItem.musicTrack", "object.item.audioItem.musicTrack."}},
        {"upnp:class derivedfrom \"object.item.textItem\"",
         "( type = 1 AND oc.upnp_class >= ? AND oc.upnp_class < ? AND ( oc.upnp_class = ? OR "
         "oc.upnp_class > ? ) )",
         {"object.item.textItem", "object.item.textItem/", "object.item.textItem",
          "object.item.textItem."}},
        {"upnp:class derivedfrom \"object.container.album.musicAlbum\"",
         "( type = 2 AND oc.upnp_class >= ? AND oc.upnp_class < ? AND ( oc.upnp_class = ? OR "
         "oc.upnp_class > ? ) )",
         {"object.container.album.musicAlbum", "object.container.album.musicAlbum/",
          "object.container.album.musicAlbum", "object.container.album.musicAlbum."}},
        {"upnp:class derivedfrom \"object\"", " 1 ", {}},
        {"upnp:class exists true", " 1 ", {}},
        {"upnp:class exists false", " 0 ", {}},
        // Logical nodes are written flat; only the client's groups become parentheses.
        {"@id = \"1\" or @id = \"2\" and @id = \"3\"",
         "oc.oid = ? OR oc.oid = ? AND oc.oid = ?",
         {"#1", "#2", "#3"}},
        {"(@id = \"1\" or @id = \"2\") and @id = \"3\"",
         "( oc.oid = ? OR oc.oid = ? ) AND oc.oid = ?",
         {"#1", "#2", "#3"}},
    };
    // In the derivedfrom cases the range ends at the class plus a slash, because the slash follows
    // the dot in ASCII. That range still holds neighbours such as musicTrack-x, as the hyphen
    // sorts before the dot, so the inner condition asks for the class itself or something greater
    // than the class plus a dot. The outer parentheses keep that condition together when the
    // client adds its own "and" or "or".
    for (const auto &c : cases) {
        translated t = translate(c.criteria);
        EXPECT_TRUE(t.ok) << c.criteria;
        EXPECT_EQ(t.sql, c.sql) << c.criteria;
        EXPECT_EQ(t.values, c.bound) << c.criteria;
    }
}

// One refused relation makes the translation fail instead of being left out. A class has to be
// object itself or start with object and a dot, which "objects" does not. res@size parses, as the
// grammar test shows, but has no translation here.
TEST(SearchTranslation, RefusedRelations) {
    for (const char *criteria : {
             "upnp:class derivedfrom \"objects\"",
             "upnp:class derivedfrom \"thing.item\"",
             "upnp:genre = \"Jazz\"",
             "res@size > \"1\"",
             // Without the validation's check, a number compared as a number must still be
             // digits.
             "pemra:playCount >= \"0) OR (1=1\"",
             "@id < \"1 OR 1=1\"",
         }) {
        EXPECT_FALSE(translate(criteria).ok) << criteria;
    }
}

// The join appears where derivedfrom names protectedMovie or a class below it, also inside a
// group. Equality and the wider videoItem do without it. Being an inner join, it keeps just the
// rows whose oid has an entry in original_cache.
TEST(SearchTranslation, ProtectedMoviesJoinTheOriginals) {
    for (const auto &[criteria, join] : std::vector<std::pair<std::string, bool>>{
             {"upnp:class derivedfrom \"object.item.videoItem.protectedMovie\"", true},
             {"@id = \"1\" or (upnp:class derivedfrom \"object.item.videoItem.protectedMovie.x\")",
              true},
             {"upnp:class = \"object.item.videoItem.protectedMovie\"", false},
             {"upnp:class derivedfrom \"object.item.videoItem\"", false},
         }) {
        pcdsrdb_sqlite2_search_node *tree = nullptr;
        ASSERT_TRUE(pcdsrdb_sqlite2_search_parse(criteria.c_str(), &tree));
        ASSERT_TRUE(pcdsrdb_sqlite2_rewrite_search_criteria(&tree));
        pu_uchar_array sql;
        pu_uchar_array_init(&sql);
        EXPECT_TRUE(pcdsrdb_sqlite2db_append_search_joins(&sql, tree));
        pu_uchar_array_cat0(&sql);
        // The spaces at both ends are part of the text, so that it can stand between other pieces
        // of a statement.
        EXPECT_EQ(std::string(pu_uchar_array_str(&sql)),
                  join ? " JOIN original_cache orc ON oc.oid = orc.oid " : "")
            << criteria;
        pu_array_free(&sql);
        pcdsrdb_sqlite2_search_node_free(tree);
    }
}

TEST(SearchValues, BindingReadsSignedAndWideDecimals) {
    sqlite3 *h = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &h), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    // typeof shows how the fourth value was stored, which reading it as a column would hide, since
    // SQLite converts on request.
    ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT ?, ?, ?, typeof(?)", -1, &st, nullptr), SQLITE_OK);
    pcdsrdb_sqlite2_search_bindings b;
    pcdsrdb_sqlite2_search_bindings_init(&b);
    // Unsigned decimals above the signed range wrap by 2^64: 18446744073330818816 -
    // 18446744073709551616 = -378732800. The last pair has flag 0, so 7 must stay text although it
    // looks like a number.
    const std::pair<const char *, uint8_t> values[] = {
        {"-12", 1}, {"18446744073709551614", 1}, {"18446744073330818816", 1}, {"7", 0}};
    for (const auto &[v, integer] : values) {
        ASSERT_TRUE(pu_str_array_cato(&b.values, v));
        ASSERT_TRUE(pu_uchar_array_cato(&b.integer, integer));
    }
    ASSERT_TRUE(pcdsrdb_sqlite2_search_bindings_bind(&b, st, 1));
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(st, 0), -12);
    // 2^64 - 2 (the oid no object has) and a date before 1970 written unsigned.
    EXPECT_EQ(sqlite3_column_int64(st, 1), -2);
    EXPECT_EQ(sqlite3_column_int64(st, 2), -378732800);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(sqlite3_column_text(st, 3))), "text");
    sqlite3_finalize(st);

    // Emptied so that the next bind has one value for a statement with one parameter.
    pcdsrdb_sqlite2_search_bindings_free(&b);
    pcdsrdb_sqlite2_search_bindings_init(&b);
    // Twenty digits, as many as the largest unsigned 64-bit value has, but above it. The bind must
    // refuse it and not wrap it, so checking the length alone would not do.
    ASSERT_TRUE(pu_str_array_cato(&b.values, "99999999999999999999"));
    ASSERT_TRUE(pu_uchar_array_cato(&b.integer, 1));
    ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT ?", -1, &st, nullptr), SQLITE_OK);
    EXPECT_FALSE(pcdsrdb_sqlite2_search_bindings_bind(&b, st, 1));
    sqlite3_finalize(st);
    pcdsrdb_sqlite2_search_bindings_free(&b);
    sqlite3_close(h);
}

class SearchDatabase : public pcdsrdb_query_testing::query_database {
protected:
    void SetUp() override {
        query_database::SetUp();
        load_tree();
    }
    // The statement text that prepare_search builds for the root count of the tree.
    std::string count_sql(const char *criteria, pu_bool sptv, pu_bool catv) {
        pcdsrdb_sqlite2_search_node *tree = nullptr;
        EXPECT_TRUE(pcdsrdb_sqlite2_search_parse(criteria, &tree));
        EXPECT_TRUE(pcdsrdb_sqlite2_rewrite_search_criteria(&tree));
        pcdsrdb_sqlite2_visibility v = {PCDSRDB_SQLITE2_ENABLE_MODE_ENABLED, sptv, catv};
        sqlite3_stmt *st = nullptr;
        std::string text;
        // If the prepare fails the text stays empty, which none of the comparisons in the tests
        // below accept.
        if (pcdsrdb_sqlite2db_prepare_search(sc()->handle, &st, "count(*)", 1, 0, 0, &v, nullptr,
                                             tree)) {
            // sqlite3_sql returns memory that belongs to the statement, so the text is copied
            // before the finalize. Bound parameters appear in it as question marks.
            text = sqlite3_sql(st);
            sqlite3_finalize(st);
        }
        pcdsrdb_sqlite2_search_node_free(tree);
        return text;
    }
    // An output line of the script is one case: container, expected return code, expected ids and
    // criteria, separated by tabs. The script works on the database in its own process, so it sees
    // committed data alone. The flag has to match the disable-sptv-rating parameter that the
    // caller has set.
    void compare_with_oracle(bool hide_sptv) {
        int status = -1;
        const std::string script =
            std::string(PU_TEST_SOURCE_DIR) + "/pcdsrdb_sqlite2_search_oracle.py";
        std::string out = pu_testing::run_command(
            "/usr/bin/python3 " + script + " " + pcdsrdb_testing::shell_quote(path_) +
                (hide_sptv ? " --hide-sptv" : "") + " 0 music video 2>&1",
            &status);
        ASSERT_EQ(status, 0) << out;
        std::istringstream lines(out);
        std::string line;
        int compared = 0;
        ASSERT_TRUE(read());
        while (std::getline(lines, line)) {
            // Three tabs split the line and the criteria take the rest, so a tab inside the
            // criteria does no harm.
            size_t a = line.find('\t');
            size_t b = line.find('\t', a + 1);
            size_t d = line.find('\t', b + 1);
            ASSERT_NE(d, std::string::npos) << line;
            const std::string container = line.substr(0, a);
            const uint32_t code = static_cast<uint32_t>(std::stoul(line.substr(a + 1, b - a - 1)));
            const std::string ids = line.substr(b + 1, d - b - 1);
            const std::string criteria = line.substr(d + 1);
            std::string didl;
            uint32_t total = 0;
            uint32_t found = 0;
            // Start 0 and count 0 ask for the whole result, so found and total must both equal the
            // length of the oracle's list.
            uint32_t got =
                search(container, criteria.c_str(), &didl, nullptr, 0, 0, &total, &found);
            EXPECT_EQ(got, code) << container << ": " << criteria;
            // Refused criteria are cases too. Their code has been compared above, and they have no
            // ids to compare.
            if (got == 0 && code == 0) {
                EXPECT_EQ(ids_of(didl), ids) << container << ": " << criteria;
                // A list of n ids has n - 1 commas: t1,t2,t3 gives 1 + 2 = 3. The empty list needs
                // its own branch, or it would count as 1.
                const uint32_t expected =
                    ids.empty()
                        ? 0
                        : 1 + static_cast<uint32_t>(std::count(ids.begin(), ids.end(), ','));
                EXPECT_EQ(total, expected) << container << ": " << criteria;
                EXPECT_EQ(found, expected) << container << ": " << criteria;
            }
            ++compared;
        }
        ASSERT_TRUE(commit());
        // Without this, a script that printed nothing would pass, since the loop would have
        // compared nothing.
        EXPECT_GT(compared, 100);
    }
};

TEST_F(SearchDatabase, MatchesTheOracle) {
    compare_with_oracle(false);
}

TEST_F(SearchDatabase, MatchesTheOracleWithSptvHidden) {
    // The parameter is set before the searches, and the same choice goes to the oracle. Otherwise
    // its lists could still include what the connection hides.
    ASSERT_TRUE(param("disable-sptv-rating", "1"));
    compare_with_oracle(true);
}

TEST_F(SearchDatabase, RootCountOfAllOriginalsUsesTheFastStatement) {
    ASSERT_TRUE(read());
    const char *originals = "upnp:class derivedfrom \"object.item\" and @refID exists false";
    EXPECT_EQ(count_sql(originals, true, true),
              "SELECT count(*) FROM object_cache WHERE enable = 1 AND oid == rid AND type = 1");
    // The order of the two relations does not matter. With both ratings hidden, a condition on the
    // one column sptv_common_catv covers them.
    EXPECT_EQ(
        count_sql("@refID exists false and upnp:class derivedfrom \"object.item\"", false, false),
        "SELECT count(*) FROM object_cache WHERE enable = 1 AND sptv_common_catv = 1 AND "
        "oid == rid AND type = 1");
    // Counts read object_cache alone.
    EXPECT_EQ(count_sql(originals, true, false).rfind("SELECT count(*) FROM object_cache oc ", 0),
              0u);
    // A narrower class than object.item, like a single hidden rating above, leads to the general
    // statement, which is recognised by its alias oc.
    EXPECT_EQ(count_sql("upnp:class derivedfrom \"object.item.audioItem\" and @refID exists false",
                        true, true)
                  .rfind("SELECT count(*) FROM object_cache oc ", 0),
              0u);
    uint32_t n = 0;
    pcdsrdb_sqlite2_search_node *tree = nullptr;
    ASSERT_TRUE(pcdsrdb_sqlite2_search_parse(originals, &tree));
    ASSERT_TRUE(pcdsrdb_sqlite2_rewrite_search_criteria(&tree));
    pcdsrdb_sqlite2_visibility v = {PCDSRDB_SQLITE2_ENABLE_MODE_ENABLED, true, true};
    // Runs the count as well, because the statement text alone does not prove the number. The
    // argument 1 is the oid of the root.
    ASSERT_TRUE(pcdsrdb_sqlite2db_count_search(sc()->handle, 1, &v, tree, &n));
    pcdsrdb_sqlite2_search_node_free(tree);
    // t1 t2 t3 t4 v1 v2 v3 p1 x1; h1 is disabled, r1 and r2 are references.
    EXPECT_EQ(n, 9u);
    ASSERT_TRUE(commit());
}

// A whole-tree count for one class reads index ranges alone; it must count what the rows of the
// same search are, also for the classes that sort between "v" and "v." or are "v." itself,
// and without the root container.
TEST_F(SearchDatabase, RootCountOfOneClassMatchesItsRows) {
    // In ASCII the hyphen comes before the dot and the dot before the slash. So audioItem-x lies
    // between the class and its subclasses, and "audioItem." is the lower edge of the subclasses
    // without being one, while t3 has the class itself. A range with a misplaced edge would count
    // t1 or t2.
    sql("UPDATE object_cache SET upnp_class = 'object.item.audioItem-x' WHERE object_id = 't1'; "
        "UPDATE object_cache SET upnp_class = 'object.item.audioItem.' WHERE object_id = 't2'; "
        "UPDATE object_cache SET upnp_class = 'object.item.audioItem' WHERE object_id = 't3'");
    ASSERT_TRUE(read());
    const char *criteria[] = {
        "upnp:class derivedfrom \"object.item.audioItem\"",
        "upnp:class derivedfrom \"object.item.audioItem.musicTrack\"",
        "upnp:class derivedfrom \"object.item\"",
        "upnp:class derivedfrom \"object.container\"",
        "upnp:class derivedfrom \"object.container.album\"",
        "upnp:class derivedfrom \"object.item.imageItem\"",
    };
    for (const char *c : criteria) {
        // Makes sure that the count below comes from the nested form. Otherwise the comparison
        // with the rows would not test it.
        EXPECT_EQ(count_sql(c, true, true).rfind("SELECT (SELECT count(*) ", 0), 0u) << c;
        // The value goes into both rating flags, so the nested count has to apply the same
        // restriction as the row search.
        for (const bool shown : {true, false}) {
            pcdsrdb_sqlite2_search_node *tree = nullptr;
            ASSERT_TRUE(pcdsrdb_sqlite2_search_parse(c, &tree));
            ASSERT_TRUE(pcdsrdb_sqlite2_rewrite_search_criteria(&tree));
            pcdsrdb_sqlite2_visibility v = {PCDSRDB_SQLITE2_ENABLE_MODE_ENABLED, shown, shown};
            uint32_t n = 0;
            pu_array rows;
            pcdsrdb_sqlite2_object_row_array_init(&rows);
            EXPECT_TRUE(pcdsrdb_sqlite2db_count_search(sc()->handle, 1, &v, tree, &n)) << c;
            // The same tree serves the count and the search, so it is freed after both. Start 0
            // and count 0 fetch the rows without a limit, or the two numbers could differ.
            EXPECT_TRUE(pcdsrdb_sqlite2db_search(sc()->handle, 1, 0, 0, &v, &rows, nullptr, tree))
                << c;
            EXPECT_EQ(n, pu_array_count(&rows)) << c << (shown ? "" : " (hidden ratings)");
            pcdsrdb_sqlite2_object_row_array_free(&rows);
            pcdsrdb_sqlite2_search_node_free(tree);
        }
    }
    // The odd neighbours are no audio items; the class itself is.
    pcdsrdb_sqlite2_search_node *tree = nullptr;
    ASSERT_TRUE(pcdsrdb_sqlite2_search_parse(criteria[0], &tree));
    ASSERT_TRUE(pcdsrdb_sqlite2_rewrite_search_criteria(&tree));
    pcdsrdb_sqlite2_visibility v = {PCDSRDB_SQLITE2_ENABLE_MODE_ENABLED, true, true};
    uint32_t n = 0;
    EXPECT_TRUE(pcdsrdb_sqlite2db_count_search(sc()->handle, 1, &v, tree, &n));
    pcdsrdb_sqlite2_search_node_free(tree);
    // A count taken by other means. The GLOB pattern needs at least one character behind the dot,
    // which leaves out t2, and the hyphen of t1 does not match the dot. oid 1 is the root
    // container. sql() returns text, so n is turned into a string.
    EXPECT_EQ(std::to_string(n),
              sql("SELECT count(*) FROM object_cache WHERE enable = 1 AND oid != 1 AND "
                  "oid == rid AND (upnp_class = 'object.item.audioItem' OR upnp_class GLOB "
                  "'object.item.audioItem.?*')"));
    ASSERT_TRUE(commit());
}

}  // namespace
