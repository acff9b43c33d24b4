// Object statements of the current content database back end (see the header): object rows
// and the set-based update of container update ids made at commit.
//
// Design decisions a reader would not guess:
// - The update ids of all containers touched by one write transaction are stored with a
//   single UPDATE ... CASE statement at commit rather than one statement per container; the
//   numbers are our own 64-bit values written as decimal text, never outside input.
#include "cdsrdb/pcdsrdb_sqlite2db_object.h"

#include "cdsrdb/pcdsrdb_log.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

constexpr char tag[] = "pcdsrdb_sqlite2db";

#define FAIL(what) pcdsrdb_log_fail(tag, what)
#define FAIL_DB(handle, what) pcdsrdb_log_fail_db(tag, handle, what)

void cat_int64(pu_uchar_array *text, int64_t value) {
    char digits[24];
    size_t n = pu_str_fmt_int64(digits, value);
    pu_array_catn(text, digits, static_cast<uint32_t>(n));
}

pcdsrdb_sqlite2_object_row *row_at(const pu_array *rows, uint32_t index) {
    return static_cast<pcdsrdb_sqlite2_object_row *>(pu_array_get_pos(rows, index));
}

}  // namespace

void pcdsrdb_sqlite2_object_row_array_init(pu_array *rows) {
    pu_array_init(rows, sizeof(pcdsrdb_sqlite2_object_row));
}

void pcdsrdb_sqlite2_object_row_init(pcdsrdb_sqlite2_object_row *row) {
    pu_byte_zero(row, sizeof *row);
}

void pcdsrdb_sqlite2_object_row_free(pcdsrdb_sqlite2_object_row *row) {
    pu_alloc_free(row->rid);
    pu_alloc_free(row->object_id);
    pu_alloc_free(row->restricted);
    pu_alloc_free(row->dlna_managed);
    pu_alloc_free(row->ref_object_id);
}

pu_bool pcdsrdb_sqlite2_object_row_array_truncate(pu_array *rows, uint32_t index) {
    uint32_t count = pu_array_count(rows);
    if (index > count) return false;
    for (uint32_t i = index; i < count; ++i) pcdsrdb_sqlite2_object_row_free(row_at(rows, i));
    return pu_array_truncate_length(rows, index);
}

pu_bool pcdsrdb_sqlite2_object_row_array_clear(pu_array *rows) {
    return pcdsrdb_sqlite2_object_row_array_truncate(rows, 0);
}

void pcdsrdb_sqlite2_object_row_array_free(pu_array *rows) {
    if (!rows) return;
    pcdsrdb_sqlite2_object_row_array_clear(rows);
    pu_array_free(rows);
}

pu_bool pcdsrdb_sqlite2db_set_uids(struct sqlite3 *handle, const pu_uint64_array *pairs) {
    uint32_t values = pu_array_count(pairs);
    if (values < 2) {
        FAIL("store the update ids of fewer than one container");
        return false;
    }
    pu_uchar_array sql;
    pu_uchar_array_init(&sql);
    pu_uchar_array_cats(&sql, "UPDATE object SET uid = CASE oid ");
    for (uint32_t i = 0; i + 1 < values; i += 2) {
        pu_uchar_array_cats(&sql, " WHEN ");
        cat_int64(&sql, static_cast<int64_t>(pu_uint64_array_get(pairs, i)));
        pu_uchar_array_cats(&sql, " THEN ");
        cat_int64(&sql, static_cast<int64_t>(pu_uint64_array_get(pairs, i + 1)));
    }
    pu_uchar_array_cats(&sql, " END WHERE oid IN (");
    for (uint32_t i = 0; i + 1 < values; i += 2) {
        if (i > 0) pu_uchar_array_cato(&sql, ',');
        cat_int64(&sql, static_cast<int64_t>(pu_uint64_array_get(pairs, i)));
    }
    pu_uchar_array_cato(&sql, ')');
    pu_bool ok =
        pu_uchar_array_cat0(&sql) && pcdsrdb_sqlite2db_exec(handle, pu_uchar_array_str(&sql));
    pu_array_free(&sql);
    if (!ok) FAIL_DB(handle, "store the container update ids");
    return ok;
}
