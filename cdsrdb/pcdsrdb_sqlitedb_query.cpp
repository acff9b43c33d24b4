// Browse and search statements of the older content database back end (declared in
// cdsrdb/pcdsrdb_sqlitedb.h): the translation of a SearchCriteria tree into a condition in the
// cache and the metadata families, the sort and page clauses and the statement builders.
//
// Design decisions a reader would not guess:
// - Logical nodes get no parentheses of their own; SQL's AND-before-OR gives "and" the higher
//   precedence that SearchCriteria has, and only the client's groups become parentheses.
// - No criteria text is ever written into a statement: values are bound ("?"), and the only
//   quoted text is the fixed ESCAPE clause of the LIKE patterns.
// - A page's ORDER BY ends with o.oid, also when no key is given: OFFSET paging over equal keys
//   is then stable from one page to the next.
// - The list search and the value listings apply the connection's visibility like every other
//   query, so that no hidden object shows through them.
// - doesNotContain in the metadata family compares the row owner (the target for element
//   properties), so that a reference is excluded when its target's text matches.
// - SQLite joins at most 64 tables in one SELECT, so only the first kJoinedProperties
//   properties of a metadata query get a join of their own; a relation on a later one tests
//   its owner's rows in a subquery (same answer, one value row matching is enough) and a later
//   sort key reads its value through a scalar subquery. A search over any number of
//   properties thus answers instead of failing to prepare.
#include <sqlite3.h>

#include <cstring>
#include <string>

#include "cdsrdb/pcdsrdb_log.h"
#include "cdsrdb/pcdsrdb_sqlite_search.h"
#include "cdsrdb/pcdsrdb_sqlitedb.h"
#include "util/pu_log.h"

