// Tests of the older content database back end's SearchCriteria parser, its passes over a tree
// and the statements of both families: the grammar's edge cases, the limits, the rewriting of
// titles and classes, the value check that keeps injected text out, URL localisation, the
// conditions each family writes (with the values bound, never in the text) and the clauses of
// every statement builder, each prepared on the "4.0" schema.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include "cdsrdb/pcdsrdb_sqlite_search.h"
#include "cdsrdb/pcdsrdb_sqlitedb.h"
#include "cdsrdb/tests/pcdsrdb_sqlite_test_support.h"

namespace {

using pcdsrdb_sqlite_testing::definitions_file;

// Parses criteria into a tree and runs the passes on it. The definitions are loaded once per suite
// and shared by its tests, since the nodes point to them; the tree belongs to the single test.
class Criteria : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        defs = new pu_ptr_array;
        pu_ptr_array_init(defs);
        // The loader also fills a list of namespaces. The tests have no use for it, so it is
        // released at once.
        pu_str_array ns;
        pu_str_array_init(&ns);
        ASSERT_TRUE(pcdsrdb_metadata_def_load(&ns, defs, definitions_file().c_str()));
        pu_str_array_free(&ns);
    }
    static void TearDownTestSuite() {
        pcdsrdb_metadata_array_free(defs);
        delete defs;
    }
    // A test may end without a tree, so this can pass null, as the first parse() does too.
    void TearDown() override { pcdsrdb_sqlite_search_node_free(tree); }

    // Releases the previous tree first, so a test can parse many texts in a row. The pointer is
    // cleared before parsing, so that a refused text cannot leave it on the freed tree, which
    // TearDown would then free again.
    bool parse(const std::string &text) {
        pcdsrdb_sqlite_search_node_free(tree);
        tree = nullptr;
        return pcdsrdb_sqlite_search_parse(text.c_str(), &tree, defs);
    }
    // The definition belongs to defs and must not be freed. The result is null when the name is
    // unknown.
    static const pcdsrdb_metadata *def(const char *name) {
        return pcdsrdb_metadata_array_find_by_name_linear(defs, name);
    }
    // The tree in a compact form: (op left right), [group], name#op"value".
    static std::string shape(const pcdsrdb_sqlite_search_node *n) {
        if (!n) return "-";
        switch (n->kind) {
            case PCDSRDB_SQLITE2_SEARCH_LOGICAL:
                return std::string("(") + (n->op == PCDSRDB_SQLITE2_SEARCH_AND ? "and " : "or ") +
                       shape(n->left) + " " + shape(n->right) + ")";
            case PCDSRDB_SQLITE2_SEARCH_GROUP:
                return "[" + shape(n->left) + "]";
            // A relation, the leaf of the tree. The operator appears as its number, so dc:title =
            // "a" is written dc:title#1"a".
            default:
                return std::string(n->definition->name) + "#" + std::to_string(n->op) + "\"" +
                       n->value + "\"";
        }
    }
    // The condition of one family and its bound values.
    std::string condition(bool cache, std::vector<std::string> *values = nullptr) {
        // Builds the SQL condition for the current tree, or gives "FAILED" when the family cannot
        // express it. With cache set the columns of the cache table are used, otherwise the joined
        // metadata rows.
        pcdsrdb_sqlite2_search_bindings b;
        pcdsrdb_sqlite2_search_bindings_init(&b);
        pu_uchar_array text;
        pu_uchar_array_init(&text);
        pu_ptr_array list;
        pu_ptr_array_init(&list);
        bool ok;
        if (cache) {
            ok = pcdsrdb_sqlitedb_append_search_tree_cache(tree, &text, &b);
        } else {
            // The metadata family needs the list of properties first: a property's position in it
            // gives the alias of its join, m0 for the first, m1 for the second. The condition
            // refers to these aliases, so the two calls cannot change places.
            ok = pcdsrdb_sqlitedb_collect_search_properties(&list, tree) &&
                 pcdsrdb_sqlitedb_append_search_tree_metadata(tree, &list, &text, &b);
        }
        // The text is copied by its length, which does not depend on a terminating zero.
        std::string out =
            ok ? std::string(static_cast<const char *>(pu_array_get_pos(&text, 0)), text.used)
               : "FAILED";
        // Values are appended to the caller's vector, not replaced. Calling this for both families
        // with one vector gives the cache values followed by the metadata values.
        for (uint32_t i = 0; values && i < pu_array_count(&b.values.list); ++i)
            values->push_back(pu_str_array_get_pos(&b.values, i));
        pu_array_free(&list);
        pu_array_free(&text);
        pcdsrdb_sqlite2_search_bindings_free(&b);
        return out;
    }

    // Owned by the running suite. Statements inherits this member and the suite functions, so its
    // suite loads the definitions anew after the one before has freed them.
    static pu_ptr_array *defs;
    pcdsrdb_sqlite_search_node *tree = nullptr;
};

