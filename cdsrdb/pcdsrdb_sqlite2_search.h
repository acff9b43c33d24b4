// SearchCriteria of the current content database back end: the parser that turns a UPnP
// SearchCriteria text into a tree of nodes, the translation of a tree into the WHERE condition
// of one SQL query over the "4.2" schema, and the building, preparing and running of the
// search query and of its count.
//
// No text of a client reaches the SQL: property names select fixed column names through a
// table, operators select fixed SQL texts, and every value is bound as a statement parameter
// (an integer column compares with a bound 64-bit integer, a text column with bound text, the
// LIKE operators with a bound pattern). The translation therefore returns, beside the SQL
// text, the list of values to bind in the order of their "?".
#pragma once

#include "cdsrdb/pcdsrdb_sqlite2db_object_stmt.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

struct sqlite3;
struct sqlite3_stmt;

// Node kinds.
enum {
    PCDSRDB_SQLITE2_SEARCH_RELATION = 1,
    PCDSRDB_SQLITE2_SEARCH_LOGICAL = 2,
    PCDSRDB_SQLITE2_SEARCH_GROUP = 3,
};

// Relation operators, by their code; 10 is not used.
enum {
    PCDSRDB_SQLITE2_SEARCH_OP_EQ = 1,                // "="
    PCDSRDB_SQLITE2_SEARCH_OP_NE = 2,                // "!="
    PCDSRDB_SQLITE2_SEARCH_OP_LT = 3,                // "<"
    PCDSRDB_SQLITE2_SEARCH_OP_LE = 4,                // "<="
    PCDSRDB_SQLITE2_SEARCH_OP_GT = 5,                // ">"
    PCDSRDB_SQLITE2_SEARCH_OP_GE = 6,                // ">="
    PCDSRDB_SQLITE2_SEARCH_OP_CONTAINS = 7,          // "contains"
    PCDSRDB_SQLITE2_SEARCH_OP_DOES_NOT_CONTAIN = 8,  // "doesNotContain"
    PCDSRDB_SQLITE2_SEARCH_OP_STARTS_WITH = 9,       // "startsWith"
    PCDSRDB_SQLITE2_SEARCH_OP_ENDS_WITH = 11,        // no token; made by the title rewriting
    PCDSRDB_SQLITE2_SEARCH_OP_NOT_ENDS_WITH = 12,    // no token; made by the title rewriting
    PCDSRDB_SQLITE2_SEARCH_OP_DERIVED_FROM = 13,     // "derivedfrom"
    PCDSRDB_SQLITE2_SEARCH_OP_EXISTS = 14,           // "exists" with "true" or "false"
    PCDSRDB_SQLITE2_SEARCH_OP_ALL_BITS = 15,         // "&"
    PCDSRDB_SQLITE2_SEARCH_OP_NOT_ALL_BITS = 16,     // "!&"
};

// Logical operators.
enum {
    PCDSRDB_SQLITE2_SEARCH_AND = 1,
    PCDSRDB_SQLITE2_SEARCH_OR = 2,
};

// Limits of one SearchCriteria: deeper groups or more relations fail the parse, so that the
// recursive passes over a tree stay within a small thread stack and every value can be bound.
#define PCDSRDB_SQLITE2_SEARCH_MAX_DEPTH 32
#define PCDSRDB_SQLITE2_SEARCH_MAX_RELATIONS 100
// The key of a localized title ("{{...}}Title"): the text after its first "}}" in ASCII lower
// case. The index on it (see pcdsrdb_sqlite2db_upgrade_schema) is used only by a query that
// writes this very expression.
#define PCDSRDB_SQLITE2_LOCALIZED_TITLE_KEY "lower(substr(oc.title, instr(oc.title, '}}') + 2))"
// Bytes of one quoted value as written.
#define PCDSRDB_SQLITE2_SEARCH_MAX_VALUE 1024
// Values one search query may bind.
#define PCDSRDB_SQLITE2_SEARCH_MAX_BINDINGS 256

// One node, allocated zeroed; a tree owns its nodes.
typedef struct pcdsrdb_sqlite2_search_node {
    uint32_t kind;         // PCDSRDB_SQLITE2_SEARCH_RELATION / _LOGICAL / _GROUP
    uint32_t op;           // relation operator, or logical operator
    const char *property;  // relation: an interned attribute or element name
    char *value;           // relation: the text between the quotes, or "true" / "false"
    pu_bool owns_value;    // false for the constant texts of exists
    struct pcdsrdb_sqlite2_search_node *left;   // logical: left side; group: the inner tree
    struct pcdsrdb_sqlite2_search_node *right;  // logical: right side
} pcdsrdb_sqlite2_search_node;

