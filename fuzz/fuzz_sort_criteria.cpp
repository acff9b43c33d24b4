// Fuzzes the SortCriteria of Browse and Search: the client's text split into keys, the check of
// the keys and their translation to ORDER BY. Every key list that the check accepts translates,
// the ORDER BY holds no text of the client (only the fixed column names and directions), and
// the whole search query with it is one that SQLite prepares on the content database's tables.
#include <sqlite3.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cdsrdb/pcdsrdb_sqlite2_browse.h"
#include "cdsrdb/pcdsrdb_sqlite2_search.h"
#include "cdsrdb/pcdsrdb_sqlite2_sort.h"
#include "fuzz/fuzz_cdsrdb_tables.h"
#include "util/pu_csv.h"
#include "util/pu_str_array.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

// Only column names, the companions' "_is_null", blanks, commas and the directions.
bool fixed_text(const std::string &sql) {
    return sql.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_. ,") ==
           std::string::npos;
}

// Whether the property is among those the SortCapabilities answer lists.
bool in_capabilities(const char *property) {
    const std::string list = std::string(",") + pcdsrdb_sqlite2_sort_capabilities() + ",";
    return list.find("," + std::string(property) + ",") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    pu_str_array keys;
    pu_str_array_init(&keys);
    if (pu_csv_split(text.c_str(), &keys) && pcdsrdb_sqlite2_check_sort_criteria(&keys)) {
        const uint32_t count = pu_array_count(&keys.list);
        for (uint32_t i = 0; i < count; ++i) {
            const char *key = pu_str_array_get_pos(&keys, i);
            check(key != nullptr && (key[0] == '+' || key[0] == '-'));
            check(pcdsrdb_sqlite2_sort_is_known(key + 1) && in_capabilities(key + 1));
        }
        pu_uchar_array sql;
        pu_uchar_array_init(&sql);
        check(pcdsrdb_sqlite2db_append_order_by(&sql, &keys));
        check(pu_uchar_array_cat0(&sql));
        const std::string order = pu_uchar_array_str(&sql);
        check(fixed_text(order));
        check((count == 0) == order.empty());
        pu_array_free(&sql);
        const pcdsrdb_sqlite2_visibility visibility = {PCDSRDB_SQLITE2_ENABLE_MODE_ENABLED, true,
                                                       false};
        sqlite3_stmt *statement = nullptr;
        check(pcdsrdb_sqlite2db_prepare_search(fuzz_cdsrdb_database(), &statement, "o.oid", 7, 0,
                                               10, &visibility, &keys, nullptr));
        sqlite3_finalize(statement);
    } else if (pu_array_count(&keys.list) != 0) {
        // Keys the check refused translate only when every one is a known property with its
        // direction; nothing of the others reaches the ORDER BY.
        bool known = true;
        for (uint32_t i = 0; i < pu_array_count(&keys.list); ++i) {
            const char *key = pu_str_array_get_pos(&keys, i);
            known =
                known && key != nullptr && key[0] != '\0' && pcdsrdb_sqlite2_sort_is_known(key + 1);
        }
        pu_uchar_array sql;
        pu_uchar_array_init(&sql);
        const bool translated = pcdsrdb_sqlite2db_append_order_by(&sql, &keys);
        check(translated == known);
        if (translated) {
            check(pu_uchar_array_cat0(&sql));
            check(fixed_text(pu_uchar_array_str(&sql)));
        }
        pu_array_free(&sql);
    }
    pu_str_array_free(&keys);
    return 0;
}