namespace {

constexpr char tag[] = "pcdsrdb_sqlitedb";

// A criteria the older back end cannot run is the caller's to report: debug level.
#define FAIL(what) pcdsrdb_log_fail_debug(tag, nullptr, what)
#define FAIL_DB(handle, what) pcdsrdb_log_fail_debug(tag, handle, what)

using node = pcdsrdb_sqlite_search_node;
using bindings = pcdsrdb_sqlite2_search_bindings;

// Property name as it stands in a definition, and the column with its table alias. The alias is
// one letter and a dot in each row; pcdsrdb_sqlitedb_cache_column() depends on that when it cuts
// the first two characters off.
struct column_entry {
    const char *property;
    const char *column;
};

// The columns name the aliases o (object) and c (cache), so a statement that uses them must join
// its tables under exactly these names. The metadata family gives c to the child table, so these
// names do not belong in its conditions.
constexpr column_entry cache_columns[] = {
    {"@id", "o.object_id"},
    {"@parentID", "o.parent_id"},
    {"@refID", "o.ref_id"},
    {"@pemra:originalID", "o.original_id"},
    {"res", "c.res"},
    {"res@protocolInfo", "c.protocol_info"},
    {"upnp:class", "c.class"},
    {"dc:title", "c.title"},
    {"dc:creator", "c.creator"},
    {"upnp:album", "c.album"},
    {"upnp:albumArtURI", "c.album_art_uri"},
    {"pemra:upperTransferableTag", "c.pemra_upper_transferable_tag"},
    {"pemra:info", "c.pemra_info"},
    {"pemra:objectCreateTime", "c.pemra_object_create_time"},
    {"upnp:objectUpdateID", "c.object_uid"},
    {"upnp:genre", "c.genre"},
    {"upnp:channelName", "c.channel_name"},
    {"dc:date", "c.date"},
    {"upnp:originalTrackNumber", "c.track_number"},
    {"upnp:actor", "c.actor"},
    {"upnp:author", "c.author"},
    {"upnp:rating", "c.rating"},
    {"@searchable", "c.searchable"},
    {"arib:objectType", "c.object_type"},
    {"@pemra:file", "c.pemra_file"},
    {"@pemra:sortOrder", "c.pemra_sort_order"},
    {"pemra:CFID", "c.pemra_cfid"},
    {"pemra:playCount", "c.pemra_play_count"},
    {"pemra:lastPlayTime", "c.pemra_last_play_time"},
    {"upnp:containerUpdateID", "c.container_uid"},
};
// Pins the number of rows: adding or removing a property breaks the build until this count is
// changed with it.
static_assert(sizeof cache_columns / sizeof cache_columns[0] == 30);

// A class name and the flag test that replaces a pattern match on it in a derivedFrom relation.
struct class_flag {
    const char *value;
    const char *sql;
};

// Values are compared whole, so the order of the rows does not matter. "object.item.audioItem"
// becomes "c.audio = 1", while a class that is not listed falls through to a LIKE on the class
// column. The tests use both o and c, so both tables must be in the statement.
constexpr class_flag class_flags[] = {
    {"object.item.audioItem.musicTrack", "c.music = 1"},
    {"object.item.audioItem", "c.audio = 1"},
    {"object.item.videoItem", "c.video = 1"},
    {"object.item.imageItem.photo", "c.photo = 1"},
    {"object.item.imageItem", "c.image = 1"},
    {"object.item", "o.type = 1"},
    {"object.container", "o.type = 2"},
};

// The statement being built: its text and the values of its "?" in order.
struct sql {
    std::string text;
    // Kept in the order in which the "?" appear in the text, because binding goes by position. Any
    // code that adds a placeholder must add its value at the same moment.
    bindings values;
    // Set to false when a builder gives up. The text may then end in the middle of a clause;
    // prepare() looks at this flag first, so such a text never reaches SQLite.
    bool ok = true;
    sql() { pcdsrdb_sqlite2_search_bindings_init(&values); }
    ~sql() { pcdsrdb_sqlite2_search_bindings_free(&values); }
    // The destructor frees the value arrays, so a member-by-member copy would free them twice.
    sql(const sql &) = delete;
    sql &operator=(const sql &) = delete;
};

std::string num(int64_t v) {
    return std::to_string(v);
}

// Adds one placeholder together with its value and its integer mark; the two arrays run in
// parallel, one entry each per "?". There is no return value: a failed append marks the value list
// as failed, and prepare() refuses the statement on that mark.
void bind(bindings *b, std::string &text, const char *value, bool integer) {
    text += "?";
    if (!pu_str_array_cato(&b->values, value) || !pu_uchar_array_cato(&b->integer, integer ? 1 : 0))
        pu_array_fail(&b->values.list);
}

// Splits the definitions by storage: types 6 and 7 are read from text_value, the others from
// int_value. value_column() and append_value() both ask here, so the column and the way its value
// is bound cannot drift apart.
pu_bool is_text_type(int32_t type) {
    return type == 6 || type == 7;
}

const char *value_column(const pcdsrdb_metadata *d) {
    return is_text_type(d->type) ? "text_value" : "int_value";
}

// Properties of one metadata query that get a join; object, child and cache take three of
// SQLite's 64 tables, and the margin keeps the count far from the limit.
constexpr uint32_t kJoinedProperties = 48;

// The join loops, the conditions and the sort clause all ask this one question, so an alias is
// named only where its join was written. Indexes 0 to 47 give m0 to m47; index 48 is the first
// that goes through a subquery.
bool joined(uint32_t alias) {
    return alias < kJoinedProperties;
}

// The row that holds the definition's values: the object's own for its attributes, otherwise
// its target's.
const char *owner_of(const pcdsrdb_metadata *d) {
    // An id of 99 gives o.oid and an id of 100 gives o.rid. The join builders and
    // element_attribute() draw the same line, and all of them have to move together if the
    // boundary changes.
    return d->id > 99 ? "o.rid" : "o.oid";
}

// The value of a property without a join of its own, for ordering.
std::string scalar_value(const pcdsrdb_metadata *d) {
    // Without a matching row the subquery yields NULL, just as a LEFT JOIN would, so the IS NULL
    // sort term works the same for both forms. With several rows it takes one of them, and no
    // order says which.
    return std::string("( SELECT ") + value_column(d) +
           " FROM metadata WHERE oid = " + owner_of(d) + " AND name = " + num(d->id) + " LIMIT 1 )";
}

// The value of a comparison: bound text for the text types, a bound integer for the number
// types (which must be one), else the relation does not translate.
bool append_value(std::string &text, bindings *b, const node *n) {
    const int32_t type = n->definition->type;
    if (is_text_type(type)) {
        bind(b, text, n->value, false);
        return true;
    }
    // Checked before anything is bound, so that a text such as "abc" against a number property
    // fails the build instead of being compared with an integer column.
    if (type < 1 || type > 5 || !pcdsrdb_sqlite2_search_is_integer_text(n->value)) {
        FAIL("build a search value");
        return false;
    }
    bind(b, text, n->value, true);
    return true;
}

// Writes the placeholder and its ESCAPE clause, so the caller must have just written LIKE or NOT
// LIKE. The prefix and suffix carry the real wildcards and are not escaped. With "%" on both
// sides, the value 50%_a is bound as %50\%\_a%.
void append_pattern(std::string &text, bindings *b, const char *prefix, const char *value,
                    const char *suffix) {
    std::string pattern = prefix;
    for (const char *s = value; *s; ++s) {
        // The wildcards in the client's text must match as plain characters. The backslash is
        // doubled as well, since it would otherwise escape whatever follows it.
        if (*s == '%' || *s == '_' || *s == '\\') pattern += '\\';
        pattern += *s;
    }
    pattern += suffix;
    bind(b, text, pattern.c_str(), false);
    // LIKE in SQLite has no escape character unless the statement names one, so without this
    // clause the backslashes added above would be matched literally.
    text += " ESCAPE '\\'";
}

// Only the exact text "true" asks for presence; every other value is taken as false.
pu_bool exists_true(const node *n) {
    return std::strcmp(n->value, "true") == 0;
}

// The operator and its value after the column, shared by both families (not doesNotContain).
bool append_operator(std::string &text, bindings *b, const node *n) {
    // Listed in the order of the operator constants from EQ to GE, because the code below picks an
    // entry by its distance from EQ.
    static const char *const comparisons[] = {" = ", " != ", " < ", " <= ", " > ", " >= "};
    const int32_t type = n->definition->type;
    // Stands before the switch because the LIKE and EXISTS branches do not go through
    // append_value() and would otherwise accept an unknown type.
    if (type < 1 || type > 7) {
        FAIL("build a search operator");
        return false;
    }
    switch (n->op) {
        case PCDSRDB_SQLITE2_SEARCH_OP_EQ:
        case PCDSRDB_SQLITE2_SEARCH_OP_NE:
        case PCDSRDB_SQLITE2_SEARCH_OP_LT:
        case PCDSRDB_SQLITE2_SEARCH_OP_LE:
        case PCDSRDB_SQLITE2_SEARCH_OP_GT:
        case PCDSRDB_SQLITE2_SEARCH_OP_GE:
            // LT, for example, is two steps from EQ and gives " < ". This holds only while the six
            // constants stay consecutive and in this order.
            text += comparisons[n->op - PCDSRDB_SQLITE2_SEARCH_OP_EQ];
            return append_value(text, b, n);
        case PCDSRDB_SQLITE2_SEARCH_OP_CONTAINS:
            text += " LIKE ";
            append_pattern(text, b, "%", n->value, "%");
            return true;
        case PCDSRDB_SQLITE2_SEARCH_OP_STARTS_WITH:
            text += " LIKE ";
            append_pattern(text, b, "", n->value, "%");
            return true;
        case PCDSRDB_SQLITE2_SEARCH_OP_ENDS_WITH:
            text += " LIKE ";
            append_pattern(text, b, "%", n->value, "");
            return true;
        case PCDSRDB_SQLITE2_SEARCH_OP_NOT_ENDS_WITH:
            text += " NOT LIKE ";
            append_pattern(text, b, "%", n->value, "");
            return true;
        case PCDSRDB_SQLITE2_SEARCH_OP_DERIVED_FROM:
            text += " LIKE ";
            // The dot before the wildcard keeps the match on a class boundary:
            // "object.item.audioItem" does not match a class that merely begins with the same
            // letters, such as "object.item.audioItemX".
            append_pattern(text, b, "", n->value, ".%");
            return true;
        case PCDSRDB_SQLITE2_SEARCH_OP_EXISTS:
            // Fixed text without a placeholder, so nothing is bound for this operator.
            text += exists_true(n) ? " IS NOT NULL" : " IS NULL";
            return true;
        case PCDSRDB_SQLITE2_SEARCH_OP_ALL_BITS:
        case PCDSRDB_SQLITE2_SEARCH_OP_NOT_ALL_BITS:
            // The mask is needed twice, so it is bound twice: "x & ? = ?". SQLite evaluates &
            // before =, which makes parentheses unnecessary. With mask 6, a stored 7 gives 6 and
            // has all the bits, while a stored 5 gives 4 and has not.
            text += " & ";
            if (!append_value(text, b, n)) return false;
            text += n->op == PCDSRDB_SQLITE2_SEARCH_OP_ALL_BITS ? " = " : " != ";
            return append_value(text, b, n);
        default:
            FAIL("build a search operator");
            return false;
    }
}

// For an attribute of the item or container element ("item@refID"): the type test, and the
// name from its '@' on. Other names are returned as they are.
const char *element_attribute(std::string &text, const pcdsrdb_metadata *d, const char *open) {
    // Hands back the very pointer d->name when nothing was added to the text.
    // append_metadata_relation() compares pointers to learn whether a parenthesis was opened, so a
    // copy of the name would not do here.
    if (d->id >= 100 || d->name[0] == '@') return d->name;
    text += open;
    // The same type numbers as in class_flags: 1 for items, 2 for containers. "item@refID" thus
    // writes "1 AND " after the opening text and goes on as "@refID".
    text += std::strncmp(d->name, "item", 4) == 0 ? "1" : "2";
    text += " AND ";
    const char *at = std::strchr(d->name, '@');
    return at ? at : "";
}

bool append_tree(std::string &text, bindings *b, const node *n, const pu_ptr_array *properties,
                 bool cache);

// Tries the special forms first (reference test, class flag), then the column table, and leaves
// the operator to append_operator(). A type test from element_attribute() gets no parentheses
// here, because what follows is tied to it by AND alone. A property without a column fails the
// whole build.
bool append_cache_relation(std::string &text, bindings *b, const node *n) {
    const char *name = element_attribute(text, n->definition, "o.type = ");
    // Whether an object is a reference is read from its two ids, which are equal for an object
    // that refers to nothing else, and not from the ref_id column.
    if (std::strcmp(name, "@refID") == 0 && n->op == PCDSRDB_SQLITE2_SEARCH_OP_EXISTS) {
        text += exists_true(n) ? "o.oid != o.rid" : "o.oid = o.rid";
        return true;
    }
    // Only an exact class name is answered by its flag. For any other value the loop ends without
    // a match and the relation goes on to the pattern on the column.
    if (n->op == PCDSRDB_SQLITE2_SEARCH_OP_DERIVED_FROM) {
        for (const class_flag &f : class_flags) {
            if (std::strcmp(n->value, f.value) == 0) {
                text += f.sql;
                return true;
            }
        }
    }
    const char *column = pcdsrdb_sqlitedb_cache_column_qualified(name);
    if (!column) {
        FAIL("build the cache relation");
        return false;
    }
    // The subquery names its tables o and c again. Inside it these aliases hide the outer ones, so
    // the same qualified column text serves in both places. The IS NOT NULL in front leaves out
    // objects that have no value at all.
    if (n->op == PCDSRDB_SQLITE2_SEARCH_OP_DOES_NOT_CONTAIN) {
        text += column;
        text +=
            " IS NOT NULL AND NOT ( o.oid IN ( SELECT o.oid FROM object o LEFT JOIN cache c ON "
            "o.rid = c.oid WHERE ";
        text += column;
        text += " LIKE ";
        append_pattern(text, b, "%", n->value, "%");
        text += " ) )";
        return true;
    }
    text += column;
    return append_operator(text, b, n);
}

// Three shapes are possible: a subquery under NOT for doesNotContain, a test on the join's alias
// for the first properties, and an IN subquery for the later ones. With a type test the relation
// is wrapped, as in "( o.type = 1 AND m0.text_value = ? )". A property missing from the list fails
// the build.
bool append_metadata_relation(std::string &text, bindings *b, const node *n,
                              const pu_ptr_array *properties) {
    const pcdsrdb_metadata *d = n->definition;
    const bool negated = n->op == PCDSRDB_SQLITE2_SEARCH_OP_DOES_NOT_CONTAIN;
    if (negated) text += "NOT ( ";
    const char *name = element_attribute(text, d, "( o.type = ");
    // A different pointer means that element_attribute() wrote "( o.type = ..." and that a closing
    // parenthesis is owed at the end.
    const bool opened = name != d->name;
    if (negated) {
        // Looks through all rows of the owner and not at a joined one. An owner with the values
        // "Rock" and "Jazz" would pass a join test against "Rock" through its "Jazz" row; here the
        // "Rock" row excludes it.
        text += d->id > 99 ? "o.rid" : "o.oid";
        text +=
            " IN ( SELECT oid FROM metadata WHERE name = " + num(d->id) + " AND text_value LIKE ";
        append_pattern(text, b, "%", n->value, "%");
        text += ")";
    } else {
        // The position in the list is the number of the alias, so this has to be the same list, in
        // the same order, that the joins were written from. An index at or past the count means
        // the id is not in it.
        const uint32_t index = pcdsrdb_metadata_array_index_of_id(properties, d->id);
        if (index >= pu_array_count(properties)) {
            FAIL("build the metadata relation");
            return false;
        }
        if (joined(index)) {
            text += "m" + num(index) + "." + value_column(d);
            // Absence needs its own form, because an IN subquery can only find rows that exist.
            if (!append_operator(text, b, n)) return false;
        } else if (n->op == PCDSRDB_SQLITE2_SEARCH_OP_EXISTS && !exists_true(n)) {
            // As the LEFT JOIN's NULL: no row of the name, or one without a value.
            const std::string rows = " ( SELECT oid FROM metadata WHERE name = " + num(d->id);
            // For id 120 with a text type: "( o.rid NOT IN ( SELECT oid FROM metadata WHERE name =
            // 120 ) OR o.rid IN ( SELECT oid FROM metadata WHERE name = 120 AND text_value IS NULL
            // ) )". The outer parentheses keep the OR from mixing with an AND next to it.
            text += std::string("( ") + owner_of(d) + " NOT IN" + rows + " ) OR " + owner_of(d) +
                    " IN" + rows + " AND " + value_column(d) + " IS NULL ) )";
        } else {
            // The parenthesis stays open across append_operator(), so that the comparison lands
            // inside the subquery and applies to the same row as the name.
            text += std::string(owner_of(d)) +
                    " IN ( SELECT oid FROM metadata WHERE name = " + num(d->id) + " AND " +
                    value_column(d);
            if (!append_operator(text, b, n)) return false;
            text += " )";
        }
    }
    if (opened) text += " )";
    if (negated) text += " )";
    return true;
}

bool append_tree(std::string &text, bindings *b, const node *n, const pu_ptr_array *properties,
                 bool cache) {
    // A missing child fails the build here, which lets the recursion below pass n->left and
    // n->right on unchecked. Callers for whom no tree means no condition test for that before they
    // call.
    if (!n) {
        FAIL("build the search condition: a value does not bind");
        return false;
    }
    switch (n->kind) {
        case PCDSRDB_SQLITE2_SEARCH_LOGICAL:
            if (n->op != PCDSRDB_SQLITE2_SEARCH_AND && n->op != PCDSRDB_SQLITE2_SEARCH_OR) {
                FAIL("build the search condition");
                return false;
            }
            // The left side is written and bound completely before the right side; this keeps the
            // values in the order of their placeholders.
            if (!append_tree(text, b, n->left, properties, cache)) return false;
            text += n->op == PCDSRDB_SQLITE2_SEARCH_AND ? " AND " : " OR ";
            return append_tree(text, b, n->right, properties, cache);
        case PCDSRDB_SQLITE2_SEARCH_GROUP:
            // A group has a single child, held in left.
            text += "( ";
            if (!append_tree(text, b, n->left, properties, cache)) return false;
            text += " )";
            return true;
        case PCDSRDB_SQLITE2_SEARCH_RELATION:
            // Checked once for both families; the relation builders read the definition and the
            // value without testing them again.
            if (!n->definition || !n->value) {
                FAIL("build the search condition");
                return false;
            }
            return cache ? append_cache_relation(text, b, n)
                         : append_metadata_relation(text, b, n, properties);
        default:
            FAIL("build the search condition");
            return false;
    }
}

// Each part begins with " AND ", so the text must already end in a complete condition. Without a
// visibility the defaults apply: disabled objects are hidden, and the sptv and catv tests are left
// out. The prefix is "o." or empty, depending on whether the statement gives the object table an
// alias.
void append_visibility(std::string &text, const pcdsrdb_sqlitedb_visibility *v,
                       const char *prefix) {
    if (!v || !v->show_disabled) text += std::string(" AND ") + prefix + "disabled = 0";
    if (v && v->hide_sptv) text += std::string(" AND ") + prefix + "sptv = 0";
    if (v && v->hide_catv) text += std::string(" AND ") + prefix + "catv = 0";
}

// A count of zero means no limit. SQLite takes OFFSET only after a LIMIT, so a start without a
// count gets the largest 32-bit number: (20, 0) gives " LIMIT 4294967295 OFFSET 20", (0, 10) gives
// " LIMIT 10", and (0, 0) adds nothing.
void append_page(std::string &text, uint32_t start, uint32_t count) {
    if (start == 0 && count == 0) return;
    text += " LIMIT " + num(count ? count : 4294967295u);
    if (start != 0) text += " OFFSET " + num(start);
}

// Tells append_sort() where a key's value is found. children_metadata numbers the aliases by key
// position, search_metadata by position in the property list, and the two cache forms read columns
// and differ only in how the NULL test is written.
enum sort_form { children_metadata, search_metadata, cache_form, list_cache_form };

const pcdsrdb_sqlitedb_sort_key *key_at(const pu_array *keys, uint32_t i) {
    return static_cast<const pcdsrdb_sqlitedb_sort_key *>(pu_array_get_pos(keys, i));
}

uint32_t key_count(const pu_array *keys) {
    return keys ? pu_array_count(keys) : 0;
}

// Each key adds a NULL test before its value. The test is 0 for a value and 1 for NULL, so objects
// without a value come last in both directions. A descending dc:date in the cache form gives "
// ORDER BY ( c.date is null), c.date DESC, o.oid". The property list is read only for
// search_metadata.
bool append_sort(std::string &text, const pu_array *keys, sort_form form,
                 const pu_ptr_array *properties) {
    text += " ORDER BY ";
    for (uint32_t i = 0; i < key_count(keys); ++i) {
        const pcdsrdb_sqlitedb_sort_key *k = key_at(keys, i);
        if (!k || !k->definition) {
            FAIL("build the ORDER BY clause");
            return false;
        }
        const char *desc = k->descending ? " DESC" : "";
        const char *name = k->definition->name;
        std::string x;
        if (form == children_metadata || form == search_metadata) {
            // For a children query the key's own position is the alias number;
            // pcdsrdb_sqlitedb_select_children_metadata() numbers its joins in the same way.
            uint32_t alias = i;
            if (form == search_metadata) {
                alias = pcdsrdb_metadata_array_index_of_id(properties, k->definition->id);
                if (alias >= pu_array_count(properties)) {
                    FAIL("build the ORDER BY clause");
                    return false;
                }
            }
            x = joined(alias) ? "m" + num(alias) + "." + value_column(k->definition)
                              : scalar_value(k->definition);
            text += form == children_metadata ? "( " + x + " IS NULL ), " : x + " IS NULL, ";
        } else {
            const char *column = pcdsrdb_sqlitedb_cache_column_qualified(name);
            if (!column) {
                FAIL("build the ORDER BY clause");
                return false;
            }
            x = column;
            // For these properties the NULL test would be the same for every row, so it is left
            // out: dc:title sorts by "c.title" alone.
            if (!pcdsrdb_sqlitedb_is_never_null_property(name)) {
                // The list form writes the bare column name in the test, so that name has to stay
                // unique among the tables of the statement, or SQLite rejects it as ambiguous.
                text += form == cache_form
                            ? "( " + x + " is null), "
                            : std::string(pcdsrdb_sqlitedb_cache_column(name)) + " IS NULL, ";
            }
        }
        text += x + desc + ", ";
    }
    text += "o.oid";
    return true;
}

// " LEFT JOIN ( SELECT oid, value FROM metadata WHERE name = n ) mi ON ( o.x = mi.oid )"
void append_subquery_join(std::string &text, const pcdsrdb_metadata *d, uint32_t i) {
    // The alias exposes only oid and the one value column of this definition's type, so later
    // clauses must choose the column through value_column() too. LEFT keeps the objects that lack
    // the property, which the NULL tests rely on.
    const std::string alias = "m" + num(i);
    text += " LEFT JOIN ( SELECT oid, " + std::string(value_column(d)) +
            " FROM metadata WHERE name = " + num(d->id) + " ) " + alias + " ON ( o." +
            (d->id > 99 ? "rid" : "oid") + " = " + alias + ".oid )";
}

void append_direct_join(std::string &text, const pcdsrdb_metadata *d, uint32_t i) {
    // The name test belongs in the ON clause. In WHERE it would drop each object without such a
    // row and turn the LEFT JOIN into an inner one.
    const std::string alias = "m" + num(i);
    text += " LEFT JOIN metadata " + alias + " ON " + alias + ".oid = o." +
            (d->id > 99 ? "rid" : "oid") + " AND " + alias + ".name = " + num(d->id);
}

const pcdsrdb_metadata *property_at(const pu_ptr_array *list, uint32_t i) {
    return static_cast<const pcdsrdb_metadata *>(pu_ptr_array_get_pos(list, i));
}

// Prepares the statement and binds its values.
pu_bool prepare(sqlite3 *handle, const sql &s, pu_uchar_array *scratch, sqlite3_stmt **statement) {
    *statement = nullptr;
    // The failures of the building steps come together here: a refused tree or sort key through
    // ok, a failed append through the marks of the two arrays. This is why the callers go on
    // adding clauses after a failure without testing each step.
    if (!s.ok || s.values.values.list.failed || s.values.integer.failed ||
        !pu_uchar_array_copys0(scratch, s.text.c_str())) {
        FAIL("prepare a statement: out of memory");
        return false;
    }
    if (!pcdsrdb_sqlitedb_prepare(handle, pu_uchar_array_str(scratch), statement)) {
        FAIL_DB(handle, "prepare a statement");
        return false;
    }
    // SQLite numbers its parameters from 1.
    if (!pcdsrdb_sqlite2_search_bindings_bind(&s.values, *statement, 1)) {
        // The caller gets either a statement with all its values bound, which it must finalize, or
        // null and nothing to release.
        sqlite3_finalize(*statement);
        *statement = nullptr;
        FAIL_DB(handle, "bind the values of a statement");
        return false;
    }
    return true;
}

pu_bool run_count(sqlite3 *handle, const sql &s, pu_uchar_array *scratch, uint32_t *count) {
    sqlite3_stmt *st = nullptr;
    if (!prepare(handle, s, scratch, &st)) return false;
    pu_bool done = true;
    // A COUNT query returns one row even when nothing matches, so reaching the end without a row
    // is a failure and not a count of zero.
    const pu_bool ok = pcdsrdb_sqlitedb_step(st, &done) && !done;
    // Read before the statement is finalized, since the column value is gone afterwards. The
    // caller may pass null for the count.
    if (ok && count) *count = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    if (!ok) FAIL_DB(handle, "count the rows: the statement does not step");
    return ok;
}

// " AND ( condition )" for a tree, nothing without one.
bool and_tree(sql &s, const node *tree, const pu_ptr_array *properties, bool cache) {
    if (!tree) return true;
    // The text before must already hold a condition. The parentheses keep an OR of the client
    // inside the restriction: "pid = 5 AND A OR B" would also return every B outside container 5.
    s.text += " AND ( ";
    if (!append_tree(s.text, &s.values, tree, properties, cache)) return false;
    s.text += " )";
    return true;
}

// The part after FROM ... of the cache-family search and its count.
bool cache_search_where(sql &s, int64_t container, const node *tree,
                        const pcdsrdb_sqlitedb_visibility *v, bool count) {
    // Container 1 is searched without the child table and without a container condition, so every
    // object with a cache row is a candidate. Both branches end in " AND ", which the visibility
    // part below completes.
    if (container == 1) {
        s.text += " WHERE ";
        if (tree) {
            s.text += "( ";
            if (!append_tree(s.text, &s.values, tree, nullptr, true)) return false;
            s.text += " ) AND ";
        }
    } else {
        s.text +=
            count ? " LEFT JOIN child ON o.oid = child.oid" : " JOIN child ON o.oid = child.oid";
        s.text += " WHERE ( o.oid = " + num(container) + " OR child.pid = " + num(container) + " )";
        if (!and_tree(s, tree, nullptr, true)) return false;
        s.text += " AND ";
    }
    // One term is needed here in any case because the text ends in " AND "; "1" is the neutral one
    // when disabled objects are shown. The other two tests can then simply be added or left out.
    s.text += v && v->show_disabled ? "1" : "o.disabled = 0";
    if (v && v->hide_sptv) s.text += " AND o.sptv = 0";
    if (v && v->hide_catv) s.text += " AND o.catv = 0";
    return true;
}

// The property list of a metadata search: the tree's definitions, then the sort keys'.
bool search_properties(pu_ptr_array *list, const node *tree, const pu_array *keys) {
    // The tree goes first, so when the list outgrows the joins, it is the sort keys that first
    // lose theirs.
    if (tree && !pcdsrdb_sqlitedb_collect_search_properties(list, tree)) return false;
    for (uint32_t i = 0; i < key_count(keys); ++i) {
        const pcdsrdb_sqlitedb_sort_key *k = key_at(keys, i);
        if (!k || !k->definition) return false;
        // A property used by both the tree and a sort key takes one place in the list, and
        // therefore one join that both of them read.
        if (!pcdsrdb_metadata_array_get_by_id(list, k->definition->id) &&
            !pu_ptr_array_cato(list, k->definition))
            return false;
    }
    return true;
}

// The list's order numbers the aliases for the joins, the condition and the sort clause alike, so
// it is completed before any of them is written. The join on metadata repeats an object for each
// of its value rows, which is why both forms work on DISTINCT objects.
bool metadata_search_text(sql &s, int64_t container, const node *tree,
                          const pcdsrdb_sqlitedb_visibility *v, const pu_array *keys, bool count) {
    pu_ptr_array list;
    pu_ptr_array_init(&list);
    // A count needs no order, so its sort keys are dropped and cost no joins.
    bool ok = search_properties(&list, tree, count ? nullptr : keys);
    s.text += count ? "SELECT COUNT( DISTINCT o.oid ) FROM object o LEFT JOIN child c USING ( oid )"
                    : "SELECT DISTINCT o.oid, o.type FROM object o JOIN child c USING ( oid )";
    for (uint32_t i = 0; ok && i < pu_array_count(&list) && joined(i); ++i)
        append_direct_join(s.text, property_at(&list, i), i);
    s.text += " WHERE ( o.oid = " + num(container) + " OR c.pid = " + num(container) + " )";
    // After a failure the clauses below may still be added to an unfinished text. That does no
    // harm, because the result returned here ends up in s.ok.
    ok = ok && and_tree(s, tree, &list, false);
    append_visibility(s.text, v, "o.");
    if (ok && !count) ok = append_sort(s.text, keys, search_metadata, &list);
    pu_array_free(&list);
    return ok;
}

// Writes the ids as decimal numbers, for example "3, 7", and not as bound values, so a long list
// does not use up SQLite's parameters. A null or empty array gives an empty list, and SQLite reads
// IN with an empty list as matching nothing.
std::string oid_list(const pu_uint64_array *oids) {
    std::string out;
    const uint32_t n = oids ? pu_array_count(oids) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        out += num(static_cast<int64_t>(pu_uint64_array_get(oids, i)));
    }
    return out;
}

