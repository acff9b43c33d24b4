// The transfer log (see logdb.h).
#include "transfer/manager/logdb.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "av/pav_didl_format.h"
#include "util/pu_csv.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_str_array.h"

// Stores finished transfers as key/value text and turns them back into records. An add formats the
// record, looks for a free key, writes the entry and trims the store, all in one write transaction
// that is committed whole or rolled back; listing and clearing work through the same sorted key
// list. The prefixes below serve both writer and reader, so changing one makes entries already
// stored be skipped or lose that field. Listed records own their strings until their array is
// truncated or freed.
const char *const TITLE_PREFIX = "TIT:";
const char *const SERVER_PREFIX = "SER:";
const char *const STORAGE_PREFIX = "STO:";
const char *const STATUS_PREFIX = "STA:";
const char *const AGE_LIMIT_PREFIX = "AGE:";
const char *const TRANSFER_DIRECTION_PREFIX = "TRA:";

namespace {

constexpr const char *kTag = "logdb";
// How far a clashing key moves on before the add gives up.
constexpr uint32_t kKeyTries = 1000;

bool format_key(int64_t msec, std::string *key) {
    char buffer[PAV_DIDL_DATE_NORMALIZE_SIZE + 8];
    const size_t n = pav_didl_date_fmt_msec(buffer, &msec);
    if (n == 0 || n >= sizeof buffer) return false;
    key->assign(buffer, n);
    return true;
}

// Title, server and status are required. The rating depends on has_rating and not on its value, so
// a rating of 0 is still written as AGE:0, while direction 0 is left out. The caller frees out
// after a failure too.
bool format_value(const transfer_log_record *r, pu_uchar_array *out) {
    if (!r->title || !r->server || !r->status) return false;
    std::vector<std::string> fields;
    fields.push_back(std::string(TITLE_PREFIX) + r->title);
    fields.push_back(std::string(SERVER_PREFIX) + r->server);
    if (r->storage) fields.push_back(std::string(STORAGE_PREFIX) + r->storage);
    fields.push_back(std::string(STATUS_PREFIX) + r->status);
    if (r->has_rating) fields.push_back(std::string(AGE_LIMIT_PREFIX) + std::to_string(r->rating));
    if (r->direction != 0)
        fields.push_back(std::string(TRANSFER_DIRECTION_PREFIX) + std::to_string(r->direction));
    // The pointers lead into the strings of fields, so fields must be complete by now and stay
    // unchanged until the line is made.
    std::vector<const char *> values;
    for (const std::string &f : fields) values.push_back(f.c_str());
    return pu_csv_make2(values.data(), static_cast<uint32_t>(values.size()), out) &&
           pu_uchar_array_cat0(out);
}

bool sorted_keys(prdb *store, std::vector<std::string> *keys) {
    pu_str_array list;
    pu_str_array_init(&list);
    const bool ok = prdb_get_keys(store, &list);
    keys->clear();
    if (ok) {
        const uint32_t n = pu_array_count(&list.list);
        for (uint32_t i = 0; i < n; ++i) keys->emplace_back(pu_str_array_get_pos(&list, i));
        // Plain text order is time order because the key's parts have fixed widths and run from
        // year down to millisecond; trimming and listing rely on it.
        std::sort(keys->begin(), keys->end());
    }
    pu_str_array_free(&list);
    return ok;
}

// Takes decimal digits up to UINT32_MAX. The first character is tested because strtoull would also
// accept blanks and a sign, and would wrap "-1" to a huge number; "12x" fails at the end test. On
// failure out keeps its value.
bool parse_u32(const char *s, uint32_t *out) {
    if (!s || *s < '0' || *s > '9') return false;
    char *end = nullptr;
    // strtoull reports overflow through errno and does not reset it on success.
    errno = 0;
    const unsigned long long v = strtoull(s, &end, 10);
    if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool clone(const std::string &s, char **out) {
    return pu_str_clone(s.c_str(), out);
}

// Reads one stored entry; false when it does not qualify.
bool parse_entry(const std::string &key, const char *value, transfer_log_record *r) {
    int64_t msec = 0;
    // A time before the epoch is refused too, since the record holds it unsigned.
    if (pav_didl_date_scan_msec(key.c_str(), &msec) == 0 || msec < 0) return false;
    pu_str_array fields;
    pu_str_array_init(&fields);
    if (!pu_csv_split(value, &fields)) {
        pu_str_array_free(&fields);
        return false;
    }
    // These point into fields, so what is kept has to be cloned before fields is freed.
    const char *title = nullptr, *server = nullptr, *storage = nullptr, *status = nullptr,
               *age = nullptr, *direction = nullptr;
    const uint32_t n = pu_array_count(&fields.list);
    for (uint32_t i = 0; i < n; ++i) {
        const char *f = pu_str_array_get_pos(&fields, i);
        struct {
            const char *prefix;
            const char **slot;
        } const picks[] = {{TITLE_PREFIX, &title},     {SERVER_PREFIX, &server},
                           {STORAGE_PREFIX, &storage}, {STATUS_PREFIX, &status},
                           {AGE_LIMIT_PREFIX, &age},   {TRANSFER_DIRECTION_PREFIX, &direction}};
        // A later field with the same prefix wins: TIT:old,TIT:new gives new. Fields with an
        // unknown prefix are passed over.
        for (const auto &p : picks)
            if (strncmp(f, p.prefix, strlen(p.prefix)) == 0) *p.slot = f + strlen(p.prefix);
    }
    // r is not touched until the required fields are present, and a failed clone frees it again,
    // so after false the caller has nothing to free.
    bool ok = title && server && status;
    if (ok) {
        transfer_log_record_init(r);
        r->time = static_cast<uint64_t>(msec);
        // A bad direction or rating does not cost the entry: TRA:x reads as 0, and AGE:-1 leaves
        // has_rating false.
        if (direction && !parse_u32(direction, &r->direction)) r->direction = 0;
        if (age && parse_u32(age, &r->rating)) r->has_rating = true;
        ok = clone(title, &r->title) && clone(server, &r->server) && clone(status, &r->status) &&
             (!storage || clone(storage, &r->storage));
        if (!ok) transfer_log_record_free(r);
    }
    pu_str_array_free(&fields);
    return ok;
}

}  // namespace

// Overwrites without freeing, so it is for a new record or one whose strings are already released.
void transfer_log_record_init(transfer_log_record *record) {
    memset(record, 0, sizeof *record);
}

void transfer_log_record_free(transfer_log_record *record) {
    pu_alloc_free(record->title);
    pu_alloc_free(record->server);
    pu_alloc_free(record->storage);
    pu_alloc_free(record->status);
    transfer_log_record_init(record);
}

void transfer_log_record_array_init(pu_array *array) {
    pu_array_init(array, sizeof(transfer_log_record));
}

// The strings are freed first, because the array knows its elements only by their size.
pu_bool transfer_log_record_array_truncate(pu_array *array) {
    const uint32_t n = pu_array_count(array);
    for (uint32_t i = 0; i < n; ++i)
        transfer_log_record_free(static_cast<transfer_log_record *>(pu_array_get_pos(array, i)));
    return pu_array_truncate(array);
}

void transfer_log_record_array_free(pu_array *array) {
    transfer_log_record_array_truncate(array);
    pu_array_free(array);
}

// The handle takes over the store; if the handle cannot be allocated, the store is freed here and
// out stays NULL.
pu_bool logdb_open(logdb **out, const char *path, const char *backup_path) {
    *out = nullptr;
    prdb *store = prdb_sqlite_create2(path, backup_path);
    if (!store) {
        pu_log_wv(kTag, "cannot open the transfer log %s", path ? path : "(null)");
        return false;
    }
    logdb *db = static_cast<logdb *>(pu_alloc_zero(sizeof(logdb)));
    if (!db) {
        prdb_free(store);
        return false;
    }
    db->store = store;
    *out = db;
    return true;
}

void logdb_close(logdb *db) {
    if (!db) return;
    prdb_free(db->store);
    pu_alloc_free(db);
}

pu_bool logdb_add(logdb *db, const transfer_log_record *record) {
    pu_uchar_array value;
    pu_uchar_array_init(&value);
    // Formatting comes before the transaction, so an incomplete record is refused without touching
    // the store.
    if (!format_value(record, &value)) {
        pu_array_free(&value);
        return false;
    }
    if (!prdb_begin_type(db->store, PRDB_TRANSACTION_WRITE)) {
        pu_array_free(&value);
        return false;
    }
    bool ok = false;
    std::string key;
    int64_t msec = static_cast<int64_t>(record->time);
    // Leaves ok false when a key cannot be made or tested, or when kKeyTries keys in a row are
    // taken.
    for (uint32_t i = 0; i < kKeyTries; ++i, ++msec) {
        pu_bool taken = false;
        if (!format_key(msec, &key) || !prdb_exists(db->store, key.c_str(), &taken)) break;
        if (!taken) {
            ok = true;
            break;
        }
    }
    ok = ok && prdb_set_string(db->store, key.c_str(), pu_uchar_array_str(&value));
    std::vector<std::string> keys;
    ok = ok && sorted_keys(db->store, &keys);
    // Removes from the oldest key on. With 81 keys i runs from 0 to 16 and 64 remain. The new key
    // is in the list as well, so an entry older than 64 others is removed again at once.
    for (size_t i = 0; ok && keys.size() - i > LOGDB_MAX_ENTRIES; ++i)
        ok = prdb_remove(db->store, keys[i].c_str());
    pu_array_free(&value);
    if (!ok) {
        pu_log_wv(kTag, "cannot add the transfer log entry of %s", record->title);
        prdb_rollback(db->store);
        return false;
    }
    return prdb_commit(db->store);
}

// out must already be initialised as a record array, since its old records are freed first.
pu_bool logdb_get_list(logdb *db, pu_array *out) {
    transfer_log_record_array_truncate(out);
    if (!prdb_begin_type(db->store, PRDB_TRANSACTION_WRITE)) return false;
    std::vector<std::string> keys;
    if (!sorted_keys(db->store, &keys)) {
        prdb_rollback(db->store);
        return false;
    }
    bool ok = true;
    for (const std::string &key : keys) {
        char *value = nullptr;
        if (!prdb_get_string(db->store, key.c_str(), &value)) continue;
        transfer_log_record r;
        // On success the strings pass to the array; only a record that could not be appended is
        // freed here.
        if (parse_entry(key, value, &r) && !pu_array_catn(out, &r, 1)) {
            transfer_log_record_free(&r);
            ok = false;
        }
        pu_alloc_free(value);
        if (!ok) break;
    }
    // Nothing was written, so the rollback merely ends the transaction.
    prdb_rollback(db->store);
    // The caller gets a whole listing or an empty array, not a part.
    if (!ok) transfer_log_record_array_truncate(out);
    return ok;
}

// One transaction covers all removals, so a failure part way keeps every entry.
pu_bool logdb_clear(logdb *db) {
    if (!prdb_begin_type(db->store, PRDB_TRANSACTION_WRITE)) return false;
    std::vector<std::string> keys;
    bool ok = sorted_keys(db->store, &keys);
    for (size_t i = 0; ok && i < keys.size(); ++i) ok = prdb_remove(db->store, keys[i].c_str());
    if (!ok) {
        prdb_rollback(db->store);
        return false;
    }
    return prdb_commit(db->store);
}
