// SearchCriteria parsing and translation to SQL (see the header).
//
// Design decisions a reader would not guess:
// - Keywords and operators are case-sensitive and must stand between white space; only a
//   value may touch a ")" and only a group's first operand may touch its "(".
// - Logical operators build the tree from left to right without precedence, and the
//   translation writes a logical node without parentheses of its own: SQL's precedence of AND
//   over OR then gives "and" the higher precedence that SearchCriteria has, and only the
//   client's groups become parentheses.
// - Values are taken between their outer quotes as they stand (a backslash keeps the next
//   character, a quote among them, from closing the value); the search operation decodes
//   "\\" and "\"" afterwards. A ")" that closes nothing fails the parse, as does anything
//   after the criteria.
// - upnp:class compares the whole class text: "=" is exact, derivedfrom matches the class and
//   the classes below it. The coarse type columns only narrow the rows first, so that an index
//   serves the common class searches.
// - The LIKE patterns of contains, startsWith, derivedfrom and the title suffix tests escape
//   "%", "_" and "\" with "\" and are bound as text, so SQLite's ASCII-caseless LIKE applies.
#include "cdsrdb/pcdsrdb_sqlite2_search.h"

#include <sqlite3.h>

#include <string>

#include "av/pav_didl_name.h"
#include "cdsrdb/pcdsrdb_log.h"
#include "cdsrdb/pcdsrdb_sqlite2_sort.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

constexpr char tag[] = "pcdsrdb_sqlite2db";
// Needs both aliases of the general FROM clause: the object table as o and object_cache as oc. The
// object's own id is written o.oid, and prepare_search joins the two tables with USING(oid).
constexpr char row_columns[] = "o.oid,object_id,pid,rid,type,restricted,dlna_managed,child_count";
// prepare_search compares its select list with this text to recognise a count. A count written in
// another way, such as "count(oid)", would miss both count shortcuts and would be read from the
// join with the object table.
constexpr char count_columns[] = "count(*)";
constexpr char true_text[] = "true";
constexpr char false_text[] = "false";
// Longest property name looked up; longer runs name nothing.
constexpr size_t max_name = 128;

#define FAIL(what) pcdsrdb_log_fail(tag, what)
#define FAIL_DB(handle, what) pcdsrdb_log_fail_db(tag, handle, what)
// For criteria that are refused because of what they say, such as an unknown property or a
// non-number. Failures of memory, of the database or of building the text go through FAIL and
// FAIL_DB.
#define FAIL_D(what) pcdsrdb_log_expected(tag, what)

