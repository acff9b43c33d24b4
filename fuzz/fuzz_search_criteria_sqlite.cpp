// Fuzzes the older content database back end's SearchCriteria parser and everything a search
// does with a tree before SQLite sees it: the value check, the rewriting, STD's searchability
// and cache-coverage checks, URL localisation and the conditions and statements of both the
// cache and the metadata family. Checked: a refused text leaves no tree; an accepted tree keeps
// the nesting and relation limits; no text of the client reaches the SQL (no quote other than
// the fixed ESCAPE clause, no ";" or comment, one "?" per bound value); and every statement
// whose condition translates prepares on the tables of the "4.0" schema.
#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "cdsrdb/pcdsrdb_metadata.h"
#include "cdsrdb/pcdsrdb_sqlite_search.h"
#include "cdsrdb/pcdsrdb_sqlitedb.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

std::string read_source(const char *relative) {
    std::string text;
    FILE *f = fopen((std::string(PU_SOURCE_DIR) + relative).c_str(), "rb");
    check(f != nullptr);
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    fclose(f);
    return text;
}

sqlite3 *database() {
    static sqlite3 *handle = [] {
        const std::string script = read_source("/cdsrdb/schema/cdsrdb_4_0.sql");
        sqlite3 *h = nullptr;
        check(sqlite3_open(":memory:", &h) == SQLITE_OK);
        check(sqlite3_exec(h, script.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK);
        return h;
    }();
    return handle;
}

const pu_ptr_array *definitions() {
    static pu_ptr_array *list = [] {
        auto *l = new pu_ptr_array;
        pu_ptr_array_init(l);
        pu_str_array ns;
        pu_str_array_init(&ns);
        check(pcdsrdb_metadata_def_load(&ns, l,
                                        PU_SOURCE_DIR "/cdsrdb/schema/cdsrdb_metadata_4_0.xml"));
        pu_str_array_free(&ns);
        return l;
    }();
    return list;
}

struct counts {
    uint32_t relations = 0;
    uint32_t max_depth = 0;
};

void count(const pcdsrdb_sqlite_search_node *n, uint32_t depth, counts *c) {
    for (; n; n = n->left) {
        if (n->kind == PCDSRDB_SQLITE2_SEARCH_RELATION) {
            check(n->definition != nullptr && n->value != nullptr);
            ++c->relations;
        } else if (n->kind == PCDSRDB_SQLITE2_SEARCH_GROUP) {
            if (++depth > c->max_depth) c->max_depth = depth;
        } else {
            check(n->kind == PCDSRDB_SQLITE2_SEARCH_LOGICAL && n->right);
            count(n->right, depth, c);
        }
    }
}

void check_sql(const std::string &sql, uint32_t bound) {
    std::string rest = sql;
    for (size_t at; (at = rest.find("ESCAPE '\\'")) != std::string::npos;) rest.erase(at, 10);
    check(rest.find_first_of("'\";") == std::string::npos);
    check(rest.find("--") == std::string::npos && rest.find("/*") == std::string::npos);
    uint32_t marks = 0;
    for (char c : rest) marks += c == '?';
    check(marks == bound);
}

// Translates in one family, checks the text and returns whether it translated.
bool translate(const pcdsrdb_sqlite_search_node *tree, bool cache) {
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    pcdsrdb_sqlite2_search_bindings b;
    pcdsrdb_sqlite2_search_bindings_init(&b);
    pu_ptr_array list;
    pu_ptr_array_init(&list);
    bool ok = cache ? pcdsrdb_sqlitedb_append_search_tree_cache(tree, &text, &b)
                    : pcdsrdb_sqlitedb_collect_search_properties(&list, tree) &&
                          pcdsrdb_sqlitedb_append_search_tree_metadata(tree, &list, &text, &b);
    if (ok) {
        check(pu_uchar_array_cat0(&text));
        check_sql(pu_uchar_array_str(&text), pu_array_count(&b.values.list));
    }
    pu_array_free(&list);
    pcdsrdb_sqlite2_search_bindings_free(&b);
    pu_array_free(&text);
    return ok;
}

void check_prepares(bool ok, sqlite3_stmt *st) {
    check(ok && st != nullptr);
    check_sql(sqlite3_sql(st), static_cast<uint32_t>(sqlite3_bind_parameter_count(st)));
    sqlite3_finalize(st);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const pu_ptr_array *defs = definitions();
    pcdsrdb_sqlite_search_node *tree = nullptr;
    if (!pcdsrdb_sqlite_search_parse(text.c_str(), &tree, defs)) {
        check(tree == nullptr);
        return 0;
    }
    counts c;
    count(tree, 0, &c);
    check(c.relations >= 1 && c.relations <= PCDSRDB_SQLITE2_SEARCH_MAX_RELATIONS);
    check(c.max_depth <= PCDSRDB_SQLITE2_SEARCH_MAX_DEPTH);
    const bool values_ok = pcdsrdb_sqlite_search_check_values(tree);
    check(pcdsrdb_sqlite_search_rewrite(&tree));
    // Every definition is searchable for STD.
    check(pcdsrdb_sqlite_search_check_searchable(tree, defs));
    check(pcdsrdb_sqlite_search_localize_urls(tree, "10.0.0.5", "8080"));
    const bool cache_ok = translate(tree, true);
    const bool metadata_ok = translate(tree, false);
    // A tree whose values suit their types translates in the metadata family.
    if (values_ok) check(metadata_ok);
    pu_ptr_array properties;
    pu_ptr_array_init(&properties);
    check(pcdsrdb_sqlitedb_collect_search_properties(&properties, tree));
    // SQLite joins at most 64 tables: a search over more properties fails cleanly instead.
    const bool joinable = pu_array_count(&properties) < 60;
    pu_array_free(&properties);
    pu_array keys;
    pu_array_init(&keys, sizeof(pcdsrdb_sqlitedb_sort_key));
    const pcdsrdb_sqlitedb_sort_key key{pcdsrdb_metadata_array_find_by_name_linear(defs, "dc:date"),
                                        true};
    check(key.definition && pu_array_catn(&keys, &key, 1));
    const pcdsrdb_sqlitedb_visibility visibility{false, true, false};
    pu_uchar_array scratch;
    pu_uchar_array_init(&scratch);
    pu_uint64_array oids;
    pu_uint64_array_init(&oids);
    const uint64_t some[] = {1, 7};
    check(pu_array_catn(&oids, some, 2));
    sqlite3 *h = database();
    sqlite3_stmt *st = nullptr;
    for (int64_t container : {int64_t{1}, int64_t{7}}) {
        if (cache_ok) {
            check_prepares(pcdsrdb_sqlitedb_search_cache(h, container, tree, 10, 20, &visibility,
                                                         &keys, &scratch, &st),
                           st);
            check_prepares(pcdsrdb_sqlitedb_select_values_cache(h, container, "upnp:genre", tree, 0,
                                                                0, 1, &visibility, &scratch, &st),
                           st);
        }
        if (metadata_ok && joinable) {
            check_prepares(pcdsrdb_sqlitedb_search_metadata(h, container, tree, 10, 20, &visibility,
                                                            &keys, &scratch, &st),
                           st);
            check_prepares(
                pcdsrdb_sqlitedb_select_values_metadata(
                    h, container, pcdsrdb_metadata_array_find_by_name_linear(defs, "upnp:genre"),
                    tree, 0, 0, 2, &visibility, &scratch, &st),
                st);
        }
    }
    if (cache_ok) {
        check_prepares(pcdsrdb_sqlitedb_search_list_cache(h, &oids, tree, 0, 5, &visibility, &keys,
                                                          &scratch, &st),
                       st);
    }
    pu_array_free(&oids);
    pu_array_free(&scratch);
    pu_array_free(&keys);
    pcdsrdb_sqlite_search_node_free(tree);
    return 0;
}