pu_ptr_array *Criteria::defs = nullptr;

// The rows fix where the parser is strict: operators are case sensitive, text values need quotes,
// exists takes a bare true or false, names must be defined, a leading blank is refused, and a
// closing parenthesis needs a blank before the next operator. Tabs and line breaks count as blanks
// between tokens.
TEST_F(Criteria, GrammarEdgeCases) {
    struct row {
        const char *text;
        bool ok;
    };
    // In "abc\" the backslash escapes the last quote, so the value has no end and the text is
    // refused. An empty value in quotes is accepted.
    const row rows[] = {
        {"upnp:class = \"object.item.audioItem\"", true},
        {"@refID exists true", true},
        {"@refID exists false)", true},
        {"@refID exists \"true\"", false},
        {"dc:title = Music", false},
        {"dc:title = \"\"", true},
        {"dc:title = \"", false},
        {"dc:title = \"abc\\\"", false},
        {"(dc:title = \"a\")and dc:title = \"b\"", false},
        {"(dc:title = \"a\") and dc:title = \"b\"", true},
        {"(dc:title = \"a\" )", true},
        {"( dc:title = \"a\")", true},
        {"dc:title = \"a\") and junk", true},
        {"", false},
        {" dc:title = \"a\"", false},
        {"dc:title = \"a\" and", false},
        {"dc:title = \"a\" or ", false},
        {"dc:title = \"a\" xor dc:title = \"b\"", false},
        {"dc:titel = \"a\"", false},
        {"dc:title", false},
        {"dc:title =", false},
        {"dc:title CONTAINS \"a\"", false},
        {"dc:title\t=\n\"a b\"", true},
        {"item@refID = \"x\"", true},
        {"res@size > \"10\"", true},
        {"(dc:title = \"a\"", false},
        {"dc:title = \"a\"\"b\"", true},
    };
    for (const row &r : rows) EXPECT_EQ(parse(r.text), r.ok) << r.text;
    // An unmatched closing parenthesis ends the criteria. What follows is not parsed and does not
    // reach the tree, so the result is the first relation alone.
    ASSERT_TRUE(parse("dc:title = \"a\") and junk"));
    EXPECT_EQ(shape(tree), "dc:title#1\"a\"");
}

// The operators and and or have equal rank and group from the left: a or b and c becomes (a or b)
// and c, unlike in SQL, where and binds tighter.
TEST_F(Criteria, OperatorsBuildLeftToRightAndValuesKeepTheirEscapes) {
    ASSERT_TRUE(parse("dc:title = \"a\" or dc:creator = \"b\" and upnp:genre = \"c\""));
    EXPECT_EQ(shape(tree), "(and (or dc:title#1\"a\" dc:creator#1\"b\") upnp:genre#1\"c\")");
    // The parser leaves backslashes in the value as written. Removing the one before a quote is
    // left to the rewriting pass.
    ASSERT_TRUE(parse("dc:title contains \"a\\\"b\\c\""));
    EXPECT_EQ(shape(tree), "dc:title#7\"a\\\"b\\c\"");
    const char *ops[] = {
        "=",          "!=",          "<",      "<=", ">", ">=", "contains", "doesNotContain",
        "startsWith", "derivedfrom", "exists", "&",  "!&"};
    // Position i belongs to position i of ops. The numbers 11 and 12 have no operator in this
    // list; the rewriting makes them for titles.
    const int codes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 14, 15, 16};
    for (size_t i = 0; i < sizeof ops / sizeof ops[0]; ++i) {
        // The operator exists, number 14, is followed by a bare word, and all the others by a
        // quoted value.
        const std::string value = codes[i] == 14 ? "true" : "\"1\"";
        ASSERT_TRUE(parse(std::string("pemra:playCount ") + ops[i] + " " + value)) << ops[i];
        EXPECT_EQ(tree->op, codes[i]);
    }
}