// The terminating NUL is not white space, so the scanning loops that skip blanks stop at the end
// of the text without a length.
pu_bool is_space(char c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

struct op_token {
    const char *token;
    uint32_t op;
};

// Tokens are compared as whole words, so "<" does not match the start of "<=" and the order of the
// entries is free. The parser uses 0 for "not found", so an operator constant must not be 0. The
// two endsWith operators have no token here: they reach the translation only through trees built
// with pcdsrdb_sqlite2_search_node_relation.
constexpr op_token op_tokens[] = {
    {"=", PCDSRDB_SQLITE2_SEARCH_OP_EQ},
    {"!=", PCDSRDB_SQLITE2_SEARCH_OP_NE},
    {"<", PCDSRDB_SQLITE2_SEARCH_OP_LT},
    {"<=", PCDSRDB_SQLITE2_SEARCH_OP_LE},
    {">", PCDSRDB_SQLITE2_SEARCH_OP_GT},
    {">=", PCDSRDB_SQLITE2_SEARCH_OP_GE},
    {"contains", PCDSRDB_SQLITE2_SEARCH_OP_CONTAINS},
    {"doesNotContain", PCDSRDB_SQLITE2_SEARCH_OP_DOES_NOT_CONTAIN},
    {"startsWith", PCDSRDB_SQLITE2_SEARCH_OP_STARTS_WITH},
    {"derivedfrom", PCDSRDB_SQLITE2_SEARCH_OP_DERIVED_FROM},
    {"exists", PCDSRDB_SQLITE2_SEARCH_OP_EXISTS},
    {"&", PCDSRDB_SQLITE2_SEARCH_OP_ALL_BITS},
    {"!&", PCDSRDB_SQLITE2_SEARCH_OP_NOT_ALL_BITS},
};

// The memory must be zeroed: a node can be freed before it is filled in, and
// pcdsrdb_sqlite2_search_node_free then relies on null children and on owns_value being false.
pcdsrdb_sqlite2_search_node *new_node(uint32_t kind) {
    auto *n = static_cast<pcdsrdb_sqlite2_search_node *>(
        pu_alloc_zero(sizeof(pcdsrdb_sqlite2_search_node)));
    if (n) n->kind = kind;
    return n;
}

// Copies n bytes out of the middle of a longer text and closes them with a NUL, hence the extra
// byte. The caller owns the result.
char *clone_n(const char *s, size_t n) {
    char *out = static_cast<char *>(pu_alloc(n + 1));
    if (!out) return nullptr;
    pu_byte_copy(out, n, s);
    out[n] = '\0';
    return out;
}

// The cursor that the parse functions share by reference. The text is borrowed and must be
// NUL-terminated, as the scans look for the NUL instead of keeping a length.
struct parser {
    const char *text;
    size_t pos;
    // Groups open at this moment: raised at "(" and lowered after the matching ")", so "(a) and
    // (b)" reaches 1 and "((a))" reaches 2. A failed parse does not restore it, since the whole
    // parse ends there.
    uint32_t depth;
    // Relations met so far in the whole text, not lowered when a group closes.
    uint32_t relations;
};

char peek(const parser &p) {
    return p.text[p.pos];
}

// Returns how many characters were skipped, so that a caller can insist on a blank by testing for
// 0.
size_t skip_space(parser &p) {
    size_t start = p.pos;
    while (is_space(p.text[p.pos])) ++p.pos;
    return p.pos - start;
}

// The run up to the next white space (or the end); its length.
size_t word(parser &p, const char **start) {
    *start = p.text + p.pos;
    while (p.text[p.pos] != '\0' && !is_space(p.text[p.pos])) ++p.pos;
    return static_cast<size_t>(p.text + p.pos - *start);
}

// The length is compared first, so a mere prefix such as "contain" does not pass for "contains".
pu_bool word_equals(const char *w, size_t n, const char *s) {
    return pu_str_len(s) == n && pu_str_diffn(w, n, s) == 0;
}

const char *lookup_property(const char *run, size_t n) {
    char name[max_name];
    // The buffer also holds the NUL, so 127 characters is the longest name that is looked up.
    if (n == 0 || n >= max_name) return nullptr;
    pu_byte_copy(name, n, run);
    name[n] = '\0';
    // The scan yields a position that holds either "@" or something else, hence the test of the
    // character found. What follows the "@" is looked up as an attribute name and what stands
    // before it is ignored. The returned pointer is kept in the node, and the rest of the code
    // compares properties by that pointer and not by their text.
    size_t at = pu_str_chr(name, '@');
    if (name[at] == '@') return pav_didl_get_attribute_name(name + at + 1);
    return pav_didl_get_element_name(name);
}

pcdsrdb_sqlite2_search_node *parse_list(parser &p);

// Reads property, operator and value, leaving the position just behind the value. Once the node
// exists, each refusal has to free it before returning.
pcdsrdb_sqlite2_search_node *parse_relation(parser &p) {
    // Counted before parsing, so exactly the maximum is accepted and the next relation is refused.
    // Every logical operator adds a level to the left side of the tree, so this limit, together
    // with the one on groups, also bounds the recursion of the functions that free and translate a
    // parsed tree.
    if (++p.relations > PCDSRDB_SQLITE2_SEARCH_MAX_RELATIONS) {
        FAIL_D("SearchCriteria refused: too many relations");
        return nullptr;
    }
    const char *run = nullptr;
    // The property runs up to white space. Without a blank before the operator, a text such as
    // dc:title="x" is looked up as one long name.
    size_t n = word(p, &run);
    const char *property = lookup_property(run, n);
    if (!property) {
        FAIL_D("SearchCriteria refused: unknown property");
        return nullptr;
    }
    // word() stops at white space or at the end, so 0 blanks here means that the criteria end
    // after the property.
    if (skip_space(p) == 0) {
        FAIL_D("SearchCriteria refused: no blank after the property");
        return nullptr;
    }
    n = word(p, &run);
    uint32_t op = 0;
    for (const op_token &t : op_tokens) {
        if (word_equals(run, n, t.token)) op = t.op;
    }
    if (op == 0 || skip_space(p) == 0) {
        FAIL_D("SearchCriteria refused: unknown operator or no blank after it");
        return nullptr;
    }
    pcdsrdb_sqlite2_search_node *node = new_node(PCDSRDB_SQLITE2_SEARCH_RELATION);
    if (!node) {
        FAIL("allocate a search node");
        return nullptr;
    }
    node->op = op;
    node->property = property;
    size_t start = p.pos;
    // The operand of exists is a bare word without quotes. It also ends at ")", so that "(@refID
    // exists false)" closes its group.
    if (op == PCDSRDB_SQLITE2_SEARCH_OP_EXISTS) {
        while (p.text[p.pos] != '\0' && !is_space(p.text[p.pos]) && p.text[p.pos] != ')') ++p.pos;
        const char *v = p.text + start;
        size_t length = p.pos - start;
        if (word_equals(v, length, true_text)) {
            // Points at the shared constant and leaves owns_value false, so freeing the node or
            // replacing its value does not free the constant. The cast is needed because the field
            // is not const, and the text must not be written through it.
            node->value = const_cast<char *>(true_text);
        } else if (word_equals(v, length, false_text)) {
            node->value = const_cast<char *>(false_text);
        } else {
            FAIL_D("SearchCriteria refused: exists takes true or false");
            pcdsrdb_sqlite2_search_node_free(node);
            return nullptr;
        }
        return node;
    }
    // Inside the quotes a backslash takes the next character as it is, so "\\" is a
    // backslash and "\"" a quote that does not close the value.
    pu_bool quoted = false;
    pu_bool escaped = false;
    // Finds the end of the value: the first white space or ")" outside the quotes. For "a \"b) c"
    // followed by ")", the blanks and the inner ")" are kept because quoted is true, the escaped
    // quote does not close the value, the last quote does, and the ")" after it ends the run.
    for (;; ++p.pos) {
        char c = p.text[p.pos];
        // Also leaves the loop inside the quotes. The value is then refused below because quoted
        // is still true.
        if (c == '\0') break;
        if (quoted) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (is_space(c) || c == ')') {
            break;
        }
    }
    // The length includes both quotes, so "" has length 2 and gives an empty value. The order of
    // the tests matters: length < 2 must come before length - 2, which would wrap around in
    // size_t, and before the look at the last character.
    size_t length = p.pos - start;
    if (quoted || length < 2 || length - 2 > PCDSRDB_SQLITE2_SEARCH_MAX_VALUE ||
        p.text[start] != '"' || p.text[p.pos - 1] != '"') {
        FAIL_D("SearchCriteria refused: the value is not one quoted string of bounded length");
        pcdsrdb_sqlite2_search_node_free(node);
        return nullptr;
    }
    // Skips the opening quote and leaves out both quotes: "abc" has length 5 and yields the 3
    // characters between them.
    node->value = clone_n(p.text + start + 1, length - 2);
    node->owns_value = true;
    if (!node->value) {
        FAIL("copy a search value");
        pcdsrdb_sqlite2_search_node_free(node);
        return nullptr;
    }
    return node;
}

// Either one relation or a group in parentheses. With parse_list it forms the recursion of the
// parser, which goes one round deeper for each open "(".
pcdsrdb_sqlite2_search_node *parse_operand(parser &p) {
    if (peek(p) != '(') return parse_relation(p);
    // Checked before going down into parse_list, so that a long run of "(" cannot use up the
    // stack.
    if (++p.depth > PCDSRDB_SQLITE2_SEARCH_MAX_DEPTH) {
        FAIL_D("SearchCriteria refused: nested too deep");
        return nullptr;
    }
    ++p.pos;
    skip_space(p);
    pcdsrdb_sqlite2_search_node *inner = parse_list(p);
    if (!inner) return nullptr;
    // parse_list succeeds only when it stands at a ")" or at the end of the text, so this refusal
    // means that the text ended inside the group.
    if (peek(p) != ')') {
        FAIL_D("SearchCriteria refused: no closing parenthesis");
        pcdsrdb_sqlite2_search_node_free(inner);
        return nullptr;
    }
    ++p.pos;
    --p.depth;
    // The group gets a node of its own, as the translation writes parentheses for this kind of
    // node alone. Without it "(a or b) and c" would be written as "a OR b AND c", which SQL reads
    // as a or (b and c).
    pcdsrdb_sqlite2_search_node *group = new_node(PCDSRDB_SQLITE2_SEARCH_GROUP);
    if (!group) {
        FAIL("allocate a search group");
        pcdsrdb_sqlite2_search_node_free(inner);
        return nullptr;
    }
    group->left = inner;
    return group;
}

// An operand and the pairs of logical operator and operand after it. Returns at the end of the
// input or at a ")" (left for the enclosing group, or ending the parse at the top level).
pcdsrdb_sqlite2_search_node *parse_list(parser &p) {
    pcdsrdb_sqlite2_search_node *tree = parse_operand(p);
    // A first operand that failed leaves the tree null, which skips the loop and returns the
    // failure.
    while (tree) {
        size_t blanks = skip_space(p);
        if (peek(p) == '\0' || peek(p) == ')') break;
        const char *run = nullptr;
        size_t n = word(p, &run);
        uint32_t op = word_equals(run, n, "and")  ? PCDSRDB_SQLITE2_SEARCH_AND
                      : word_equals(run, n, "or") ? PCDSRDB_SQLITE2_SEARCH_OR
                                                  : 0;
        // A value ends at white space, at ")" or at the end, so no blank before the operator is
        // possible only after a group, as in "(a)and b". No blank after it means that the text
        // ends there: "and(b)" is read as one word and is already refused as an operator.
        if (blanks == 0 || op == 0 || skip_space(p) == 0) {
            FAIL_D("SearchCriteria refused: and/or without blanks around it");
            pcdsrdb_sqlite2_search_node_free(tree);
            return nullptr;
        }
        pcdsrdb_sqlite2_search_node *right = parse_operand(p);
        pcdsrdb_sqlite2_search_node *node =
            right ? new_node(PCDSRDB_SQLITE2_SEARCH_LOGICAL) : nullptr;
        // A refused right operand leaves both right and node null, so this branch serves that case
        // as well as a failed allocation. Freeing a null node does nothing.
        if (!node) {
            FAIL("allocate a logical search node");
            pcdsrdb_sqlite2_search_node_free(right);
            pcdsrdb_sqlite2_search_node_free(tree);
            return nullptr;
        }
        node->op = op;
        node->left = tree;
        node->right = right;
        // The tree so far becomes the left child: "a or b and c" gives AND(OR(a, b), c). Its shape
        // is therefore the reading order and not the meaning, which arises when it is written flat
        // as "a OR b AND c". Code that judges a tree by its shape has to keep this in mind.
        tree = node;
    }
    return tree;
}

// Text building.

void cat_bound(pu_uchar_array *text, pcdsrdb_sqlite2_search_bindings *b, const char *value,
               pu_bool integer) {
    // The placeholders carry no number, so values must be added in the same order as their "?"
    // appear in the text. The two lists of the bindings run in parallel: entry i of the second
    // says whether value i binds as an integer.
    pu_uchar_array_cats(text, "?");
    // A value that could not be stored marks the text as failed, so callers need to test only the
    // text to learn of it.
    if (!pu_str_array_cato(&b->values, value) || !pu_uchar_array_cato(&b->integer, integer ? 1 : 0))
        pu_array_fail(text);
}

// "%", "_" and "\" prefixed with "\" between prefix and suffix, bound as text.
void cat_like(pu_uchar_array *text, pcdsrdb_sqlite2_search_bindings *b, const char *prefix,
              const char *value, const char *suffix, pu_bool negated) {
    // The pattern for contains with the value 50%_a becomes %50\%\_a%: the outer signs are
    // wildcards and the escaped ones match themselves.
    pu_uchar_array pattern;
    pu_uchar_array_init(&pattern);
    pu_uchar_array_cats(&pattern, prefix);
    for (const char *s = value; *s; ++s) {
        if (*s == '%' || *s == '_' || *s == '\\') pu_uchar_array_cato(&pattern, '\\');
        pu_uchar_array_cato(&pattern, static_cast<uint8_t>(*s));
    }
    pu_uchar_array_cats0(&pattern, suffix);
    // A cut-off pattern would match other rows than asked for, so its failure is passed on to the
    // statement text.
    if (pattern.failed) pu_array_fail(text);
    pu_uchar_array_cats(text, negated ? " NOT LIKE " : " LIKE ");
    cat_bound(text, b, pu_uchar_array_str(&pattern), false);
    // In the SQL this is ESCAPE '\'. SQLite's LIKE has no escape character unless one is named, so
    // without it the added backslashes would be matched as ordinary characters.
    pu_uchar_array_cats(text, " ESCAPE '\\'");
    pu_array_free(&pattern);
}

// Holds the function that returns a name rather than the name itself, so the tables can be
// constant while the pointer compared with a node's property is still the one those functions
// return.
struct column_entry {
    const char *(*name)(void);
    const char *column;
};

// This table and the next serve both the translation and the list of search capabilities, so a new
// entry makes a property searchable and announces it in one step. Attributes are kept apart
// because the list writes them with an "@".
constexpr column_entry attribute_columns[] = {
    {pav_didl_attribute_name_id, "oc.oid"},
    {pav_didl_attribute_name_parent_id, "oc.pid"},
    {pav_didl_attribute_name_ref_id, "oc.rid"},
};

constexpr column_entry element_columns[] = {
    {pav_didl_property_name_dc_title, "oc.title"},
    {pav_didl_property_name_pemra_info, "oc.pemra_info"},
    {pav_didl_property_name_pemra_play_count, "oc.pemra_play_count"},
    {pav_didl_property_name_pemra_last_play_time, "oc.pemra_last_play_time"},
    {pav_didl_property_name_pemra_object_create_time, "oc.pemra_object_create_time"},
    {pav_didl_property_name_dc_date, "oc.date"},
    {pav_didl_property_name_upnp_class, "oc.upnp_class"},
};

// Null for a property that the parser knows but that has no column here. Criteria can therefore
// parse and still fail in the translation.
const char *column_of(const char *property) {
    for (const column_entry &e : attribute_columns) {
        if (e.name() == property) return e.column;
    }
    for (const column_entry &e : element_columns) {
        if (e.name() == property) return e.column;
    }
    return nullptr;
}

struct class_entry {
    const char *(*name)(void);
    // A condition with a blank on both sides. The trailing one is needed, since
    // append_derived_from puts "AND" directly behind it.
    const char *sql;
};

// The coarse condition of a class, most derived first: the first class the value derives from
// gives it. Only protected movies are selected by it alone (by how they are stored, not by
// their class text).
constexpr class_entry class_conditions[] = {
    {pav_didl_class_name_object_item_video_item_protected_movie, " is_video = 1 "},
    {pav_didl_class_name_object_item_video_item, " type2 = 1 "},
    {pav_didl_class_name_object_item_audio_item, " type2 = 2 "},
    {pav_didl_class_name_object_item_image_item, " type2 = 3 "},
    {pav_didl_class_name_object_item, " type = 1 "},
    {pav_didl_class_name_object_container, " type = 2 "},
    {pav_didl_class_name_object, " 1 "},
};

// Decimal text that binds as a 64-bit integer: the client's signed numbers, and the unsigned
// forms that the value conversion writes.
pu_bool binds_as_integer(const char *text) {
    // The first test takes signed numbers, the second takes digits too large for them, such as
    // 18446744073709551614. In both the scan has to consume the whole text, so "12a" is no number,
    // and the digit test keeps out an empty text and a leading "+".
    uint64_t value = 0;
    return pcdsrdb_sqlite2_search_is_integer_text(text) ||
           (text[0] >= '0' && text[0] <= '9' &&
            pu_str_scan_uint64(text, &value) == pu_str_len(text));
}

// Compares the text, as a tree built in code may hold its own copy of "true". A value other than
// "true" counts as false.
pu_bool exists_true(const pcdsrdb_sqlite2_search_node *n) {
    return pu_str_diff(n->value, true_text) == 0;
}

// upnp:class derivedfrom: the coarse condition of the value's category, then the class itself
// or a class below it (above "v." and below "v/", the character after "."), compared
// case-sensitively.
// A value that is no class of "object" fails.
pu_bool append_derived_from(pu_uchar_array *text, const pcdsrdb_sqlite2_search_node *n,
                            pcdsrdb_sqlite2_search_bindings *b) {
    const char *v = n->value;
    const class_entry *entry = nullptr;
    // The first match wins, which is why the table lists the more derived classes first: with
    // "object" at the top, its condition " 1 " would be taken for every known class and nothing
    // would be narrowed.
    for (const class_entry &e : class_conditions) {
        if (pcdsrdb_sqlite2_search_is_derived(v, e.name())) {
            entry = &e;
            break;
        }
    }
    if (!entry) {
        pu_log_wv(tag, "derivedfrom: unknown class: %s", v);
        return false;
    }
    // For these two the coarse condition is the whole condition and nothing is bound: "object"
    // takes in each class there is, so its " 1 " is enough.
    if (entry->name == pav_didl_class_name_object_item_video_item_protected_movie ||
        pu_str_diff(v, pav_didl_class_name_object()) == 0)
        return pu_uchar_array_cats(text, entry->sql);
    // For "object.item" the bounds are "object.item." and "object.item/". A class such as
    // "object.item.x" sorts between them, because "/" directly follows "." in ASCII.
    pu_uchar_array low;
    pu_uchar_array high;
    pu_uchar_array_init(&low);
    pu_uchar_array_init(&high);
    pu_uchar_array_cats(&low, v);
    pu_uchar_array_cats0(&low, ".");
    pu_uchar_array_cats(&high, v);
    pu_uchar_array_cats0(&high, "/");
    // One index range from the class to "v/", then only the class itself or "v." and above:
    // a class such as "v-x" sorts between them.
    pu_uchar_array_cats(text, "(");
    pu_uchar_array_cats(text, entry->sql);
    pu_uchar_array_cats(text, "AND oc.upnp_class >= ");
    // One derivedfrom binds four values, in the order of the text: the class, the upper bound, the
    // class again and the lower bound. Each counts towards the limit of bindings of a statement.
    cat_bound(text, b, v, false);
    pu_uchar_array_cats(text, " AND oc.upnp_class < ");
    cat_bound(text, b, pu_uchar_array_str(&high), false);
    pu_uchar_array_cats(text, " AND ( oc.upnp_class = ");
    cat_bound(text, b, v, false);
    pu_uchar_array_cats(text, " OR oc.upnp_class > ");
    cat_bound(text, b, pu_uchar_array_str(&low), false);
    pu_uchar_array_cats(text, " ) )");
    const pu_bool ok = !low.failed && !high.failed && !text->failed;
    pu_array_free(&low);
    pu_array_free(&high);
    if (!ok) FAIL("build the derivedfrom condition");
    return ok;
}

// Writes the condition of one relation. The special cases come first, from the class and the
// reference tests to the localized title, and whatever remains is written as column, operator and
// bound value. On failure the text may be left half written, so the caller has to discard it.
pu_bool append_relation(pu_uchar_array *text, const pcdsrdb_sqlite2_search_node *n,
                        pcdsrdb_sqlite2_search_bindings *b) {
    const char *p = n->property;
    const uint32_t op = n->op;
    if (p == pav_didl_property_name_upnp_class()) {
        if (op == PCDSRDB_SQLITE2_SEARCH_OP_EXISTS) {
            return pu_uchar_array_cats(text, exists_true(n) ? " 1 " : " 0 ");
        }
        if (op == PCDSRDB_SQLITE2_SEARCH_OP_DERIVED_FROM) return append_derived_from(text, n, b);
    }
    if (op == PCDSRDB_SQLITE2_SEARCH_OP_EXISTS) {
        // An original object names itself in rid, while a reference has the oid of another object
        // there. Having a @refID therefore means that the two differ, and no test for NULL would
        // tell them apart.
        if (p == pav_didl_attribute_name_ref_id())
            return pu_uchar_array_cats(
                text, exists_true(n) ? " oc.oid != oc.rid " : " oc.oid == oc.rid ");
        if (p == pav_didl_attribute_name_id() || p == pav_didl_attribute_name_parent_id())
            return pu_uchar_array_cats(text, exists_true(n) ? " 1 " : " 0 ");
    }
    const char *column = column_of(p);
    if (!column) {
        FAIL("map a search property to a column");
        return false;
    }
    if (p == pav_didl_property_name_dc_title() &&
        (op == PCDSRDB_SQLITE2_SEARCH_OP_ENDS_WITH ||
         op == PCDSRDB_SQLITE2_SEARCH_OP_NOT_ENDS_WITH) &&
        pu_str_diffn(n->value, 2, "}}") == 0) {
        // A localized title "{{...}}Title" by the text after its "}}", in the form of the
        // index on that text.
        pu_uchar_array_cats(text, op == PCDSRDB_SQLITE2_SEARCH_OP_ENDS_WITH ? " ( " : " NOT ( ");
        // Makes sure that there is a "}}" to take the text after. The outer parentheses keep the
        // two conditions together, so that NOT covers both.
        pu_uchar_array_cats(text, "instr(oc.title, '}}') > 0 AND ");
        pu_uchar_array_cats(text, PCDSRDB_SQLITE2_LOCALIZED_TITLE_KEY);
        pu_uchar_array_cats(text, " = lower(");
        // Skips the "}}" of the value: for "}}News" the text bound is "News", and lower() is
        // applied to it in the SQL.
        cat_bound(text, b, n->value + 2, false);
        pu_uchar_array_cats(text, ") ) ");
        return !text->failed;
    }
    // An original holds its own oid in rid, so @refID = "5" would also find object 5 itself. The
    // added condition leaves only references. It needs no parentheses next to an "or", since AND
    // binds tighter: "x OR oc.oid != oc.rid AND oc.rid = ?" still belongs together as meant.
    if (p == pav_didl_attribute_name_ref_id() &&
        (op == PCDSRDB_SQLITE2_SEARCH_OP_EQ || op == PCDSRDB_SQLITE2_SEARCH_OP_NE))
        pu_uchar_array_cats(text, " oc.oid != oc.rid AND ");
    pu_uchar_array_cats(text, column);
    const pu_bool numeric = pcdsrdb_sqlite2_search_is_numeric(n);
    const char *v = n->value;
    switch (op) {
        case PCDSRDB_SQLITE2_SEARCH_OP_EQ:
        case PCDSRDB_SQLITE2_SEARCH_OP_NE:
        case PCDSRDB_SQLITE2_SEARCH_OP_LT:
        case PCDSRDB_SQLITE2_SEARCH_OP_LE:
        case PCDSRDB_SQLITE2_SEARCH_OP_GT:
        case PCDSRDB_SQLITE2_SEARCH_OP_GE: {
            // Indexed by the distance from the EQ constant, so the six constants must stay
            // consecutive and in this order: EQ, NE, LT, LE, GT, GE.
            static const char *const texts[] = {" = ", " != ", " < ", " <= ", " > ", " >= "};
            // Caught here, a text such as "abc" for @id counts as a refusal of the criteria.
            // Otherwise it would only come to light when the statement is bound.
            if (numeric && !binds_as_integer(v)) {
                FAIL_D("SearchCriteria refused: a numeric property compared with a non-number");
                return false;
            }
            pu_uchar_array_cats(text, texts[op - PCDSRDB_SQLITE2_SEARCH_OP_EQ]);
            cat_bound(text, b, v, numeric);
            break;
        }
        case PCDSRDB_SQLITE2_SEARCH_OP_CONTAINS:
            cat_like(text, b, "%", v, "%", false);
            break;
        // In SQL, NULL NOT LIKE a pattern is NULL, so a row without this property is found neither
        // by contains nor by doesNotContain.
        case PCDSRDB_SQLITE2_SEARCH_OP_DOES_NOT_CONTAIN:
            cat_like(text, b, "%", v, "%", true);
            break;
        case PCDSRDB_SQLITE2_SEARCH_OP_STARTS_WITH:
            cat_like(text, b, "", v, "%", false);
            break;
        case PCDSRDB_SQLITE2_SEARCH_OP_DERIVED_FROM:
            cat_like(text, b, "", v, ".%", false);
            break;
        case PCDSRDB_SQLITE2_SEARCH_OP_ENDS_WITH:
            cat_like(text, b, "%", v, "", false);
            break;
        case PCDSRDB_SQLITE2_SEARCH_OP_NOT_ENDS_WITH:
            cat_like(text, b, "%", v, "", true);
            break;
        case PCDSRDB_SQLITE2_SEARCH_OP_EXISTS:
            pu_uchar_array_cats(text, exists_true(n) ? " IS NOT NULL" : " IS NULL");
            break;
        // The column is masked with the value and compared with the same value, which is why it is
        // bound twice. With the value 6, a column of 7 gives 6 and has all bits, while 5 gives 4
        // and has not. No parentheses are needed, as "&" binds tighter than "=" in SQLite.
        case PCDSRDB_SQLITE2_SEARCH_OP_ALL_BITS:
        case PCDSRDB_SQLITE2_SEARCH_OP_NOT_ALL_BITS:
            if (numeric && !binds_as_integer(v)) {
                FAIL_D("SearchCriteria refused: a bit operator with a non-number");
                return false;
            }
            pu_uchar_array_cats(text, " & ");
            cat_bound(text, b, v, numeric);
            pu_uchar_array_cats(text, op == PCDSRDB_SQLITE2_SEARCH_OP_ALL_BITS ? " = " : " != ");
            cat_bound(text, b, v, numeric);
            break;
        default:
            FAIL("build the condition of an unknown operator");
            return false;
    }
    // The results of the single appends above are not tested; a failure stays marked in the text
    // and is picked up here once for all of them.
    if (text->failed) {
        FAIL("build the search condition");
        return false;
    }
    return true;
}

// Looks through the whole tree for a search for protected movies. The answer is a plain yes or no,
// so the join is written once even when several relations ask for it.
pu_bool needs_original_join(const pcdsrdb_sqlite2_search_node *n) {
    if (!n) return false;
    if (n->kind == PCDSRDB_SQLITE2_SEARCH_RELATION)
        return n->property == pav_didl_property_name_upnp_class() &&
               n->op == PCDSRDB_SQLITE2_SEARCH_OP_DERIVED_FROM &&
               pcdsrdb_sqlite2_search_is_derived(
                   n->value, pav_didl_class_name_object_item_video_item_protected_movie());
    return needs_original_join(n->left) || needs_original_join(n->right);
}

// The property is compared by pointer and the value by its text, so the property passed in must
// come from the DIDL name functions.
pu_bool is_relation(const pcdsrdb_sqlite2_search_node *n, const char *property, uint32_t op,
                    const char *value) {
    return n && n->kind == PCDSRDB_SQLITE2_SEARCH_RELATION && n->property == property &&
           n->op == op && pu_str_diff(n->value, value) == 0;
}

// The tree of "all items that are no references": upnp:class derivedfrom "object.item" and
// @refID exists false, in either order.
pu_bool is_all_originals(const pcdsrdb_sqlite2_search_node *n) {
    // Matches a bare "and" between two relations. A group around either side or a third criterion
    // makes the tree differ, and the search then takes the general way.
    if (!n || n->kind != PCDSRDB_SQLITE2_SEARCH_LOGICAL || n->op != PCDSRDB_SQLITE2_SEARCH_AND)
        return false;
    auto is_items = [](const pcdsrdb_sqlite2_search_node *x) {
        return is_relation(x, pav_didl_property_name_upnp_class(),
                           PCDSRDB_SQLITE2_SEARCH_OP_DERIVED_FROM, "object.item");
    };
    auto is_originals = [](const pcdsrdb_sqlite2_search_node *x) {
        return is_relation(x, pav_didl_attribute_name_ref_id(), PCDSRDB_SQLITE2_SEARCH_OP_EXISTS,
                           false_text);
    };
    return (is_items(n->left) && is_originals(n->right)) ||
           (is_originals(n->left) && is_items(n->right));
}

// The coarse condition of one upnp:class derivedfrom whose value is a class with a range of
// its own below it (not "object", nor a protected movie), or NULL.
const class_entry *ranged_class(const pcdsrdb_sqlite2_search_node *n) {
    // Chooses the entry by the same first match as append_derived_from, so the class count and the
    // general translation use the same coarse condition. A relation inside a group or beside
    // another one does not qualify.
    if (!n || n->kind != PCDSRDB_SQLITE2_SEARCH_RELATION ||
        n->property != pav_didl_property_name_upnp_class() ||
        n->op != PCDSRDB_SQLITE2_SEARCH_OP_DERIVED_FROM)
        return nullptr;
    for (const class_entry &e : class_conditions) {
        if (!pcdsrdb_sqlite2_search_is_derived(n->value, e.name())) continue;
        if (e.name == pav_didl_class_name_object_item_video_item_protected_movie ||
            pu_str_diff(n->value, pav_didl_class_name_object()) == 0)
            return nullptr;
        return &e;
    }
    return nullptr;
}

// Whether the criteria speak of @refID: a client that asks about references gets them all.
bool mentions_ref_id(const pcdsrdb_sqlite2_search_node *n) {
    // One mention at any depth and with any operator is enough, also on one side of an "or", since
    // the caller keeps or drops references for the whole statement.
    if (n == nullptr) return false;
    if (n->kind == PCDSRDB_SQLITE2_SEARCH_RELATION)
        return n->property == pav_didl_attribute_name_ref_id();
    return mentions_ref_id(n->left) || mentions_ref_id(n->right);
}

pu_bool bind_or_fail(int rc) {
    if (rc != SQLITE_OK) {
        FAIL("bind a search value");
        return false;
    }
    return true;
}

}  // namespace

