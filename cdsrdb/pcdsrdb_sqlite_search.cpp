// SearchCriteria parsing and the passes over a parsed tree for the older content database back
// end (see the header).
//
// Design decisions a reader would not guess:
// - Keywords and operators are case-sensitive and must stand between white space; only a
//   value may touch a ")" and a group's first operand may touch its "(".
// - At the top level a ")" ends the criteria successfully; what follows it is ignored.
// - A value runs from its opening quote up to white space or ")" outside quotes; a quote after
//   a backslash neither opens nor closes, and the value is taken between its outer quotes as it
//   stands. The rewriting pass decodes only "\"" (other backslashes stay), since the LIKE
//   patterns escape the backslash themselves.
// - Logical operators build the tree from left to right without precedence; the SQL
//   translation writes no parentheses for them, so SQL's AND-before-OR decides.
#include "cdsrdb/pcdsrdb_sqlite_search.h"

#include <cstring>

#include "cdsrdb/pcdsrdb_log.h"
#include "util/http/pu_uri.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

// Turns SearchCriteria text into a tree of relation, logical and group nodes, then offers separate
// passes that check or change that tree. One parser state holds position, limits and a scratch
// buffer, and is handed down through parse_list, parse_operand and parse_relation, which call each
// other for nested groups. Each step returns an owned subtree, or NULL after freeing what it had
// built. Passes follow left links and recurse into right ones. The rewrite should run just once on
// a tree, because a second run would decode quotes again and wrap titles again.
constexpr char tag[] = "pcdsrdb_sqlite";
// Relations with the exists operator point straight at these two constants instead of a copy.
// Their owns_value stays false, so such a value is neither freed nor written to.
constexpr char true_text[] = "true";
constexpr char false_text[] = "false";
constexpr char port_placeholder[] = "[[PORT]]";
constexpr char ip_placeholder[] = "[[IP]]";

// A criteria the older back end cannot run is the caller's to report: debug level.
#define FAIL(what) pcdsrdb_log_fail_debug(tag, nullptr, what)
#define FAIL_DB(handle, what) pcdsrdb_log_fail_debug(tag, handle, what)