// The WHERE part of the value listings; prefix "c" (metadata family) or "child" (cache).
bool values_where(sql &s, int64_t container, const node *tree, const pu_ptr_array *properties,
                  bool cache, const pcdsrdb_sqlitedb_visibility *v) {
    // The metadata listing joins the child table as c, but the cache listing needs c for the cache
    // table and calls it child.
    const std::string child = cache ? "child" : "c";
    std::string visibility;
    append_visibility(visibility, v, "o.");
    if (container == 1) {
        s.text += " WHERE ";
        if (tree) {
            s.text += "( ";
            if (!append_tree(s.text, &s.values, tree, properties, cache)) return false;
            s.text += " )";
        } else {
            // Gives the visibility part, which begins with " AND ", something to follow: " WHERE 1
            // AND o.disabled = 0".
            s.text += "1";
        }
    } else {
        s.text += " WHERE ( o.oid = " + num(container) + " OR " + child +
                  ".pid = " + num(container) + " )";
        if (!and_tree(s, tree, properties, cache)) return false;
    }
    s.text += visibility;
    return true;
}

bool metadata_values_text(sql &s, int64_t container, const pcdsrdb_metadata *d, const node *tree,
                          const pcdsrdb_sqlitedb_visibility *v, bool count) {
    // The statement reads m0.text_value, a column that the join of a number property would not
    // have.
    if (!d || !is_text_type(d->type)) {
        FAIL("build the query of metadata values");
        return false;
    }
    pu_ptr_array list;
    pu_ptr_array_init(&list);
    // The listed property goes in first and so becomes m0. If the tree tests the same property, it
    // finds this entry and reads the same row: listing genres under the condition that the genre
    // contains "Ro" returns only the values that contain it.
    bool ok = pu_ptr_array_cato(&list, d) &&
              (!tree || pcdsrdb_sqlitedb_collect_search_properties(&list, tree));
    s.text += count ? "SELECT COUNT ( DISTINCT m0.text_value ) FROM object o"
                    : "SELECT DISTINCT m0.text_value FROM object o";
    // Joined only when values_where() needs c.pid for the container condition.
    if (container != 1) s.text += " LEFT JOIN child c ON o.oid = c.oid";
    for (uint32_t i = 0; ok && i < pu_array_count(&list) && joined(i); ++i)
        append_subquery_join(s.text, property_at(&list, i), i);
    ok = ok && values_where(s, container, tree, &list, false, v);
    pu_array_free(&list);
    return ok;
}