const char *pcdsrdb_sqlite2_search_capabilities(void) {
    // Every property a criterion may name, attributes with their "@"; made once, then only read.
    static const std::string list = [] {
        std::string text;
        for (const column_entry &e : attribute_columns) text += std::string(",@") + e.name();
        for (const column_entry &e : element_columns) text += std::string(",") + e.name();
        // Each name was added with a comma in front, so the first character is dropped: ",@a,b"
        // becomes "@a,b".
        return text.substr(1);
    }();
    // Points into the static string, so the text stays valid after the call and the caller must
    // not free it.
    return list.c_str();
}

// On success the caller owns the tree and frees it with pcdsrdb_sqlite2_search_node_free; on
// failure it gets null. Parsing checks the form and the property names, while whether a property
// has a column or a value is a number is decided in the translation.
pu_bool pcdsrdb_sqlite2_search_parse(const char *text, pcdsrdb_sqlite2_search_node **tree) {
    *tree = nullptr;
    if (!text || text[0] == '\0') {
        FAIL_D("SearchCriteria refused: empty");
        return false;
    }
    parser p = {text, 0, 0, 0};
    pcdsrdb_sqlite2_search_node *result = parse_list(p);
    if (!result) {
        FAIL_D("SearchCriteria refused: it does not parse");
        return false;
    }
    skip_space(p);
    // parse_list stops at the end or at a ")", so what is left here begins with a ")" that no
    // group has opened, as in "a) and b".
    if (peek(p) != '\0') {
        pu_log_wv(tag, "search criteria: unexpected text at %u", static_cast<unsigned>(p.pos));
        pcdsrdb_sqlite2_search_node_free(result);
        return false;
    }
    *tree = result;
    return true;
}