// A fixed set of six characters, independent of the locale. The terminating NUL is not among them,
// so loops that skip white space stop at the end of the text.
pu_bool is_space(char c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

// Pairs the exact spelling of an operator with its code. The code 0 is kept free, since
// parse_relation uses it for "no operator matched".
struct op_token {
    const char *token;
    int32_t op;
};

// Only operators a client may write are listed. The two "ends with" forms are missing here because
// they arise solely in the rewriting pass.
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

// Copies n bytes and adds the terminator, so the source may be a slice from the middle of the
// criteria. The caller owns the result; NULL means out of memory.
char *clone_n(const char *s, size_t n) {
    char *out = static_cast<char *>(pu_alloc(n + 1));
    if (!out) return nullptr;
    std::memcpy(out, s, n);
    out[n] = '\0';
    return out;
}

// Compares a slice that has no terminator with a whole string. The lengths must agree first, so
// "<" does not match "<=" and memcmp stays inside both texts.
pu_bool word_equals(const char *w, size_t n, const char *s) {
    return std::strlen(s) == n && std::memcmp(w, s, n) == 0;
}

// State of one parse. pos only moves forward, depth counts the groups open at the moment, and
// relations counts all relations met so far. The definitions and the scratch buffer are borrowed
// from the caller.
struct parser {
    const char *text;
    size_t pos;
    uint32_t depth;
    uint32_t relations;
    const pu_ptr_array *definitions;
    pu_uchar_array *scratch;
};

char peek(const parser &p) {
    return p.text[p.pos];
}

// Returns how many characters were skipped, because callers treat 0 as a missing separator and
// reject the criteria.
size_t skip_space(parser &p) {
    size_t start = p.pos;
    while (is_space(p.text[p.pos])) ++p.pos;
    return p.pos - start;
}

// Takes everything up to white space or the end, including operators and brackets. So dc:title="x"
// without blanks is read as one long name, which no definition matches.
size_t word(parser &p, const char **start) {
    *start = p.text + p.pos;
    while (p.text[p.pos] != '\0' && !is_space(p.text[p.pos])) ++p.pos;
    return static_cast<size_t>(p.text + p.pos - *start);
}

// The name is a slice of the criteria, so it is copied into the scratch buffer to get a
// terminator. The length test keeps the cast to 32 bits exact with room for that terminator. An
// empty name, a failed copy and an unknown name all give NULL.
const pcdsrdb_metadata *lookup(parser &p, const char *run, size_t n) {
    if (n == 0 || n > UINT32_MAX - 1 ||
        !pu_uchar_array_copyn0(p.scratch, run, static_cast<uint32_t>(n)))
        return nullptr;
    return pcdsrdb_metadata_array_find_by_name_linear(p.definitions, pu_uchar_array_str(p.scratch));
}

// Declared ahead because a group's operand contains a whole list again.
pcdsrdb_sqlite_search_node *parse_list(parser &p);

// Reads a name, an operator and a value, with white space required between them, and leaves pos
// just after the value. The returned node belongs to the caller.
pcdsrdb_sqlite_search_node *parse_relation(parser &p) {
    // The count is never lowered, so it limits the whole criteria. That also bounds the length of
    // the left-leaning chain, on which rewrite and the searchable check recurse.
    if (++p.relations > PCDSRDB_SQLITE2_SEARCH_MAX_RELATIONS) {
        FAIL("parse a SearchCriteria relation");
        return nullptr;
    }
    const char *run = nullptr;
    size_t n = word(p, &run);
    const pcdsrdb_metadata *d = lookup(p, run, n);
    if (!d || skip_space(p) == 0) {
        FAIL("parse a SearchCriteria relation");
        return nullptr;
    }
    n = word(p, &run);
    int32_t op = 0;
    // Matching is by whole word and the tokens differ, so at most one entry can set op, and the
    // loop needs no early exit.
    for (const op_token &t : op_tokens) {
        if (word_equals(run, n, t.token)) op = t.op;
    }
    if (op == 0 || skip_space(p) == 0) {
        FAIL("parse a SearchCriteria relation");
        return nullptr;
    }
    pcdsrdb_sqlite_search_node *node =
        pcdsrdb_sqlite_search_node_create(PCDSRDB_SQLITE2_SEARCH_RELATION);
    if (!node) {
        FAIL("parse a SearchCriteria relation");
        return nullptr;
    }
    node->op = op;
    node->definition = d;
    const size_t start = p.pos;
    // The operand of exists is a bare true or false without quotes. It ends at white space, ")" or
    // the end of the text, so it may touch the bracket that closes its group.
    if (op == PCDSRDB_SQLITE2_SEARCH_OP_EXISTS) {
        while (p.text[p.pos] != '\0' && !is_space(p.text[p.pos]) && p.text[p.pos] != ')') ++p.pos;
        const char *v = p.text + start;
        const size_t length = p.pos - start;
        if (word_equals(v, length, true_text)) {
            node->value = const_cast<char *>(true_text);
        } else if (word_equals(v, length, false_text)) {
            node->value = const_cast<char *>(false_text);
        } else {
            FAIL("parse a SearchCriteria relation");
            pcdsrdb_sqlite_search_node_free(node);
            return nullptr;
        }
        return node;
    }
    pu_bool quoted = false;
    // Finds the end of the value while tracking whether it is inside quotes, so blanks and ")"
    // there belong to the value. For "a\"b" the quote after the backslash does not toggle the
    // state, and the last one closes it. The start test avoids looking at the character before the
    // value.
    for (;; ++p.pos) {
        const char c = p.text[p.pos];
        if (c == '\0') break;
        if (c == '"') {
            if (p.pos == start || p.text[p.pos - 1] != '\\') quoted = !quoted;
        } else if (!quoted && (is_space(c) || c == ')')) {
            break;
        }
    }
    // The length includes both outer quotes. The test for less than 2 has to come before the
    // subtraction, which would wrap around otherwise; a length of exactly 2 is an empty value and
    // is accepted.
    const size_t length = p.pos - start;
    // An open quote at the end means the last quote was escaped: the value never closed.
    if (quoted || length < 2 || length - 2 > PCDSRDB_SQLITE2_SEARCH_MAX_VALUE ||
        p.text[start] != '"' || p.text[p.pos - 1] != '"') {
        FAIL("parse a SearchCriteria relation");
        pcdsrdb_sqlite_search_node_free(node);
        return nullptr;
    }
    // Stores the text between the outer quotes with its backslashes intact: the six characters
    // "a\"b" are kept as the four a\"b until the rewrite decodes them.
    node->value = clone_n(p.text + start + 1, length - 2);
    node->owns_value = true;
    if (!node->value) {
        FAIL("parse a SearchCriteria relation: out of memory");
        pcdsrdb_sqlite_search_node_free(node);
        return nullptr;
    }
    return node;
}

// An operand is either a relation or a bracketed list. On success pos stands after the closing
// bracket.
pcdsrdb_sqlite_search_node *parse_operand(parser &p) {
    if (peek(p) != '(') return parse_relation(p);
    // Each open group adds a level of recursion through parse_list, so this limit protects the
    // stack. The count drops again when a group closes; groups side by side therefore do not add
    // up.
    if (++p.depth > PCDSRDB_SQLITE2_SEARCH_MAX_DEPTH) {
        FAIL("parse a SearchCriteria operand");
        return nullptr;
    }
    ++p.pos;
    skip_space(p);
    pcdsrdb_sqlite_search_node *inner = parse_list(p);
    if (!inner) return nullptr;
    // parse_list succeeds only at ")" or at the end of the text, so anything else here means the
    // group was never closed.
    if (peek(p) != ')') {
        FAIL("parse a SearchCriteria operand");
        pcdsrdb_sqlite_search_node_free(inner);
        return nullptr;
    }
    ++p.pos;
    --p.depth;
    // The brackets are kept as a node of their own, with the list on its left side, because
    // logical nodes alone do not record how the client grouped them.
    pcdsrdb_sqlite_search_node *group =
        pcdsrdb_sqlite_search_node_create(PCDSRDB_SQLITE2_SEARCH_GROUP);
    if (!group) {
        FAIL("parse a SearchCriteria operand");
        pcdsrdb_sqlite_search_node_free(inner);
        return nullptr;
    }
    group->left = inner;
    return group;
}

// Folds operands into a left-leaning tree: "a and b or c" becomes an "or" node whose left side is
// the "and" node. It stops before a ")" without consuming it and leaves it to parse_operand.
pcdsrdb_sqlite_search_node *parse_list(parser &p) {
    pcdsrdb_sqlite_search_node *tree = parse_operand(p);
    while (tree) {
        const size_t blanks = skip_space(p);
        if (peek(p) == '\0' || peek(p) == ')') break;
        const char *run = nullptr;
        const size_t n = word(p, &run);
        const int32_t op = word_equals(run, n, "and")  ? PCDSRDB_SQLITE2_SEARCH_AND
                           : word_equals(run, n, "or") ? PCDSRDB_SQLITE2_SEARCH_OR
                                                       : 0;
        // Missing blanks before the operator can only occur after a group, as in "(...)and", since
        // a relation's value already ends at white space, ")" or the end.
        if (blanks == 0 || op == 0 || skip_space(p) == 0) {
            FAIL("parse the SearchCriteria");
            pcdsrdb_sqlite_search_node_free(tree);
            return nullptr;
        }
        // When the right operand fails, no node is created, and one branch frees both sides;
        // freeing a NULL right side does nothing.
        pcdsrdb_sqlite_search_node *right = parse_operand(p);
        pcdsrdb_sqlite_search_node *node =
            right ? pcdsrdb_sqlite_search_node_create(PCDSRDB_SQLITE2_SEARCH_LOGICAL) : nullptr;
        if (!node) {
            FAIL("parse the SearchCriteria");
            pcdsrdb_sqlite_search_node_free(right);
            pcdsrdb_sqlite_search_node_free(tree);
            return nullptr;
        }
        node->op = op;
        node->left = tree;
        node->right = right;
        tree = node;
    }
    return tree;
}

pu_bool is_named(const pcdsrdb_metadata *d, const char *name) {
    return d && d->name && std::strcmp(d->name, name) == 0;
}

// Replaces every "\"" of the value by '"'.
void decode_quotes(char *value) {
    char *out = value;
    for (const char *in = value; *in; ++in) {
        if (in[0] == '\\' && in[1] == '"') ++in;
        *out++ = *in;
    }
    *out = '\0';
}

// Builds a relation whose value is prefix and value joined, for example "}}" and "Song" to
// "}}Song". The node owns that text but only borrows the definition.
pcdsrdb_sqlite_search_node *relation(const pcdsrdb_metadata *d, int32_t op, const char *prefix,
                                     const char *value) {
    pcdsrdb_sqlite_search_node *n =
        pcdsrdb_sqlite_search_node_create(PCDSRDB_SQLITE2_SEARCH_RELATION);
    if (!n) return nullptr;
    const size_t a = std::strlen(prefix);
    const size_t b = std::strlen(value);
    n->op = op;
    n->definition = d;
    n->value = static_cast<char *>(pu_alloc(a + b + 1));
    n->owns_value = true;
    if (!n->value) {
        pcdsrdb_sqlite_search_node_free(n);
        return nullptr;
    }
    std::memcpy(n->value, prefix, a);
    std::memcpy(n->value + a, value, b + 1);
    return n;
}

// Takes the address of the link to a node, so that a relation can be replaced in place by a group.
// Children are visited before any replacement, so the nodes added here are not rewritten
// themselves.
pu_bool rewrite(pcdsrdb_sqlite_search_node **slot) {
    pcdsrdb_sqlite_search_node *n = *slot;
    if (!n) return true;
    if (n->kind != PCDSRDB_SQLITE2_SEARCH_RELATION) return rewrite(&n->left) && rewrite(&n->right);
    // Only owned values are decoded, since the decoding writes in place and the exists values are
    // constants. It runs before the suffix relation is built, which therefore copies decoded text.
    if (n->owns_value) decode_quotes(n->value);
    // An equality test on the class is widened to match derived classes too; other operators on it
    // stay as they are.
    if (is_named(n->definition, "upnp:class") && n->op == PCDSRDB_SQLITE2_SEARCH_OP_EQ) {
        n->op = PCDSRDB_SQLITE2_SEARCH_OP_DERIVED_FROM;
        return true;
    }
    const pu_bool eq = n->op == PCDSRDB_SQLITE2_SEARCH_OP_EQ;
    if (!is_named(n->definition, "dc:title") || (!eq && n->op != PCDSRDB_SQLITE2_SEARCH_OP_NE))
        return true;
    // A localized title "{{key}}Text" also matches by its text.
    pcdsrdb_sqlite_search_node *suffix =
        relation(n->definition,
                 eq ? PCDSRDB_SQLITE2_SEARCH_OP_ENDS_WITH : PCDSRDB_SQLITE2_SEARCH_OP_NOT_ENDS_WITH,
                 "}}", n->value);
    pcdsrdb_sqlite_search_node *logical =
        pcdsrdb_sqlite_search_node_create(PCDSRDB_SQLITE2_SEARCH_LOGICAL);
    pcdsrdb_sqlite_search_node *group =
        pcdsrdb_sqlite_search_node_create(PCDSRDB_SQLITE2_SEARCH_GROUP);
    // All three nodes are allocated before any is linked, so on failure each can be freed alone
    // and the caller's tree keeps its original relation.
    if (!suffix || !logical || !group) {
        FAIL("rewrite the SearchCriteria");
        pcdsrdb_sqlite_search_node_free(suffix);
        pcdsrdb_sqlite_search_node_free(logical);
        pcdsrdb_sqlite_search_node_free(group);
        return false;
    }
    // dc:title = "Song" becomes (title = "Song" or title ends with "}}Song"). For != both tests
    // are negated and joined by "and", so a title is excluded when either form matches.
    logical->op = eq ? PCDSRDB_SQLITE2_SEARCH_OR : PCDSRDB_SQLITE2_SEARCH_AND;
    logical->left = n;
    logical->right = suffix;
    // The group keeps the pair together. Without it, an "and" next to the relation would bind to
    // the first half of the "or" only.
    group->left = logical;
    *slot = group;
    return true;
}

}  // namespace