bool cache_values_text(sql &s, int64_t container, const char *property, const node *tree,
                       const pcdsrdb_sqlitedb_visibility *v, bool count, const char **column) {
    *column = property ? pcdsrdb_sqlitedb_cache_column_qualified(property) : nullptr;
    // The column text comes from the table above and not from the caller's string; an unknown or
    // null property ends the build. The column is also handed back, because the ORDER BY has to
    // name the same one.
    if (!*column) {
        FAIL("build the query of cache values");
        return false;
    }
    s.text += count ? "SELECT COUNT ( DISTINCT " + std::string(*column) + " )"
                    : "SELECT DISTINCT " + std::string(*column);
    s.text += " FROM cache c JOIN object o ON c.oid = o.rid";
    if (container != 1) s.text += " JOIN child ON o.oid = child.oid";
    return values_where(s, container, tree, nullptr, true, v);
}

// Any other order value adds no clause. Sorting by the value alone leaves no ties, since the
// listings return distinct values.
void append_value_order(std::string &text, const std::string &x, int32_t order) {
    if (order == PCDSRDB_SQLITEDB_ORDER_ASCENDING) text += " ORDER BY " + x;
    if (order == PCDSRDB_SQLITEDB_ORDER_DESCENDING) text += " ORDER BY " + x + " DESC";
}

}  // namespace