// Accepts null, which the recursion and the error paths of the parser rely on. The property is
// left alone because the node does not own it, and the value is freed only if the node does.
void pcdsrdb_sqlite2_search_node_free(pcdsrdb_sqlite2_search_node *tree) {
    if (!tree) return;
    pcdsrdb_sqlite2_search_node_free(tree->left);
    pcdsrdb_sqlite2_search_node_free(tree->right);
    if (tree->owns_value) pu_alloc_free(tree->value);
    pu_alloc_free(tree);
}

// For trees that are built without criteria text. The property has to be the pointer returned by a
// DIDL name function: an equal text at another address would not be recognised by the translation.
pcdsrdb_sqlite2_search_node *pcdsrdb_sqlite2_search_node_relation(const char *property, uint32_t op,
                                                                  const char *value) {
    pcdsrdb_sqlite2_search_node *n = new_node(PCDSRDB_SQLITE2_SEARCH_RELATION);
    if (!n) return nullptr;
    n->property = property;
    n->op = op;
    if (!pcdsrdb_sqlite2_search_node_set_value(n, value)) {
        pu_alloc_free(n);
        return nullptr;
    }
    return n;
}

// Copies the new value before freeing the old one. The relation thus keeps its old value when the
// copy fails, and the new value may be derived from, or even be, the one it replaces. Null is
// stored as an empty text.
pu_bool pcdsrdb_sqlite2_search_node_set_value(pcdsrdb_sqlite2_search_node *relation,
                                              const char *value) {
    char *copy = nullptr;
    if (!pu_str_clone(value ? value : "", &copy)) return false;
    if (relation->owns_value) pu_alloc_free(relation->value);
    relation->value = copy;
    relation->owns_value = true;
    return true;
}