// The node starts zeroed: no children, no value, and owns_value false. The passes and the free
// function rely on this to end their walks and to skip values that were never set.
pcdsrdb_sqlite_search_node *pcdsrdb_sqlite_search_node_create(uint32_t kind) {
    auto *n = static_cast<pcdsrdb_sqlite_search_node *>(
        pu_alloc_zero(sizeof(pcdsrdb_sqlite_search_node)));
    if (n) n->kind = kind;
    return n;
}

void pcdsrdb_sqlite_search_node_free(pcdsrdb_sqlite_search_node *tree) {
    // The right sides of a left-leaning chain are freed by recursion, whose depth the parser's
    // limits bound; the chain itself iteratively.
    while (tree) {
        pcdsrdb_sqlite_search_node *next = tree->left;
        pcdsrdb_sqlite_search_node_free(tree->right);
        if (tree->owns_value) pu_alloc_free(tree->value);
        pu_alloc_free(tree);
        tree = next;
    }
}

// Parses from *cursor and moves it by the amount read, on failure too, so the caller can see where
// parsing stopped. Nodes keep pointers to the definitions they matched, which must therefore
// outlive the tree; the scratch buffer may be reused at once.
pu_bool pcdsrdb_sqlite_search_parse_expression(const char **cursor,
                                               pcdsrdb_sqlite_search_node **tree,
                                               const pu_ptr_array *definitions,
                                               pu_uchar_array *scratch) {
    *tree = nullptr;
    if (!cursor || !*cursor || !definitions || !scratch) return false;
    parser p{*cursor, 0, 0, 0, definitions, scratch};
    *tree = parse_list(p);
    *cursor += p.pos;
    return *tree != nullptr;
}

