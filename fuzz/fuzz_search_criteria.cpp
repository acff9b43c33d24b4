// Fuzzes the SearchCriteria parser and its translation to SQL with outside text, and checks
// what the search relies on for every tree the parser accepts: the passes before translation
// and the translation succeed or fail cleanly, no text of the client reaches the SQL (the
// translated condition holds no quote, semicolon or comment other than the fixed LIKE escape
// clause and the localized-title marker, and as many "?" as bound values), and every condition that
// translates makes a whole search query that SQLite prepares on the tables of the content database;
// the search and its count run there and agree.
#include <sqlite3.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "cdsrdb/pcdsrdb_sqlite2_browse.h"
#include "cdsrdb/pcdsrdb_sqlite2_search.h"
#include "cdsrdb/pcdsrdb_sqlite2db_object.h"
#include "fuzz/fuzz_cdsrdb_tables.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

// Values of @id, @parentID, @refID and dc:date become decimal numbers before translation;
// here they become a fixed number, as no database answers the lookups.
void convert(pcdsrdb_sqlite2_search_node *n) {
    if (!n) return;
    if (n->kind != PCDSRDB_SQLITE2_SEARCH_RELATION) {
        convert(n->left);
        convert(n->right);
        return;
    }
    const std::string name = n->property;
    const bool id = name == "id" || name == "parentID" || name == "refID";
    const bool equality =
        n->op == PCDSRDB_SQLITE2_SEARCH_OP_EQ || n->op == PCDSRDB_SQLITE2_SEARCH_OP_NE;
    if ((id && equality) || (name == "dc:date" && n->op != PCDSRDB_SQLITE2_SEARCH_OP_EXISTS))
        check(pcdsrdb_sqlite2_search_node_set_value(n, "18446744073709551614"));
}

void check_sql(const std::string &sql, uint32_t bound) {
    std::string rest = sql;
    for (size_t at; (at = rest.find("ESCAPE '\\'")) != std::string::npos;) rest.erase(at, 10);
    // The fixed marker of localized titles.
    for (size_t at; (at = rest.find("'}}'")) != std::string::npos;) rest.erase(at, 4);
    check(rest.find_first_of("'\";") == std::string::npos);
    check(rest.find("--") == std::string::npos && rest.find("/*") == std::string::npos);
    uint32_t marks = 0;
    for (char c : rest) marks += c == '?';
    check(marks == bound);
}

// The search runs, from the root and from a container, under the visibility the length
// chooses, and finds as many objects as the count of the same search says.
void search_and_count(const pcdsrdb_sqlite2_search_node *tree, size_t size) {
    static const pcdsrdb_sqlite2_visibility visibilities[] = {
        {PCDSRDB_SQLITE2_ENABLE_MODE_ENABLED, true, true},
        {PCDSRDB_SQLITE2_ENABLE_MODE_ENABLED, false, false},
        {PCDSRDB_SQLITE2_ENABLE_MODE_ENABLED, true, false},
    };
    const pcdsrdb_sqlite2_visibility &visibility = visibilities[size % 3];
    for (int64_t container : {int64_t{1}, int64_t{7}}) {
        pu_array rows;
        pu_array_init(&rows, sizeof(pcdsrdb_sqlite2_object_row));
        check(pcdsrdb_sqlite2db_search(fuzz_cdsrdb_database(), container, 0, 0, &visibility, &rows,
                                       nullptr, tree));
        uint32_t count = 0;
        check(pcdsrdb_sqlite2db_count_search(fuzz_cdsrdb_database(), container, &visibility, tree,
                                             &count));
        check(count == pu_array_count(&rows));
        for (uint32_t i = 0; i < pu_array_count(&rows); ++i) {
            pcdsrdb_sqlite2_object_row_free(
                static_cast<pcdsrdb_sqlite2_object_row *>(pu_array_get_pos(&rows, i)));
        }
        pu_array_free(&rows);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    pcdsrdb_sqlite2_search_node *tree = nullptr;
    if (!pcdsrdb_sqlite2_search_parse(text.c_str(), &tree)) {
        check(tree == nullptr);
        return 0;
    }
    check(tree != nullptr);
    if (pcdsrdb_sqlite2_rewrite_search_criteria(&tree) &&
        pcdsrdb_sqlite2_validate_search_criteria(tree)) {
        convert(tree);
        pu_uchar_array sql;
        pu_uchar_array_init(&sql);
        pcdsrdb_sqlite2_search_bindings bindings;
        pcdsrdb_sqlite2_search_bindings_init(&bindings);
        const bool translated = pcdsrdb_sqlite2db_append_search_tree(&sql, tree, &bindings);
        check(pcdsrdb_sqlite2db_check_search_tree(tree) == translated);
        if (translated) {
            pu_uchar_array_cat0(&sql);
            check_sql(pu_uchar_array_str(&sql), pu_array_count(&bindings.values.list));
            const pcdsrdb_sqlite2_visibility visibility = {PCDSRDB_SQLITE2_ENABLE_MODE_ENABLED,
                                                           true, false};
            pu_str_array keys;
            pu_str_array_init(&keys);
            check(pu_str_array_cato(&keys, "+dc:title"));
            sqlite3_stmt *statement = nullptr;
            check(pcdsrdb_sqlite2db_prepare_search(fuzz_cdsrdb_database(), &statement,
                                                   "o.oid,object_id,pid,rid,type,restricted,"
                                                   "dlna_managed,child_count",
                                                   7, 10, 20, &visibility, &keys, tree));
            sqlite3_finalize(statement);
            pu_str_array_free(&keys);
            search_and_count(tree, size);
        }
        pcdsrdb_sqlite2_search_bindings_free(&bindings);
        pu_array_free(&sql);
    }
    pcdsrdb_sqlite2_search_node_free(tree);
    return 0;
}