pu_bool pcdsrdb_sqlite2_search_is_derived(const char *value, const char *class_name) {
    size_t n = pu_str_len(class_name);
    // After the class name the value must end or go on with ".", so "object.item.x" derives from
    // "object.item" but "object.items" does not. The character at n may be read because the first
    // n have matched by then.
    return pu_str_diffn(value, n, class_name) == 0 && (value[n] == '\0' || value[n] == '.');
}

pu_bool pcdsrdb_sqlite2_search_is_integer_text(const char *text) {
    if (!text) return false;
    // Looks behind a minus sign for the first digit. A lone "-" gives the NUL here and is refused,
    // as are a "+" and a leading blank. The whole text must then scan as a signed 64-bit number.
    const char first = text[0] == '-' ? text[1] : text[0];
    int64_t value = 0;
    return first >= '0' && first <= '9' && pu_str_scan_int64(text, &value) == pu_str_len(text);
}

// The ids and the date are numeric whatever their DIDL type says, because the database compares
// them as integers. For other properties the type decides, looked up among the attributes first
// and then among the elements, and whatever is neither a string nor a URI counts as numeric.
pu_bool pcdsrdb_sqlite2_search_is_numeric(const pcdsrdb_sqlite2_search_node *relation) {
    const char *p = relation->property;
    if (p == pav_didl_attribute_name_id() || p == pav_didl_attribute_name_parent_id() ||
        p == pav_didl_attribute_name_ref_id() || p == pav_didl_property_name_dc_date())
        return true;
    int32_t type = pav_didl_get_attribute_value_type(p);
    if (type == PAV_DIDL_VALUE_TYPE_UNKNOWN) type = pav_didl_get_element_value_type(p);
    return type != PAV_DIDL_VALUE_TYPE_STRING && type != PAV_DIDL_VALUE_TYPE_URI;
}