pu_bool pcdsrdb_sqlite_search_parse(const char *text, pcdsrdb_sqlite_search_node **tree,
                                    const pu_ptr_array *definitions) {
    *tree = nullptr;
    // White space at the start is refused here, as the first operand must begin at the first
    // character.
    if (!text || text[0] == '\0' || is_space(text[0])) return false;
    pu_uchar_array scratch;
    pu_uchar_array_init(&scratch);
    const char *cursor = text;
    const pu_bool ok = pcdsrdb_sqlite_search_parse_expression(&cursor, tree, definitions, &scratch);
    pu_array_free(&scratch);
    return ok;
}

// On failure the tree stays valid and owned by the caller, but parts of it may already be
// rewritten.
pu_bool pcdsrdb_sqlite_search_rewrite(pcdsrdb_sqlite_search_node **tree) {
    return tree && rewrite(tree);
}

// Requires every relation to have a definition of type 1 to 7 and a value. Types 1 to 5 need
// integer text, while 6 and 7 accept any text. An empty tree passes.
pu_bool pcdsrdb_sqlite_search_check_values(const pcdsrdb_sqlite_search_node *tree) {
    for (const pcdsrdb_sqlite_search_node *n = tree; n; n = n->left) {
        if (n->kind == PCDSRDB_SQLITE2_SEARCH_GROUP) continue;
        if (n->kind == PCDSRDB_SQLITE2_SEARCH_LOGICAL) {
            if (!pcdsrdb_sqlite_search_check_values(n->right)) return false;
            continue;
        }
        if (n->kind != PCDSRDB_SQLITE2_SEARCH_RELATION || !n->definition || !n->value) return false;
        const int32_t type = n->definition->type;
        if (type < 1 || type > 7) return false;
        // The value of exists is true or false whatever the property's type, so the integer test
        // must not see it.
        if (n->op == PCDSRDB_SQLITE2_SEARCH_OP_EXISTS || type >= 6) continue;
        if (!pcdsrdb_sqlite2_search_is_integer_text(n->value)) return false;
    }
    return true;
}