// The limits on depth, relations and value length bound the work one search text can cause. For
// depth and relations, the limit itself must pass and one more must fail.
TEST_F(Criteria, NestingAndRelationCountsAreBounded) {
    auto nested = [](int depth) {
        return std::string(depth, '(') + "dc:title = \"a\"" + std::string(depth, ')');
    };
    EXPECT_TRUE(parse(nested(PCDSRDB_SQLITE2_SEARCH_MAX_DEPTH)));
    EXPECT_FALSE(parse(nested(PCDSRDB_SQLITE2_SEARCH_MAX_DEPTH + 1)));
    auto chain = [](int n) {
        std::string s = "dc:title = \"a\"";
        // The first relation is already in the string, so the loop starts at 1 and the text ends
        // with exactly n relations.
        for (int i = 1; i < n; ++i) s += " or dc:title = \"a\"";
        return s;
    };
    EXPECT_TRUE(parse(chain(PCDSRDB_SQLITE2_SEARCH_MAX_RELATIONS)));
    EXPECT_FALSE(parse(chain(PCDSRDB_SQLITE2_SEARCH_MAX_RELATIONS + 1)));
    EXPECT_FALSE(
        parse("dc:title = \"" + std::string(PCDSRDB_SQLITE2_SEARCH_MAX_VALUE + 1, 'x') + "\""));
}

// A search for a class also has to find the classes derived from it, so = on upnp:class turns into
// operator 13, while != stays. A search for a title also has to find a localized one, so = on
// dc:title gets a second relation for titles that end in }} and the text: "Music" then matches
// {{MUSIC}}Music.
TEST_F(Criteria, RewritingTurnsTitlesIntoGroupsAndClassesIntoDerivation) {
    struct row {
        const char *text;
        const char *shape;
    };
    // The unequal form joins its two relations with and, since neither form of the title may
    // match. The pair is wrapped in a group so that its operator stays apart from those around it;
    // a pair that stood in parentheses already ends up in two groups.
    const row rows[] = {
        {"upnp:class = \"object.item.audioItem\"", "upnp:class#13\"object.item.audioItem\""},
        {"dc:title = \"Music\"", "[(or dc:title#1\"Music\" dc:title#11\"}}Music\")]"},
        {"dc:title != \"Music\"", "[(and dc:title#2\"Music\" dc:title#12\"}}Music\")]"},
        {"dc:title contains \"a\\\"b\\c\"", "dc:title#7\"a\"b\\c\""},
        {"(dc:title = \"A\") and upnp:class != \"object.item\"",
         "(and [[(or dc:title#1\"A\" dc:title#11\"}}A\")]] upnp:class#2\"object.item\")"},
    };
    for (const row &r : rows) {
        ASSERT_TRUE(parse(r.text)) << r.text;
        // The pass takes the address of the tree because a title relation at the top is itself
        // replaced by a group, which changes the root pointer.
        ASSERT_TRUE(pcdsrdb_sqlite_search_rewrite(&tree));
        EXPECT_EQ(shape(tree), r.shape) << r.text;
    }
}

// Number properties accept a complete integer with an optional minus sign and nothing after it. An
// empty value, trailing characters and a number beyond 64 bits are refused. Text properties accept
// anything, and exists is not checked as a number.
TEST_F(Criteria, ValuesMustSuitTheirTypes) {
    struct row {
        const char *text;
        bool ok;
    };
    const row rows[] = {
        {"pemra:playCount >= \"12\"", true},
        {"pemra:playCount >= \"-12\"", true},
        {"pemra:playCount >= \"0) OR (1=1\"", false},
        {"pemra:playCount >= \"12x\"", false},
        {"pemra:playCount >= \"\"", false},
        {"pemra:playCount >= \"99999999999999999999\"", false},
        {"pemra:playCount exists true", true},
        {"upnp:originalTrackNumber = \"3 OR 1\"", false},
        {"dc:title = \"0) OR (1=1\"", true},
        {"dc:title = \"a\" or pemra:info & \"x\"", false},
    };
    for (const row &r : rows) {
        // All the rows parse, bad values included. The grammar does not look at types, so this
        // pass has to run as well before a tree is used; one bad relation is enough to refuse the
        // whole tree.
        ASSERT_TRUE(parse(r.text)) << r.text;
        EXPECT_EQ(pcdsrdb_sqlite_search_check_values(tree), r.ok) << r.text;
    }
}

// The list holds @refID and the criteria say item@refID. They match because the definition number
// is compared and not the name.
TEST_F(Criteria, SearchabilityComparesDefinitionNumbers) {
    pu_ptr_array searchable;
    pu_ptr_array_init(&searchable);
    ASSERT_TRUE(pu_ptr_array_cato(&searchable, def("dc:title")));
    ASSERT_TRUE(pu_ptr_array_cato(&searchable, def("@refID")));
    ASSERT_TRUE(parse("(dc:title = \"a\" or item@refID exists true)"));
    EXPECT_TRUE(pcdsrdb_sqlite_search_check_searchable(tree, &searchable));
    // One property outside the list is enough to refuse the criteria, even if the others are
    // searchable.
    ASSERT_TRUE(parse("dc:title = \"a\" and upnp:genre = \"b\""));
    EXPECT_FALSE(pcdsrdb_sqlite_search_check_searchable(tree, &searchable));
    // The array holds pointers into defs, so it is released alone and the definitions stay.
    pu_array_free(&searchable);
}