// Has to run before values are added and before the matching free, since both work on the two
// arrays set up here.
void pcdsrdb_sqlite2_search_bindings_init(pcdsrdb_sqlite2_search_bindings *bindings) {
    pu_str_array_init(&bindings->values);
    pu_uchar_array_init(&bindings->integer);
}

void pcdsrdb_sqlite2_search_bindings_free(pcdsrdb_sqlite2_search_bindings *bindings) {
    pu_str_array_free(&bindings->values);
    pu_array_free(&bindings->integer);
}

// Binds value i to placeholder first + i. The caller has to pass the index of the tree's first
// "?", which is 1 plus the placeholders that stand before it in the statement.
pu_bool pcdsrdb_sqlite2_search_bindings_bind(const pcdsrdb_sqlite2_search_bindings *bindings,
                                             struct sqlite3_stmt *statement, int first) {
    uint32_t count = pu_array_count(&bindings->values.list);
    for (uint32_t i = 0; i < count; ++i) {
        const char *v = pu_str_array_get_pos(&bindings->values, i);
        int index = first + static_cast<int>(i);
        if (!v) {
            FAIL("bind a missing search value");
            return false;
        }
        if (pu_uchar_array_get_pos(&bindings->integer, i) == 0) {
            // SQLITE_TRANSIENT makes SQLite take its own copy. This is required, because
            // prepare_search frees the bindings before the caller steps the statement.
            if (!bind_or_fail(sqlite3_bind_text(statement, index, v, -1, SQLITE_TRANSIENT)))
                return false;
            continue;
        }
        // Decimal text that does not fit a signed 64-bit value is read as unsigned and bound
        // with the same 64 bits: the oid that no object has (2^64 - 2) and the seconds of a
        // date before 1970 written unsigned both come back to the signed values they stand
        // for.
        int64_t signed_value = 0;
        uint64_t unsigned_value = 0;
        size_t n = pu_str_len(v);
        if (pu_str_scan_int64(v, &signed_value) != n) {
            // A negative number too small for 64 bits is refused instead of being tried as
            // unsigned. The digits 18446744073709551614 pass and are bound as -2.
            if (v[0] == '-' || pu_str_scan_uint64(v, &unsigned_value) != n) {
                FAIL("bind a search value as an integer");
                return false;
            }
            signed_value = static_cast<int64_t>(unsigned_value);
        }
        if (!bind_or_fail(sqlite3_bind_int64(statement, index, signed_value))) return false;
    }
    return true;
}

// Walks the tree from left to right and appends text and values together, which keeps the values
// in the order of their placeholders. The bindings must have been initialised. After a failure
// both may hold a partial condition and are good only for being freed.
pu_bool pcdsrdb_sqlite2db_append_search_tree(pu_uchar_array *text,
                                             const pcdsrdb_sqlite2_search_node *tree,
                                             pcdsrdb_sqlite2_search_bindings *bindings) {
    // Having no criteria is for the caller to handle: prepare_search writes " 1 " in that case.
    if (!tree) {
        FAIL("build a search without a tree");
        return false;
    }
    switch (tree->kind) {
        case PCDSRDB_SQLITE2_SEARCH_RELATION:
            if (append_relation(text, tree, bindings)) return true;
            break;
        case PCDSRDB_SQLITE2_SEARCH_GROUP:
            pu_uchar_array_cats(text, "( ");
            if (!pcdsrdb_sqlite2db_append_search_tree(text, tree->left, bindings)) break;
            pu_uchar_array_cats(text, " )");
            return !text->failed;
        case PCDSRDB_SQLITE2_SEARCH_LOGICAL:
            if (!pcdsrdb_sqlite2db_append_search_tree(text, tree->left, bindings)) break;
            // No parentheses are added here. The tree AND(OR(a, b), c) comes out as "a OR b AND
            // c", which SQL evaluates as a or (b and c).
            pu_uchar_array_cats(text, tree->op == PCDSRDB_SQLITE2_SEARCH_AND ? " AND " : " OR ");
            if (!pcdsrdb_sqlite2db_append_search_tree(text, tree->right, bindings)) break;
            return !text->failed;
        default:
            break;
    }
    FAIL("build the search condition of an unknown node");
    return false;
}

// A trial translation whose text is thrown away. It finds properties without a column and
// non-numbers without needing a database, and accepts a null tree. The limit on the number of
// bindings is not tested here but in prepare_search.
pu_bool pcdsrdb_sqlite2db_check_search_tree(const pcdsrdb_sqlite2_search_node *tree) {
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    pcdsrdb_sqlite2_search_bindings bindings;
    pcdsrdb_sqlite2_search_bindings_init(&bindings);
    pu_bool ok = !tree || pcdsrdb_sqlite2db_append_search_tree(&text, tree, &bindings);
    pcdsrdb_sqlite2_search_bindings_free(&bindings);
    pu_array_free(&text);
    return ok;
}

