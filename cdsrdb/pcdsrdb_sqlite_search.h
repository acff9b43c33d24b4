// SearchCriteria of the older content database back end: the parser that turns a UPnP
// SearchCriteria text into a tree of nodes whose relations carry metadata definitions, and the
// passes over a tree before it becomes SQL (rewriting, the check of values against their
// definitions' types, the searchability check and the localisation of URL values).
//
// The grammar is that of the current back end's parser (cdsrdb/pcdsrdb_sqlite2_search.h), with
// its operator codes and limits; the difference is that a property is a metadata definition
// found by its full name, so a relation knows its definition's number and value type.
#pragma once

#include "cdsrdb/pcdsrdb_metadata.h"
#include "cdsrdb/pcdsrdb_sqlite2_search.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

// Node kinds, operator codes, logical operators and the limits are those of the current back
// end: PCDSRDB_SQLITE2_SEARCH_RELATION / _LOGICAL / _GROUP, PCDSRDB_SQLITE2_SEARCH_OP_*,
// PCDSRDB_SQLITE2_SEARCH_AND / _OR, PCDSRDB_SQLITE2_SEARCH_MAX_DEPTH (nested groups) and
// PCDSRDB_SQLITE2_SEARCH_MAX_RELATIONS, PCDSRDB_SQLITE2_SEARCH_MAX_VALUE (bytes of one value).

typedef struct pcdsrdb_sqlite_search_node {
    uint32_t kind;
    int32_t op;                          // relation: operator code; logical: 1 and, 2 or
    const pcdsrdb_metadata *definition;  // relation; not owned
    char *value;                         // relation; the constant "true" / "false" for exists
    pu_bool owns_value;
    struct pcdsrdb_sqlite_search_node *left;   // logical: left side; group: the inner tree
    struct pcdsrdb_sqlite_search_node *right;  // logical: right side
} pcdsrdb_sqlite_search_node;

// A zeroed node of the kind, or NULL.
pcdsrdb_sqlite_search_node *pcdsrdb_sqlite_search_node_create(uint32_t kind);
// Frees a tree; NULL is ignored.
void pcdsrdb_sqlite_search_node_free(pcdsrdb_sqlite_search_node *tree);

// Parses the whole text against the definitions (any order; looked up linearly by name). On
// failure nothing is returned and every node built is freed. Deeper nesting or more relations
// than the limits fail.
pu_bool pcdsrdb_sqlite_search_parse(const char *text, pcdsrdb_sqlite_search_node **tree,
                                    const pu_ptr_array *definitions);
// Parses one expression list from *cursor, advancing it to the ")" or the end that ends the
// list; scratch holds the property names looked up.
pu_bool pcdsrdb_sqlite_search_parse_expression(const char **cursor,
                                               pcdsrdb_sqlite_search_node **tree,
                                               const pu_ptr_array *definitions,
                                               pu_uchar_array *scratch);

// Rewrites every relation in place: "\"" in values becomes '"'; dc:title "=" v becomes the
// group (= v or ends with "}}v"), "!=" v the group (!= v and does not end with "}}v");
// upnp:class "=" becomes derivedfrom. False when memory runs out.
pu_bool pcdsrdb_sqlite_search_rewrite(pcdsrdb_sqlite_search_node **tree);
// Whether every value is one its definition's type allows: for the number and boolean types
// (1 to 5) an optional "-" and decimal digits within 64 bits; the type itself 1 to 7. A false
// answer is the client's invalid criteria.
pu_bool pcdsrdb_sqlite_search_check_values(const pcdsrdb_sqlite_search_node *tree);
// Whether every relation's definition is among the searchable ones (compared by number).
pu_bool pcdsrdb_sqlite_search_check_searchable(const pcdsrdb_sqlite_search_node *tree,
                                               const pu_ptr_array *searchable);
// Every URI value (type 7, not exists) whose host is the client address gets "[[IP]]" as its
// host and, when its port is the client port, "[[PORT]]" as its port, as stored res URLs
// carry them. False when a value cannot be rebuilt.
pu_bool pcdsrdb_sqlite_search_localize_urls(pcdsrdb_sqlite_search_node *tree, const char *address,
                                            const char *port);
// Sets the port of a parsed URI (util/http/pu_uri.h) to "[[PORT]]".
pu_bool pcdsrdb_sqlite_uri_set_port_placeholder(pu_str_array *uri);