// True only if every relation's definition is found by its id in the searchable list. Unlike the
// value check, an empty tree fails.
pu_bool pcdsrdb_sqlite_search_check_searchable(const pcdsrdb_sqlite_search_node *tree,
                                               const pu_ptr_array *searchable) {
    if (!tree) return false;
    switch (tree->kind) {
        case PCDSRDB_SQLITE2_SEARCH_RELATION:
            return tree->definition &&
                   pcdsrdb_metadata_array_get_by_id(searchable, tree->definition->id) != nullptr;
        case PCDSRDB_SQLITE2_SEARCH_LOGICAL:
            return pcdsrdb_sqlite_search_check_searchable(tree->left, searchable) &&
                   pcdsrdb_sqlite_search_check_searchable(tree->right, searchable);
        case PCDSRDB_SQLITE2_SEARCH_GROUP:
            return pcdsrdb_sqlite_search_check_searchable(tree->left, searchable);
        default:
            return false;
    }
}

// Replaces entry 2 of the five URI parts, the port. The new list is built aside, so a failed
// append leaves the given URI unchanged.
pu_bool pcdsrdb_sqlite_uri_set_port_placeholder(pu_str_array *uri) {
    if (pu_array_count(&uri->list) != 5) return false;
    pu_str_array copy;
    pu_str_array_init(&copy);
    for (uint32_t i = 0; i < 5; ++i)
        pu_str_array_cato(&copy, i == 2 ? port_placeholder : pu_str_array_get_pos(uri, i));
    // The appends above are not checked one by one; the list's failed flag reports a failure of
    // any of them.
    const pu_bool ok = !copy.list.failed && pu_str_array_copy(uri, &copy);
    pu_str_array_free(&copy);
    return ok;
}