// Must be called after the FROM clause that introduces oc and before the WHERE, as it adds to the
// list of joined tables.
pu_bool pcdsrdb_sqlite2db_append_search_joins(pu_uchar_array *text,
                                              const pcdsrdb_sqlite2_search_node *tree) {
    if (needs_original_join(tree))
        return pu_uchar_array_cats(text, " JOIN original_cache orc ON oc.oid = orc.oid ");
    return true;
}

namespace {

// The count of a whole-tree search for one class and the classes below it, written as index
// ranges alone: the class itself plus the range above "v." and below "v/", less the root when
// it matches (a search never returns the container it starts from). The general translation
// tests every row of the one range from "v" to "v/" for both; these are the same rows.
pu_bool prepare_class_count(struct sqlite3 *handle, struct sqlite3_stmt **statement,
                            const pcdsrdb_sqlite2_visibility *visibility, const class_entry *entry,
                            const char *v) {
    // The part shared by the three subqueries, from FROM to the coarse class condition. It is
    // closed with a NUL so that it can be inserted as text, and it has to stay unchanged and
    // allocated while sql is being built from it.
    pu_uchar_array where;
    pu_uchar_array_init(&where);
    pu_uchar_array_cats(&where, " FROM object_cache oc WHERE ( ");
    pu_bool ok = pcdsrdb_sqlite2db_append_visibility(&where, visibility);
    // Originals only: each item once, not again as the category trees' references to it.
    pu_uchar_array_cats(&where, " ) AND oc.oid == oc.rid AND ");
    pu_uchar_array_cats0(&where, entry->sql);
    const char *w = pu_uchar_array_str(&where);
    pu_uchar_array sql;
    pu_uchar_array_init(&sql);
    // Adds the rows of exactly this class to those below it and takes off the root if it is among
    // them: with 4 of the class, 10 below it and a root that matches, the result is 4 + 10 - 1 =
    // 13. The numbered parameters are shared by the subqueries, so three values are enough.
    pu_uchar_array_cats(&sql, "SELECT (SELECT count(*) ");
    pu_uchar_array_cats(&sql, w);
    pu_uchar_array_cats(&sql, " AND oc.upnp_class = ?1) + (SELECT count(*) ");
    pu_uchar_array_cats(&sql, w);
    pu_uchar_array_cats(&sql,
                        " AND oc.upnp_class > ?2 AND oc.upnp_class < ?3) - (SELECT count(*) ");
    pu_uchar_array_cats(&sql, w);
    pu_uchar_array_cats0(&sql,
                         " AND oc.oid = 1 AND (oc.upnp_class = ?1 OR (oc.upnp_class > ?2 AND "
                         "oc.upnp_class < ?3)))");
    pu_uchar_array low;
    pu_uchar_array high;
    pu_uchar_array_init(&low);
    pu_uchar_array_init(&high);
    pu_uchar_array_cats(&low, v);
    pu_uchar_array_cats0(&low, ".");
    pu_uchar_array_cats(&high, v);
    pu_uchar_array_cats0(&high, "/");
    // The tests stop at the first failure, so a cut-off text does not reach SQLite and nothing is
    // bound to a statement that was not prepared.
    ok = ok && !where.failed && !sql.failed && !low.failed && !high.failed &&
         pcdsrdb_sqlite2db_prepare(handle, pu_uchar_array_str(&sql), statement);
    ok = ok && bind_or_fail(sqlite3_bind_text(*statement, 1, v, -1, SQLITE_TRANSIENT)) &&
         bind_or_fail(
             sqlite3_bind_text(*statement, 2, pu_uchar_array_str(&low), -1, SQLITE_TRANSIENT)) &&
         bind_or_fail(
             sqlite3_bind_text(*statement, 3, pu_uchar_array_str(&high), -1, SQLITE_TRANSIENT));
    if (!ok) {
        FAIL_DB(handle, "prepare the class count statement");
        // Relies on the caller having set the statement to null beforehand, so that a failure
        // before preparing leaves nothing to finalize.
        if (*statement) sqlite3_finalize(*statement);
        *statement = nullptr;
    }
    pu_array_free(&low);
    pu_array_free(&high);
    pu_array_free(&sql);
    pu_array_free(&where);
    return ok;
}

}  // namespace

