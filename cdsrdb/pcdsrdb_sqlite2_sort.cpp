// Sort keys to ORDER BY (see the header).
//
// Design decisions a reader would not guess:
// - date and album have "_is_null" companions sorted descending ahead of the column, so that
//   objects with a value come before those without whatever the direction of the key.
// - The table below is the one list of sort keys: the check of SortCriteria, the ORDER BY and
//   the sort capabilities all read it, and each key sorts by the column of what it names
//   (pemra:objectName is the object's name, its title).
#include "cdsrdb/pcdsrdb_sqlite2_sort.h"

#include <string>

#include "cdsrdb/pcdsrdb_log.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

constexpr char tag[] = "pcdsrdb_sqlite2db";

#define FAIL(what) pcdsrdb_log_fail(tag, what)
#define FAIL_D(what) pcdsrdb_log_expected(tag, what)

struct sort_column {
    const char *property;
    const char *column;
    bool companion;  // the column has an "_is_null" companion
};

constexpr sort_column sort_columns[] = {
    {"@id", "oc.object_id", false},
    {"dc:title", "oc.title", false},
    {"dc:date", "oc.date", true},
    {"upnp:album", "oc.album", true},
    {"upnp:originalTrackNumber", "oc.original_track_number", false},
    {"pemra:lastPlayTime", "oc.pemra_last_play_time", false},
    {"pemra:objectCreateTime", "oc.pemra_object_create_time", false},
    {"pemra:playCount", "oc.pemra_play_count", false},
    {"pemra:objectName", "oc.title", false},
};

const sort_column *find_column(const char *property) {
    for (const sort_column &c : sort_columns) {
        if (pu_str_diff(c.property, property) == 0) return &c;
    }
    return nullptr;
}

}  // namespace

pu_bool pcdsrdb_sqlite2_sort_is_known(const char *property) {
    return property && find_column(property) != nullptr;
}

const char *pcdsrdb_sqlite2_sort_capabilities(void) {
    static const std::string list = [] {
        std::string out;
        for (const sort_column &c : sort_columns) {
            if (!out.empty()) out += ',';
            out += c.property;
        }
        return out;
    }();
    return list.c_str();
}

pu_bool pcdsrdb_sqlite2db_append_order_by(pu_uchar_array *text, const pu_str_array *sort_keys) {
    if (!sort_keys) return true;
    uint32_t count = pu_array_count(&sort_keys->list);
    for (uint32_t i = 0; i < count; ++i) {
        const char *key = pu_str_array_get_pos(sort_keys, i);
        const sort_column *c = (key && key[0] != '\0') ? find_column(key + 1) : nullptr;
        if (!c) {
            FAIL_D("SortCriteria refused: unknown sort key");
            return false;
        }
        pu_uchar_array_cats(text, i == 0 ? " ORDER BY " : ",");
        pu_uchar_array_cats(text, c->column);
        if (c->companion) {
            pu_uchar_array_cats(text, "_is_null DESC, ");
            pu_uchar_array_cats(text, c->column);
        }
        pu_uchar_array_cats(text, key[0] == '+' ? " ASC " : " DESC ");
    }
    if (text->failed) {
        FAIL("build the ORDER BY clause");
        return false;
    }
    return true;
}