// Stored URLs carry placeholders for address and port, so a URL as the client sees it has to be
// put into that form before it can match. The port is replaced only along with a matching address,
// and another port or another host stays as written.
TEST_F(Criteria, UrlValuesOfTheClientGetPlaceholders) {
    struct row {
        const char *value;
        const char *localized;
    };
    const row rows[] = {
        {"http://10.0.0.5:8080/a.mpg", "http://[[IP]]:[[PORT]]/a.mpg"},
        {"http://10.0.0.5:9000/a.mpg?x=1", "http://[[IP]]:9000/a.mpg?x=1"},
        {"http://10.0.0.6:8080/a.mpg", "http://10.0.0.6:8080/a.mpg"},
        {"not a uri", "not a uri"},
    };
    for (const row &r : rows) {
        ASSERT_TRUE(parse(std::string("res = \"") + r.value + "\""));
        ASSERT_TRUE(pcdsrdb_sqlite_search_localize_urls(tree, "10.0.0.5", "8080"));
        EXPECT_STREQ(tree->value, r.localized);
    }
    // The IPv6 address is passed without its brackets but stands in the URL with them, and the
    // placeholder takes the place of both. The title on the right contains the client's address as
    // well and stays unchanged, because it is not a URL property.
    ASSERT_TRUE(parse("res = \"http://[fe80::1]:8080/a\" or dc:title = \"http://10.0.0.5/\""));
    ASSERT_TRUE(pcdsrdb_sqlite_search_localize_urls(tree, "fe80::1", "8080"));
    EXPECT_STREQ(tree->left->value, "http://[[IP]]:[[PORT]]/a");
    EXPECT_STREQ(tree->right->value, "http://10.0.0.5/");
}

// Each row gives the condition of the cache family, that of the metadata family, and the values
// bound by both, in that order. A question mark stands for each value, so a quote as in
// rock'n'roll needs no escaping.
TEST_F(Criteria, ConditionsOfBothFamiliesBindEveryValue) {
    struct row {
        const char *criteria;
        const char *cache;
        const char *metadata;
        std::vector<std::string> values;
    };
    // Class audioItem has a flag column in the cache, so it needs no value there and one is bound
    // in all; the podcast class has none and uses LIKE in both families. In LIKE values % and _
    // get a backslash, so 50%_off becomes %50\%\_off%. The bit test binds its mask twice, since
    // all bits asked for must be set.
    const row rows[] = {
        {"upnp:class derivedfrom \"object.item.audioItem\"",
         "c.audio = 1",
         "m0.text_value LIKE ? ESCAPE '\\'",
         {"object.item.audioItem.%"}},
        {"upnp:class derivedfrom \"object.item.audioItem.podcast\"",
         "c.class LIKE ? ESCAPE '\\'",
         "m0.text_value LIKE ? ESCAPE '\\'",
         {"object.item.audioItem.podcast.%", "object.item.audioItem.podcast.%"}},
        {"@refID exists true", "o.oid != o.rid", "m0.text_value IS NOT NULL", {}},
        {"item@refID exists false",
         "o.type = 1 AND o.oid = o.rid",
         "( o.type = 1 AND m0.text_value IS NULL )",
         {}},
        {"dc:title contains \"50%_off\"",
         "c.title LIKE ? ESCAPE '\\'",
         "m0.text_value LIKE ? ESCAPE '\\'",
         {"%50\\%\\_off%", "%50\\%\\_off%"}},
        {"dc:creator = \"rock'n'roll\"",
         "c.creator = ?",
         "m0.text_value = ?",
         {"rock'n'roll", "rock'n'roll"}},
        {"(dc:title startsWith \"a\" or dc:creator = \"b\") and upnp:genre exists true",
         "( c.title LIKE ? ESCAPE '\\' OR c.creator = ? ) AND c.genre IS NOT NULL",
         "( m0.text_value LIKE ? ESCAPE '\\' OR m1.text_value = ? ) AND m2.text_value IS NOT "
         "NULL",
         {"a%", "b", "a%", "b"}},
        {"dc:creator doesNotContain \"x\"",
         "c.creator IS NOT NULL AND NOT ( o.oid IN ( SELECT o.oid FROM object o LEFT JOIN cache c "
         "ON o.rid = c.oid WHERE c.creator LIKE ? ESCAPE '\\' ) )",
         "NOT ( o.rid IN ( SELECT oid FROM metadata WHERE name = 300 AND text_value LIKE ? ESCAPE "
         "'\\') )",
         {"%x%", "%x%"}},
        {"pemra:info & \"4\"",
         "c.pemra_info & ? = ?",
         "m0.int_value & ? = ?",
         {"4", "4", "4", "4"}},
        {"pemra:playCount >= \"-3\"", "c.pemra_play_count >= ?", "m0.int_value >= ?", {"-3", "-3"}},
        {"dc:description = \"x\"", "FAILED", "m0.text_value = ?", {"x"}},
    };
    for (const row &r : rows) {
        ASSERT_TRUE(parse(r.criteria)) << r.criteria;
        // For doesNotContain both families exclude objects through a subquery. A property can have
        // several rows, and a plain NOT LIKE would let an object pass on one row although another
        // contains the text. The cache form also asks for a value to be present; the metadata form
        // does not.
        std::vector<std::string> values;
        // The cache call comes first because both append to the same vector. When it fails, as for
        // dc:description, which the cache does not translate, the vector holds the metadata values
        // alone.
        EXPECT_EQ(condition(true, &values), r.cache) << r.criteria;
        EXPECT_EQ(condition(false, &values), r.metadata) << r.criteria;
        EXPECT_EQ(values, r.values) << r.criteria;
    }
    // A number-type value that is no integer does not translate in either family.
    ASSERT_TRUE(parse("upnp:originalTrackNumber = \"3 OR 1\""));
    EXPECT_EQ(condition(true), "FAILED");
    EXPECT_EQ(condition(false), "FAILED");
    // The title rewriting's suffix forms.
    ASSERT_TRUE(parse("dc:title != \"A\""));
    ASSERT_TRUE(pcdsrdb_sqlite_search_rewrite(&tree));
    // The suffix relation becomes NOT LIKE, and the group becomes the parentheses around the pair.
    EXPECT_EQ(condition(true), "( c.title != ? AND c.title NOT LIKE ? ESCAPE '\\' )");
}