// Tries two shortcuts for counts and otherwise builds the general statement. Its placeholders
// appear in a fixed order: container, values of the tree, limit and offset. A caller that gets
// true owns the statement, which is ready to step, and must finalize it.
pu_bool pcdsrdb_sqlite2db_prepare_search(struct sqlite3 *handle, struct sqlite3_stmt **statement,
                                         const char *select_list, int64_t container_oid,
                                         uint32_t offset, uint32_t count,
                                         const pcdsrdb_sqlite2_visibility *visibility,
                                         const pu_str_array *sort_keys,
                                         const pcdsrdb_sqlite2_search_node *tree) {
    *statement = nullptr;
    const pu_bool sorted = sort_keys && pu_array_count(&sort_keys->list) > 0;
    // Without a visibility nothing is restricted, so null counts as allowing both. Exactly one
    // allowed source makes this and the next flag false, which rules out the first shortcut.
    const pu_bool allow_both = !visibility || (visibility->allow_sptv && visibility->allow_catv);
    const pu_bool allow_none = visibility && !visibility->allow_sptv && !visibility->allow_catv;
    // The fixed statements write out what these tests establish: enabled objects, the whole tree,
    // no order, and both sources or neither. A change to the general visibility or class
    // conditions has to be repeated in them, such as "type = 1", which stands for "object.item" in
    // class_conditions.
    if (pu_str_diff(select_list, count_columns) == 0 && visibility &&
        visibility->enable_mode == PCDSRDB_SQLITE2_ENABLE_MODE_ENABLED && container_oid == 1 &&
        !sorted && is_all_originals(tree) && (allow_both || allow_none)) {
        const char *sql =
            allow_both ? "SELECT count(*) FROM object_cache WHERE enable = 1 AND oid == rid AND "
                         "type = 1"
                       : "SELECT count(*) FROM object_cache WHERE enable = 1 AND "
                         "sptv_common_catv = 1 AND oid == rid AND type = 1";
        if (!pcdsrdb_sqlite2db_prepare(handle, sql, statement)) {
            FAIL_DB(handle, "prepare the class search statement");
            return false;
        }
        return true;
    }

    const class_entry *ranged = nullptr;
    // At most 1 means the whole tree, as in the general statement below. A tree that qualifies is
    // a single relation on the class, so it does not mention @refID and counting originals alone
    // agrees with the general rule.
    if (pu_str_diff(select_list, count_columns) == 0 && container_oid <= 1 && !sorted)
        ranged = ranged_class(tree);
    if (ranged) return prepare_class_count(handle, statement, visibility, ranged, tree->value);

    pu_uchar_array sql;
    pu_uchar_array_init(&sql);
    pcdsrdb_sqlite2_search_bindings bindings;
    pcdsrdb_sqlite2_search_bindings_init(&bindings);
    const pu_bool in_container = container_oid > 1;
    // Both being 0 means the full result, and the LIMIT clause is then left out altogether.
    const pu_bool limited = offset != 0 || count != 0;
    pu_uchar_array_cats(&sql, "SELECT ");
    pu_uchar_array_cats(&sql, select_list);
    // The count needs nothing of the object table.
    pu_uchar_array_cats(&sql, pu_str_diff(select_list, count_columns) == 0
                                  ? " FROM object_cache oc "
                                  : " FROM object o JOIN object_cache oc USING(oid) ");
    pu_bool ok = pcdsrdb_sqlite2db_append_search_joins(&sql, tree);
    pu_uchar_array_cats(&sql, " WHERE  ( ");
    // The visibility is written before the first placeholder that is bound, and no value is bound
    // for it. It must therefore not bring a "?" of its own, or the indexes below would shift.
    ok = ok && pcdsrdb_sqlite2db_append_visibility(&sql, visibility);
    pu_uchar_array_cats(&sql, " ) ");
    // Descendants only: the container a search starts from is not among its results.
    if (in_container)
        pu_uchar_array_cats(&sql, " AND oc.oid IN (SELECT oid FROM child WHERE pid = ?) ");
    else
        pu_uchar_array_cats(&sql, " AND oc.oid != 1 ");
    // Each item once: a reference is left out when the item it names is found below the same
    // container (always so from the root), unless the criteria ask about references.
    const bool one_each = !mentions_ref_id(tree);
    // Say container 7 has reference 31 to item 20 below it. If item 20 is below 7 as well, the
    // reference is dropped; if not, it is the one hit for that item and stays. This condition
    // holds a second "?" for the container, which is counted in container_bindings.
    if (one_each && in_container)
        pu_uchar_array_cats(
            &sql,
            " AND (oc.oid == oc.rid OR oc.rid NOT IN (SELECT oid FROM child WHERE pid = ?)) ");
    else if (one_each)
        pu_uchar_array_cats(&sql, " AND oc.oid == oc.rid ");
    pu_uchar_array_cats(&sql, " AND  ( ");
    if (ok && tree)
        ok = pcdsrdb_sqlite2db_append_search_tree(&sql, tree, &bindings);
    else
        pu_uchar_array_cats(&sql, " 1 ");
    pu_uchar_array_cats(&sql, " ) ");
    // Comes after the conditions and before LIMIT, as SQL requires. No value is bound for the
    // order either, so it must not contain a placeholder.
    ok = ok && pcdsrdb_sqlite2db_append_order_by(&sql, sort_keys);
    if (limited) pu_uchar_array_cats(&sql, " LIMIT ? OFFSET ?");
    pu_uchar_array_cat0(&sql);
    // Must agree with the placeholders written above: one for the test of descendants and, when
    // references are filtered, one more.
    const uint32_t container_bindings = in_container ? (one_each ? 2 : 1) : 0;
    const uint32_t total =
        container_bindings + pu_array_count(&bindings.values.list) + (limited ? 2 : 0);
    // Appending goes on after a failure, so the text and both lists are tested together here,
    // before SQLite sees the statement.
    if (!ok || sql.failed || bindings.values.list.failed || bindings.integer.failed ||
        total > PCDSRDB_SQLITE2_SEARCH_MAX_BINDINGS) {
        FAIL("build the search statement within its bounds");
        ok = false;
    }
    if (ok && !pcdsrdb_sqlite2db_prepare(handle, pu_uchar_array_str(&sql), statement)) {
        FAIL_DB(handle, "prepare the search statement");
        ok = false;
    }
    int index = 1;
    for (uint32_t i = 0; ok && i < container_bindings; ++i)
        ok = bind_or_fail(sqlite3_bind_int64(*statement, index++, container_oid));
    if (ok) {
        ok = pcdsrdb_sqlite2_search_bindings_bind(&bindings, *statement, index);
        index += static_cast<int>(pu_array_count(&bindings.values.list));
    }
    // SQLite accepts OFFSET only after a LIMIT, and a negative limit means none. An offset of 20
    // with a count of 0 thus becomes LIMIT -1 OFFSET 20, which gives everything from the 21st row
    // on.
    if (ok && limited) {
        // Bound as 64-bit values so that counts and offsets above 2^31 keep their meaning.
        ok = bind_or_fail(sqlite3_bind_int64(*statement, index++,
                                             count == 0 ? -1 : static_cast<int64_t>(count))) &&
             bind_or_fail(sqlite3_bind_int64(*statement, index++, static_cast<int64_t>(offset)));
    }
    // A failed bind leaves a prepared statement behind; it is finalized here, so that the caller
    // has nothing to release after a failure.
    if (!ok && *statement) {
        sqlite3_finalize(*statement);
        *statement = nullptr;
    }
    pcdsrdb_sqlite2_search_bindings_free(&bindings);
    pu_array_free(&sql);
    return ok;
}

// Appends the hits to rows and leaves what is already there. If a later step fails, the rows read
// before it remain in the array and are the caller's to free.
pu_bool pcdsrdb_sqlite2db_search(struct sqlite3 *handle, int64_t container_oid, uint32_t offset,
                                 uint32_t count, const pcdsrdb_sqlite2_visibility *visibility,
                                 pu_array *rows, const pu_str_array *sort_keys,
                                 const pcdsrdb_sqlite2_search_node *tree) {
    sqlite3_stmt *statement = nullptr;
    if (!pcdsrdb_sqlite2db_prepare_search(handle, &statement, row_columns, container_oid, offset,
                                          count, visibility, sort_keys, tree)) {
        FAIL("prepare the search");
        return false;
    }
    pu_bool ok = true;
    for (;;) {
        pu_bool done = false;
        if (!pcdsrdb_sqlite2db_step(statement, &done)) {
            FAIL_DB(handle, "step the search");
            ok = false;
            break;
        }
        if (done) break;
        pcdsrdb_sqlite2_object_row row;
        pcdsrdb_sqlite2_object_row_init(&row);
        if (!pcdsrdb_sqlite2db_read_object_row(statement, &row)) {
            FAIL("read a search result row");
            ok = false;
            break;
        }
        // Once stored, the row belongs to the array and is not freed here. Only when storing fails
        // does it have to be released in this function.
        if (!pu_array_catn(rows, &row, 1)) {
            FAIL("store a search result row");
            pcdsrdb_sqlite2_object_row_free(&row);
            ok = false;
            break;
        }
    }
    sqlite3_finalize(statement);
    return ok;
}

// Asks without order, limit or offset, which lets prepare_search use its count shortcuts. The
// count is written only on success.
pu_bool pcdsrdb_sqlite2db_count_search(struct sqlite3 *handle, int64_t container_oid,
                                       const pcdsrdb_sqlite2_visibility *visibility,
                                       const pcdsrdb_sqlite2_search_node *tree, uint32_t *count) {
    sqlite3_stmt *statement = nullptr;
    if (!pcdsrdb_sqlite2db_prepare_search(handle, &statement, count_columns, container_oid, 0, 0,
                                          visibility, nullptr, tree)) {
        FAIL("prepare the search count");
        return false;
    }
    pu_bool done = true;
    // A count yields a row even when nothing matches, so a statement that is done at the first
    // step is treated as a failure and not as 0.
    pu_bool ok = pcdsrdb_sqlite2db_step(statement, &done) && !done;
    if (ok)
        *count = static_cast<uint32_t>(sqlite3_column_int(statement, 0));
    else
        FAIL_DB(handle, "count the search matches");
    // Only after the column has been read, since the result row belongs to the statement.
    sqlite3_finalize(statement);
    return ok;
}