// Exact, case-sensitive lookup. Null means that the cache family has no column for the property,
// which the builders above treat as a failure.
const char *pcdsrdb_sqlitedb_cache_column_qualified(const char *property) {
    if (!property) return nullptr;
    for (const column_entry &e : cache_columns) {
        if (std::strcmp(e.property, property) == 0) return e.column;
    }
    return nullptr;
}

const char *pcdsrdb_sqlitedb_cache_column(const char *property) {
    const char *column = pcdsrdb_sqlitedb_cache_column_qualified(property);
    // Skips the alias and its dot: "c.title" becomes "title".
    return column ? column + 2 : nullptr;
}

// append_sort() leaves out the NULL test for these names, so a property may be added only if its
// column holds a value in every row. A null name gives false.
pu_bool pcdsrdb_sqlitedb_is_never_null_property(const char *property) {
    static const char *const names[] = {"@id", "@parentID", "upnp:class", "dc:title"};
    for (const char *name : names) {
        if (property && std::strcmp(property, name) == 0) return true;
    }
    return false;
}

// Builds in a string of its own, so text is unchanged when the tree does not translate. The
// bindings are not rolled back: values bound before the failure stay in b.
pu_bool pcdsrdb_sqlitedb_append_search_tree_cache(const node *tree, pu_uchar_array *text,
                                                  bindings *b) {
    std::string out;
    return append_tree(out, b, tree, nullptr, true) && pu_uchar_array_cats(text, out.c_str());
}