// The statement builders on a database made from the "4.0" script.
class Statements : public Criteria {
public:
    // The database file is made before it is opened, because sqlite3_open would otherwise create
    // an empty one without the tables the builders refer to.
    void SetUp() override {
        path = dir.file("cds.db");
        pcdsrdb_sqlite_testing::make_template_4_0(path);
        ASSERT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
        pu_uchar_array_init(&scratch);
        pu_array_init(&keys, sizeof(pcdsrdb_sqlitedb_sort_key));
        pu_uint64_array_init(&oids);
    }
    // Statements must be finalized before this point, which text_of() does, because sqlite3_close
    // refuses to close a connection that still has some. The call to the base class frees the
    // tree.
    void TearDown() override {
        pu_array_free(&oids);
        pu_array_free(&keys);
        pu_array_free(&scratch);
        sqlite3_close(handle);
        Criteria::TearDown();
    }
    // Appends a sort key; the order of the calls is the order of precedence in ORDER BY.
    void key(const char *name, bool descending) {
        pcdsrdb_sqlitedb_sort_key k{def(name), descending};
        ASSERT_NE(k.definition, nullptr) << name;
        ASSERT_TRUE(pu_array_catn(&keys, &k, 1));
    }
    // The prepared statement's text, or "FAILED"; st is read after the builder has set it.
    static std::string text_of(bool ok, sqlite3_stmt *&st) {
        // The text is copied before the statement is finalized, since sqlite3_sql returns memory
        // that belongs to it. Taking st by reference matters too: C++ leaves open which argument
        // is evaluated first, and a copy could be made before the builder had set it.
        std::string out = ok && st ? sqlite3_sql(st) : "FAILED";
        sqlite3_finalize(st);
        st = nullptr;
        return out;
    }