// Replaces this device's address in URL values by placeholders. With address h and port 9000, a
// value with host h and port 9000 gets both [[IP]] and [[PORT]]; with port 9001 only the host
// changes. On failure, values handled earlier keep their new text.
pu_bool pcdsrdb_sqlite_search_localize_urls(pcdsrdb_sqlite_search_node *tree, const char *address,
                                            const char *port) {
    for (pcdsrdb_sqlite_search_node *n = tree; n; n = n->left) {
        if (n->kind == PCDSRDB_SQLITE2_SEARCH_LOGICAL &&
            !pcdsrdb_sqlite_search_localize_urls(n->right, address, port))
            return false;
        if (n->kind != PCDSRDB_SQLITE2_SEARCH_RELATION) continue;
        if (!n->definition || n->definition->type != 7 ||
            n->op == PCDSRDB_SQLITE2_SEARCH_OP_EXISTS || !address || !address[0])
            continue;
        pu_uri uri;
        pu_uri_init(&uri);
        const char *host = pu_uri_parse(&uri, n->value) ? pu_uri_get_host(&uri) : nullptr;
        // A value that does not parse as a URI or names another host is left as it is, not treated
        // as an error.
        if (!host || std::strcmp(host, address) != 0) {
            pu_uri_free(&uri);
            continue;
        }
        const char *uri_port = pu_uri_get_port(&uri);
        const pu_bool same_port = port && port[0] && uri_port && std::strcmp(uri_port, port) == 0;
        pu_str_array rebuilt;
        pu_str_array_init(&rebuilt);
        // Copies the five parts with entry 1, the host, swapped for its placeholder.
        for (uint32_t i = 0; i < 5; ++i)
            pu_str_array_cato(&rebuilt, i == 1 ? ip_placeholder : pu_str_array_get_pos(&uri, i));
        pu_uchar_array text;
        pu_uchar_array_init(&text);
        pu_bool ok = !rebuilt.list.failed && pu_str_array_copy(&uri, &rebuilt) &&
                     (!same_port || pcdsrdb_sqlite_uri_set_port_placeholder(&uri)) &&
                     pu_uri_to_string(&uri, &text);
        char *value = nullptr;
        if (ok) ok = pu_str_clone(pu_uchar_array_str(&text), &value);
        pu_str_array_free(&rebuilt);
        pu_array_free(&text);
        pu_uri_free(&uri);
        if (!ok) {
            FAIL("localize the URLs of the search result");
            return false;
        }
        // The old value is released only now that its replacement exists, so a failure above
        // leaves the node with a usable value.
        if (n->owns_value) pu_alloc_free(n->value);
        n->value = value;
        n->owns_value = true;
    }
    return true;
}