// The result names the aliases m0, m1 and so on by position in properties, so the caller must join
// its tables from the same list in the same order. Past the joined properties it writes subqueries
// instead.
pu_bool pcdsrdb_sqlitedb_append_search_tree_metadata(const node *tree,
                                                     const pu_ptr_array *properties,
                                                     pu_uchar_array *text, bindings *b) {
    std::string out;
    return append_tree(out, b, tree, properties, false) && pu_uchar_array_cats(text, out.c_str());
}

// Adds each property once, in the order of its first use from left to right; that order later
// numbers the aliases. The loop walks down through groups and recurses only at logical nodes. A
// null tree adds nothing and succeeds.
pu_bool pcdsrdb_sqlitedb_collect_search_properties(pu_ptr_array *properties, const node *tree) {
    for (const node *n = tree; n; n = n->left) {
        if (n->kind == PCDSRDB_SQLITE2_SEARCH_LOGICAL) {
            // The left side first: collect it, then the right side.
            if (!pcdsrdb_sqlitedb_collect_search_properties(properties, n->left) ||
                !pcdsrdb_sqlitedb_collect_search_properties(properties, n->right))
                return false;
            // Both sides are done at this point; going on with the loop would visit the left side
            // a second time.
            return true;
        }
        if (n->kind != PCDSRDB_SQLITE2_SEARCH_RELATION) continue;
        if (!n->definition) return false;
        if (!pcdsrdb_metadata_array_get_by_id(properties, n->definition->id) &&
            !pu_ptr_array_cato(properties, n->definition))
            return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlitedb_select_children_metadata(sqlite3 *handle, int64_t container,
                                                  uint32_t start, uint32_t count,
                                                  const pcdsrdb_sqlitedb_visibility *visibility,
                                                  const pu_array *sort_keys,
                                                  pu_uchar_array *scratch,
                                                  sqlite3_stmt **statement) {
    sql s;
    s.text = "SELECT DISTINCT o.oid, o.type FROM object o";
    for (uint32_t i = 0; i < key_count(sort_keys); ++i) {
        const pcdsrdb_sqlitedb_sort_key *k = key_at(sort_keys, i);
        if (!k || !k->definition) {
            FAIL("read the children metadata");
            return false;
        }
        // Keys from position 48 on get no join here; append_sort() reads their values through a
        // scalar subquery.
        if (joined(i)) append_subquery_join(s.text, k->definition, i);
    }
    // Takes the parent from the object row itself, so only direct children are listed; the
    // searches go through the child table instead.
    s.text += " WHERE o.pid = " + num(container);
    append_visibility(s.text, visibility, "o.");
    s.ok = append_sort(s.text, sort_keys, children_metadata, nullptr);
    append_page(s.text, start, count);
    return prepare(handle, s, scratch, statement);
}

pu_bool pcdsrdb_sqlitedb_select_children_cache(sqlite3 *handle, int64_t container, uint32_t start,
                                               uint32_t count,
                                               const pcdsrdb_sqlitedb_visibility *visibility,
                                               const pu_array *sort_keys, pu_uchar_array *scratch,
                                               sqlite3_stmt **statement) {
    sql s;
    // The cache row is found through o.rid, so a reference is sorted by the data of its target.
    s.text =
        "SELECT DISTINCT o.oid, o.type FROM cache c JOIN object o ON c.oid = o.rid WHERE "
        "o.pid = " +
        num(container);
    append_visibility(s.text, visibility, "o.");
    s.ok = append_sort(s.text, sort_keys, cache_form, nullptr);
    append_page(s.text, start, count);
    return prepare(handle, s, scratch, statement);
}

pu_bool pcdsrdb_sqlitedb_count_children(sqlite3 *handle, int64_t container,
                                        const pcdsrdb_sqlitedb_visibility *visibility,
                                        pu_uchar_array *scratch, uint32_t *count) {
    sql s;
    // Reads one table without an alias, hence the empty prefix below. No join can repeat a row, so
    // a plain COUNT(*) is enough.
    s.text = "SELECT COUNT(*) FROM object WHERE pid = " + num(container);
    append_visibility(s.text, visibility, "");
    return run_count(handle, s, scratch, count);
}

pu_bool pcdsrdb_sqlitedb_search_metadata(sqlite3 *handle, int64_t container, const node *tree,
                                         uint32_t start, uint32_t count,
                                         const pcdsrdb_sqlitedb_visibility *visibility,
                                         const pu_array *sort_keys, pu_uchar_array *scratch,
                                         sqlite3_stmt **statement) {
    pu_log_d(nullptr, "!!! non-cached search invoked");
    sql s;
    s.ok = metadata_search_text(s, container, tree, visibility, sort_keys, false);
    append_page(s.text, start, count);
    return prepare(handle, s, scratch, statement);
}

pu_bool pcdsrdb_sqlitedb_count_search_metadata(sqlite3 *handle, int64_t container,
                                               const pcdsrdb_sqlitedb_visibility *visibility,
                                               const node *tree, pu_uchar_array *scratch,
                                               uint32_t *count) {
    sql s;
    s.ok = metadata_search_text(s, container, tree, visibility, nullptr, true);
    return run_count(handle, s, scratch, count);
}

pu_bool pcdsrdb_sqlitedb_search_cache(sqlite3 *handle, int64_t container, const node *tree,
                                      uint32_t start, uint32_t count,
                                      const pcdsrdb_sqlitedb_visibility *visibility,
                                      const pu_array *sort_keys, pu_uchar_array *scratch,
                                      sqlite3_stmt **statement) {
    sql s;
    s.text = "SELECT DISTINCT o.oid, o.type FROM cache c JOIN object o ON c.oid = o.rid";
    // The && keeps the sort clause from being added to a condition that broke off.
    s.ok = cache_search_where(s, container, tree, visibility, false) &&
           append_sort(s.text, sort_keys, cache_form, nullptr);
    append_page(s.text, start, count);
    return prepare(handle, s, scratch, statement);
}

pu_bool pcdsrdb_sqlitedb_count_search_cache(sqlite3 *handle, int64_t container,
                                            const pcdsrdb_sqlitedb_visibility *visibility,
                                            const node *tree, pu_uchar_array *scratch,
                                            uint32_t *count) {
    sql s;
    s.text = "SELECT COUNT( DISTINCT o.oid ) FROM cache c LEFT JOIN object o ON c.oid = o.rid";
    s.ok = cache_search_where(s, container, tree, visibility, true);
    return run_count(handle, s, scratch, count);
}

pu_bool pcdsrdb_sqlitedb_search_list_cache(sqlite3 *handle, const pu_uint64_array *oids,
                                           const node *tree, uint32_t start, uint32_t count,
                                           const pcdsrdb_sqlitedb_visibility *visibility,
                                           const pu_array *sort_keys, pu_uchar_array *scratch,
                                           sqlite3_stmt **statement) {
    sql s;
    s.text =
        "SELECT DISTINCT o.oid, o.type FROM object o LEFT JOIN cache c ON o.rid = c.oid "
        "WHERE o.oid IN (" +
        oid_list(oids) + " )";
    // Follows the closed IN list, so the tree can only narrow the given set of objects.
    s.ok = and_tree(s, tree, nullptr, true);
    append_visibility(s.text, visibility, "o.");
    s.ok = s.ok && append_sort(s.text, sort_keys, list_cache_form, nullptr);
    append_page(s.text, start, count);
    return prepare(handle, s, scratch, statement);
}

pu_bool pcdsrdb_sqlitedb_count_search_list_cache(sqlite3 *handle, const pu_uint64_array *oids,
                                                 const node *tree,
                                                 const pcdsrdb_sqlitedb_visibility *visibility,
                                                 pu_uchar_array *scratch, uint32_t *count) {
    sql s;
    s.text =
        "SELECT COUNT( DISTINCT o.oid ) FROM object o JOIN cache c ON ( o.rid = c.oid ) "
        "WHERE o.oid IN (" +
        oid_list(oids) + " )";
    s.ok = and_tree(s, tree, nullptr, true);
    append_visibility(s.text, visibility, "o.");
    return run_count(handle, s, scratch, count);
}

pu_bool pcdsrdb_sqlitedb_select_values_metadata(sqlite3 *handle, int64_t container,
                                                const pcdsrdb_metadata *definition,
                                                const node *tree, uint32_t start, uint32_t count,
                                                int32_t order,
                                                const pcdsrdb_sqlitedb_visibility *visibility,
                                                pu_uchar_array *scratch, sqlite3_stmt **statement) {
    sql s;
    s.ok = metadata_values_text(s, container, definition, tree, visibility, false);
    // Names the alias that metadata_values_text() gives to the first property of its list.
    append_value_order(s.text, "m0.text_value", order);
    append_page(s.text, start, count);
    return prepare(handle, s, scratch, statement);
}

pu_bool pcdsrdb_sqlitedb_count_values_metadata(sqlite3 *handle, int64_t container,
                                               const pcdsrdb_metadata *definition, const node *tree,
                                               const pcdsrdb_sqlitedb_visibility *visibility,
                                               pu_uchar_array *scratch, uint32_t *count) {
    sql s;
    s.ok = metadata_values_text(s, container, definition, tree, visibility, true);
    return run_count(handle, s, scratch, count);
}

pu_bool pcdsrdb_sqlitedb_select_values_cache(sqlite3 *handle, int64_t container,
                                             const char *property, const node *tree, uint32_t start,
                                             uint32_t count, int32_t order,
                                             const pcdsrdb_sqlitedb_visibility *visibility,
                                             pu_uchar_array *scratch, sqlite3_stmt **statement) {
    sql s;
    const char *column = nullptr;
    s.ok = cache_values_text(s, container, property, tree, visibility, false, &column);
    // The column is null when the property has no entry in the table, and a std::string must not
    // be made from a null pointer. The failure itself is already in s.ok.
    if (column) append_value_order(s.text, column, order);
    append_page(s.text, start, count);
    return prepare(handle, s, scratch, statement);
}

pu_bool pcdsrdb_sqlitedb_count_values_cache(sqlite3 *handle, int64_t container,
                                            const char *property, const node *tree,
                                            const pcdsrdb_sqlitedb_visibility *visibility,
                                            pu_uchar_array *scratch, uint32_t *count) {
    sql s;
    const char *column = nullptr;
    s.ok = cache_values_text(s, container, property, tree, visibility, true, &column);
    return run_count(handle, s, scratch, count);
}

pu_bool pcdsrdb_sqlitedb_select_disabled_roots(sqlite3 *handle, uint32_t start, uint32_t count,
                                               const pu_array *sort_keys, pu_uchar_array *scratch,
                                               sqlite3_stmt **statement) {
    sql s;
    // Starts from the table of disabled roots and applies no visibility, since a test for disabled
    // = 0 would work against the purpose of the query. The cache row is joined by the object's own
    // id here, not by its rid.
    s.text =
        "SELECT DISTINCT o.oid, o.type FROM disabled_root_object d JOIN object o ON d.oid = "
        "o.oid JOIN cache c ON d.oid = c.oid";
    s.ok = append_sort(s.text, sort_keys, list_cache_form, nullptr);
    append_page(s.text, start, count);
    return prepare(handle, s, scratch, statement);
}