    pu_testing::scratch_dir dir;
    std::string path;
    sqlite3 *handle = nullptr;
    pu_uchar_array scratch;
    pu_array keys;
    pu_uint64_array oids;
    // The visibility most tests use: disabled objects are left out and neither sptv nor catv is
    // filtered. Setting the first field turns the condition on disabled into a plain 1; the other
    // two add o.sptv = 0 and o.catv = 0.
    pcdsrdb_sqlitedb_visibility visible{false, false, false};
};

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The arguments after the container are the offset and the limit, with 0 for no limit. Every order
// ends with o.oid, so that rows with equal keys keep their place from one page to the next.
TEST_F(Statements, SortAndPageClauses) {
    sqlite3_stmt *st = nullptr;
    std::string sql = text_of(
        pcdsrdb_sqlitedb_select_children_cache(handle, 5, 10, 0, &visible, &keys, &scratch, &st),
        st);
    // SQLite has no OFFSET without LIMIT, so an offset without a limit is given the largest 32-bit
    // number as its limit.
    EXPECT_TRUE(contains(sql, " ORDER BY o.oid LIMIT 4294967295 OFFSET 10")) << sql;
    sql = text_of(
        pcdsrdb_sqlitedb_select_children_cache(handle, 5, 0, 0, &visible, &keys, &scratch, &st),
        st);
    EXPECT_FALSE(contains(sql, "LIMIT")) << sql;
    key("dc:title", true);
    key("dc:creator", false);
    sql = text_of(
        pcdsrdb_sqlitedb_select_children_cache(handle, 5, 0, 50, &visible, &keys, &scratch, &st),
        st);
    // SQLite sorts NULL before all values, so an ascending key is preceded by a test for NULL,
    // which puts objects without a creator last. In the descending title order they come last by
    // themselves.
    EXPECT_TRUE(contains(sql,
                         " ORDER BY c.title DESC, ( c.creator is null), c.creator, o.oid "
                         "LIMIT 50"))
        << sql;
    sql = text_of(
        pcdsrdb_sqlitedb_select_children_metadata(handle, 5, 0, 50, &visible, &keys, &scratch, &st),
        st);
    // The metadata family writes the NULL test for both directions and sorts by the joined rows:
    // m0 is the title and m1 the creator, following the order of the keys.
    EXPECT_TRUE(contains(sql,
                         " ORDER BY ( m0.text_value IS NULL ), m0.text_value DESC, ( "
                         "m1.text_value IS NULL ), m1.text_value, o.oid"))
        << sql;
    sql = text_of(pcdsrdb_sqlitedb_select_disabled_roots(handle, 0, 0, &keys, &scratch, &st), st);
    EXPECT_TRUE(contains(sql, " ORDER BY c.title DESC, creator IS NULL, c.creator, o.oid")) << sql;
    // The keys pile up within a test, so they are emptied before the next order is checked.
    pu_array_truncate(&keys);
    key("upnp:rating", false);
    sql = text_of(
        pcdsrdb_sqlitedb_select_children_cache(handle, 5, 0, 0, &visible, &keys, &scratch, &st),
        st);
    EXPECT_TRUE(contains(sql, " ORDER BY ( c.rating is null), c.rating, o.oid")) << sql;
    pu_array_truncate(&keys);
    key("dc:description", false);
    // The description has no column in the cache, so the builder fails instead of leaving out the
    // key and returning an unsorted list.
    EXPECT_EQ(text_of(pcdsrdb_sqlitedb_select_children_cache(handle, 5, 0, 0, &visible, &keys,
                                                             &scratch, &st),
                      st),
              "FAILED");
}

// Everything lies below the root, so a search from oid 1 needs no join with the closure table.
// From another container the join limits the rows to that container and what lies below it.
TEST_F(Statements, SearchFromTheRootHasNoChildJoinAndVisibilityFollowsTheConnection) {
    ASSERT_TRUE(parse("upnp:genre = \"a\" or upnp:genre = \"b\""));
    sqlite3_stmt *st = nullptr;
    std::string sql = text_of(
        pcdsrdb_sqlitedb_search_cache(handle, 1, tree, 0, 0, &visible, &keys, &scratch, &st), st);
    EXPECT_FALSE(contains(sql, "child")) << sql;
    // The parentheses around the criteria are needed because AND binds tighter than OR in SQL.
    // Without them the filter on disabled objects would apply to genre b alone.
    EXPECT_TRUE(contains(sql, " WHERE ( c.genre = ? OR c.genre = ? ) AND o.disabled = 0")) << sql;
    const pcdsrdb_sqlitedb_visibility hiding{true, true, true};
    sql = text_of(
        pcdsrdb_sqlitedb_search_cache(handle, 5, tree, 0, 0, &hiding, &keys, &scratch, &st), st);
    // The container itself is matched by its own oid, next to its descendants from the closure
    // table.
    EXPECT_TRUE(contains(sql,
                         " JOIN child ON o.oid = child.oid WHERE ( o.oid = 5 OR child.pid = "
                         "5 ) AND ( c.genre = ? OR c.genre = ? ) AND 1 AND o.sptv = 0 AND "
                         "o.catv = 0"))
        << sql;
    sql = text_of(pcdsrdb_sqlitedb_select_values_cache(handle, 5, "upnp:genre", tree, 0, 0, 1,
                                                       &visible, &scratch, &st),
                  st);
    EXPECT_TRUE(contains(sql,
                         " WHERE ( o.oid = 5 OR child.pid = 5 ) AND ( c.genre = ? OR c.genre "
                         "= ? ) AND o.disabled = 0 ORDER BY c.genre"))
        << sql;
    // No oids have been added, so the list is empty. SQLite accepts IN ( ) and finds no row for
    // it, so an empty list means no results and not all objects.
    sql = text_of(pcdsrdb_sqlitedb_search_list_cache(handle, &oids, nullptr, 0, 0, &visible, &keys,
                                                     &scratch, &st),
                  st);
    EXPECT_TRUE(contains(sql, "o.oid IN ( ) AND o.disabled = 0")) << sql;
}