// Values to bind, in the order of their "?" in the translated text.
typedef struct pcdsrdb_sqlite2_search_bindings {
    pu_str_array values;     // texts; integers as decimal text
    pu_uchar_array integer;  // one byte per value: 1 binds it as a 64-bit integer
} pcdsrdb_sqlite2_search_bindings;

// The search capabilities: every property that criteria may name, comma-separated.
const char *pcdsrdb_sqlite2_search_capabilities(void);
// Parses text into a new tree; on failure nothing is returned and every node built is freed.
pu_bool pcdsrdb_sqlite2_search_parse(const char *text, pcdsrdb_sqlite2_search_node **tree);
// Frees a tree; NULL is ignored.
void pcdsrdb_sqlite2_search_node_free(pcdsrdb_sqlite2_search_node *tree);
// A new relation node owning a copy of value; NULL when memory runs out.
pcdsrdb_sqlite2_search_node *pcdsrdb_sqlite2_search_node_relation(const char *property, uint32_t op,
                                                                  const char *value);
// Replaces a relation's value with a copy of value.
pu_bool pcdsrdb_sqlite2_search_node_set_value(pcdsrdb_sqlite2_search_node *relation,
                                              const char *value);
// Whether value is class or begins with class followed by ".".
pu_bool pcdsrdb_sqlite2_search_is_derived(const char *value, const char *class_name);
// Whether text is an optional "-" followed by one or more decimal digits that fit a signed
// 64-bit value.
pu_bool pcdsrdb_sqlite2_search_is_integer_text(const char *text);
// Whether a relation's value is compared as a number (the property's value type is neither
// text nor URI, or it is @id, @parentID, @refID or dc:date) rather than as text.
pu_bool pcdsrdb_sqlite2_search_is_numeric(const pcdsrdb_sqlite2_search_node *relation);

void pcdsrdb_sqlite2_search_bindings_init(pcdsrdb_sqlite2_search_bindings *bindings);
void pcdsrdb_sqlite2_search_bindings_free(pcdsrdb_sqlite2_search_bindings *bindings);
// Binds the values from parameter index first on (1-based); false when one does not bind.
pu_bool pcdsrdb_sqlite2_search_bindings_bind(const pcdsrdb_sqlite2_search_bindings *bindings,
                                             struct sqlite3_stmt *statement, int first);

// Appends the SQL condition of a tree and its values; false when a relation cannot be
// translated.
pu_bool pcdsrdb_sqlite2db_append_search_tree(pu_uchar_array *text,
                                             const pcdsrdb_sqlite2_search_node *tree,
                                             pcdsrdb_sqlite2_search_bindings *bindings);
// Whether the tree translates (an error in it is the client's criteria).
pu_bool pcdsrdb_sqlite2db_check_search_tree(const pcdsrdb_sqlite2_search_node *tree);
// Appends the join that the tree needs after the FROM clause (nothing when none).
pu_bool pcdsrdb_sqlite2db_append_search_joins(pu_uchar_array *text,
                                              const pcdsrdb_sqlite2_search_node *tree);

// Builds, prepares and binds the search query: the select list over the objects below the
// container (every object but the root for the root, oid 1) that the visibility lets be seen and
// that the tree (NULL: every object) selects, in the order of the sort keys, one page (offset,
// count; 0 and 0 for all). The caller steps and finalizes the statement.
pu_bool pcdsrdb_sqlite2db_prepare_search(struct sqlite3 *handle, struct sqlite3_stmt **statement,
                                         const char *select_list, int64_t container_oid,
                                         uint32_t offset, uint32_t count,
                                         const pcdsrdb_sqlite2_visibility *visibility,
                                         const pu_str_array *sort_keys,
                                         const pcdsrdb_sqlite2_search_node *tree);
// Runs the search and appends one object row per result row.
pu_bool pcdsrdb_sqlite2db_search(struct sqlite3 *handle, int64_t container_oid, uint32_t offset,
                                 uint32_t count, const pcdsrdb_sqlite2_visibility *visibility,
                                 pu_array *rows, const pu_str_array *sort_keys,
                                 const pcdsrdb_sqlite2_search_node *tree);
// The number of objects the same search finds without paging.
pu_bool pcdsrdb_sqlite2db_count_search(struct sqlite3 *handle, int64_t container_oid,
                                       const pcdsrdb_sqlite2_visibility *visibility,
                                       const pcdsrdb_sqlite2_search_node *tree, uint32_t *count);