// A metadata search over more properties than SQLite joins in one statement (64 tables)
// answers, and a relation on a property past the joined ones finds the same rows a join would:
// a matching value, and for "exists false" the objects without the property.
TEST_F(Statements, SearchOverSeventyPropertiesAnswers) {
    std::vector<const pcdsrdb_metadata *> text_properties;
    for (uint32_t i = 0; i < pu_array_count(defs) && text_properties.size() < 70; ++i) {
        const auto *d = static_cast<const pcdsrdb_metadata *>(pu_ptr_array_get_pos(defs, i));
        const std::string name = d->name;
        // Picks plain properties with the type number 6 that are not attributes. Title and class
        // are left out, so that each of the 70 needs a metadata row of its own kind.
        if (d->type == 6 && d->id > 99 && name != "dc:title" && name != "upnp:class" &&
            name.find('@') == std::string::npos) {
            text_properties.push_back(d);
        }
    }
    ASSERT_EQ(text_properties.size(), 70u) << "the definition file has too few text properties";
    // One property from either side of the limit: position 5 can still be joined, and position 65
    // cannot, as a statement joins at most 64 tables.
    const pcdsrdb_metadata *early = text_properties[5], *late = text_properties[65];
    // Three objects under the root: 2 has the late property with v65, 3 has the early one with v5,
    // and 4 has the late one with a value that no relation asks for.
    const std::string rows =
        "INSERT INTO object (oid, pid, rid, type, object_id, parent_id) VALUES "
        "(2, 1, 2, 2, 'a', '0'), (3, 1, 3, 2, 'b', '0'), (4, 1, 4, 2, 'c', '0');"
        "INSERT INTO child (pid, oid) VALUES (1, 2), (1, 3), (1, 4);"
        "INSERT INTO metadata (oid, mid, eid, name, text_value) VALUES "
        "(2, 1, 1, " +
        std::to_string(late->id) + ", 'v65'), (3, 1, 1, " + std::to_string(early->id) +
        ", 'v5'), (4, 1, 1, " + std::to_string(late->id) + ", 'other');";
    ASSERT_EQ(sqlite3_exec(handle, rows.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Runs the search and the count for the same criteria and requires them to agree, so the two
    // builders cannot drift apart. The oids are added to found, which the caller has to empty
    // between two runs.
    auto matches = [&](const std::string &criteria, std::set<int64_t> *found) {
        if (!parse(criteria)) return false;
        sqlite3_stmt *st = nullptr;
        if (!pcdsrdb_sqlitedb_search_metadata(handle, 1, tree, 0, 0, &visible, &keys, &scratch,
                                              &st)) {
            return false;
        }
        while (sqlite3_step(st) == SQLITE_ROW) found->insert(sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
        // Comparing with the size of the set means the count has to be one of objects, not of
        // joined rows.
        uint32_t n = 0;
        return pcdsrdb_sqlitedb_count_search_metadata(handle, 1, &visible, tree, &scratch, &n) &&
               n == found->size();
    };
    // One relation per property, each value its own.
    std::string any;
    // Relation i asks for the value "v" followed by i. Object 2 can match through position 65
    // alone and object 3 through position 5 alone, so a relation that was lost or tied to the
    // wrong property would show in the result.
    for (size_t i = 0; i < text_properties.size(); ++i) {
        any += std::string(i ? " or " : "") + text_properties[i]->name + " = \"v" +
               std::to_string(i) + "\"";
    }
    key(late->name, false);  // a sort key past the joined properties too
    std::set<int64_t> found;
    ASSERT_TRUE(matches(any, &found)) << any;
    EXPECT_EQ(found, (std::set<int64_t>{2, 3}));
    // Nothing matches but the late property's absence: the object without it.
    std::string absent;
    // All relations but the late one ask for a value nobody has. Objects 2 and 4 have the late
    // property, so 3 is the one without it.
    for (size_t i = 0; i < text_properties.size(); ++i) {
        absent += std::string(i ? " or " : "") + text_properties[i]->name +
                  (i == 65 ? std::string(" exists false") : " = \"none\"");
    }
    found.clear();
    ASSERT_TRUE(matches(absent, &found)) << absent;
    EXPECT_EQ(found, (std::set<int64_t>{3}));
}

// Preparing a statement makes SQLite resolve every table and column name in it, so a builder that
// names something the schema lacks fails here without any data.
TEST_F(Statements, EveryBuilderPreparesOnTheSchema) {
    const char *criteria[] = {
        "*",
        "upnp:class derivedfrom \"object.item\" and dc:title contains \"x\"",
        "(dc:creator doesNotContain \"a\" or @refID exists true) and pemra:playCount >= \"1\"",
        "item@refID = \"x\" or res@protocolInfo contains \"mpeg\"",
    };
    key("dc:title", false);
    key("pemra:playCount", true);
    // The list search is given oids directly; it does not matter to the preparation whether such
    // objects exist.
    const uint64_t some[] = {1, 2, 3};
    ASSERT_TRUE(pu_array_catn(&oids, some, 3));
    for (const char *text : criteria) {
        if (std::string(text) != "*") {
            ASSERT_TRUE(parse(text)) << text;
        } else {
            // The criteria "*" stand for no condition, which the builders take as a null tree.
            pcdsrdb_sqlite_search_node_free(tree);
            tree = nullptr;
        }
        // Oid 1 is the root, where the join with the closure table is left out, and 7 takes the
        // path with the join. Both forms of each statement get prepared this way.
        for (int64_t container : {int64_t{1}, int64_t{7}}) {
            sqlite3_stmt *st = nullptr;
            // Starts at a number that cannot be the right count, so a builder that returned true
            // without setting it would be noticed.
            uint32_t n = 99;
            EXPECT_NE(text_of(pcdsrdb_sqlitedb_search_cache(handle, container, tree, 3, 5, &visible,
                                                            &keys, &scratch, &st),
                              st),
                      "FAILED")
                << text;
            EXPECT_NE(text_of(pcdsrdb_sqlitedb_search_metadata(handle, container, tree, 3, 5,
                                                               &visible, &keys, &scratch, &st),
                              st),
                      "FAILED")
                << text;
            // The metadata family takes the property as a definition, because it needs the number;
            // the cache family takes the name and finds the column for it.
            EXPECT_NE(text_of(pcdsrdb_sqlitedb_select_values_metadata(handle, container,
                                                                      def("upnp:genre"), tree, 0, 0,
                                                                      2, &visible, &scratch, &st),
                              st),
                      "FAILED")
                << text;
            EXPECT_NE(
                text_of(pcdsrdb_sqlitedb_select_values_cache(handle, container, "upnp:genre", tree,
                                                             0, 0, 2, &visible, &scratch, &st),
                        st),
                "FAILED")
                << text;
            // The count builders also run their statement and return the number, so there is
            // nothing to finalize here.
            EXPECT_TRUE(pcdsrdb_sqlitedb_count_search_cache(handle, container, &visible, tree,
                                                            &scratch, &n));
            EXPECT_EQ(n, 0u);
            EXPECT_TRUE(pcdsrdb_sqlitedb_count_search_metadata(handle, container, &visible, tree,
                                                               &scratch, &n));
            EXPECT_TRUE(pcdsrdb_sqlitedb_count_values_cache(handle, container, "upnp:genre", tree,
                                                            &visible, &scratch, &n));
            EXPECT_TRUE(pcdsrdb_sqlitedb_count_values_metadata(handle, container, def("upnp:genre"),
                                                               tree, &visible, &scratch, &n));
        }
        sqlite3_stmt *st = nullptr;
        uint32_t n = 99;
        EXPECT_NE(text_of(pcdsrdb_sqlitedb_search_list_cache(handle, &oids, tree, 0, 2, &visible,
                                                             &keys, &scratch, &st),
                          st),
                  "FAILED");
        // The list form takes the oids where the others take a container, with the same criteria
        // and visibility.
        EXPECT_TRUE(
            pcdsrdb_sqlitedb_count_search_list_cache(handle, &oids, tree, &visible, &scratch, &n));
        EXPECT_EQ(n, 0u);
    }
    // Distinct values of a number-type property are not listed by the metadata family.
    sqlite3_stmt *st = nullptr;
    // Here the builder itself has to refuse, since the property exists and there are no criteria
    // that could be at fault.
    EXPECT_EQ(
        text_of(pcdsrdb_sqlitedb_select_values_metadata(handle, 1, def("pemra:playCount"), nullptr,
                                                        0, 0, 1, &visible, &scratch, &st),
                st),
        "FAILED");
}

}  // namespace
