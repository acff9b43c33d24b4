// The device information database (see didb.h).
#include "transfer/remote/didb.h"

#include <string.h>

#include <string>

#include "util/net/pu_netif.h"
#include "util/pu_csv.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

// Keeps what is known about each server as CSV text in a key/value store, under the server's UDN
// and two suffixed forms of it. The put functions build the text first, compare it with the stored
// value in a short read transaction, and open a write transaction only when something must change.
// The single-device getters copy the text out and parse it after the transaction has ended, while
// the full listing parses inside its one read transaction. didb_get_value starts no transaction,
// so its callers here bracket it. Getters that fill an array of records empty it first and again
// on failure.
const char *const FRIENDLY_NAME_PREFIX = "FN:";
const char *const MAC_PREFIX = "MC:";
const char *const HDLNKDOC_PREFIX = "HD:";
const char *const MOVE_RES_PREFIX = "MR:";
const char *const LC_POWREOFF_PREFIX = "LP:";
const char *const DMS_INFO_TRUE = "1";
const char *const DMS_INFO_FALSE = "0";
const char *const UPLOAD_PROFILE_SUFFIX = "-UP";
const char *const DEST_SUFFIX = "-DE";

namespace {

constexpr const char *kTag = "didb";

// The length test comes first so that s + a - b cannot point before the start: for "uuid:1-UP" and
// "-UP" the lengths are 9 and 3, and the comparison starts at offset 6.
bool ends_with(const char *s, const char *suffix) {
    const size_t a = strlen(s), b = strlen(suffix);
    return a >= b && strcmp(s + a - b, suffix) == 0;
}

// The length comes from used rather than from a terminator, and a buffer without data becomes an
// empty string.
std::string text_of(const pu_uchar_array &a) {
    return a.data ? std::string(static_cast<const char *>(a.data), a.used) : std::string();
}

// Reads one key in a read transaction of its own; "" when absent.
bool read_key(didb *db, const std::string &key, std::string *value, bool *exists) {
    // Both results are set before the transaction starts, so they are defined even when it cannot
    // be opened.
    value->clear();
    *exists = false;
    if (!prdb_begin_type(db->store, PRDB_TRANSACTION_READ)) return false;
    char *v = nullptr;
    if (didb_get_value(db, key.c_str(), &v)) {
        *exists = true;
        *value = v;
        pu_alloc_free(v);
    }
    // Nothing was written, so a rollback is enough to end the read. The result is true for a
    // missing key too; callers tell that case by exists.
    prdb_rollback(db->store);
    return true;
}

// Answers two questions from one transaction, so both answers describe the same state: whether the
// UDN itself is a key, and what is stored under the UDN plus suffix. The suffixed value stays
// empty when the UDN is unknown or the second key is missing.
bool udn_known(didb *db, const std::string &udn, std::string *suffixed_value,
               const std::string &suffix) {
    if (!prdb_begin_type(db->store, PRDB_TRANSACTION_READ)) return false;
    pu_str_array keys;
    pu_str_array_init(&keys);
    bool known = prdb_get_keys(db->store, &keys) &&
                 pu_str_array_find(&keys, udn.c_str()) < pu_array_count(&keys.list);
    pu_str_array_free(&keys);
    suffixed_value->clear();
    char *v = nullptr;
    if (known && didb_get_value(db, (udn + suffix).c_str(), &v)) {
        *suffixed_value = v;
        pu_alloc_free(v);
    }
    prdb_rollback(db->store);
    return known;
}

// True means that the commit went through; a refused value is rolled back so that no transaction
// stays open.
bool write_key(didb *db, const std::string &key, const std::string &value) {
    if (!prdb_begin_type(db->store, PRDB_TRANSACTION_WRITE)) return false;
    if (!prdb_set_string(db->store, key.c_str(), value.c_str())) {
        prdb_rollback(db->store);
        pu_log_wv(kTag, "cannot store the value of %s", key.c_str());
        return false;
    }
    return prdb_commit(db->store);
}

bool split_pairs(const std::string &value, pu_array *out) {
    pu_str_array fields;
    pu_str_array_init(&fields);
    bool ok = pu_csv_split(value.c_str(), &fields);
    const uint32_t n = ok ? pu_array_count(&fields.list) : 0;
    // An odd number of fields cannot form pairs, so it is refused before anything is added. If a
    // later add fails, the pairs already added stay in out and the caller empties it.
    ok = ok && n % 2 == 0;
    // The text holds the ID at i and the name at i + 1, while the add call is handed the name
    // first.
    for (uint32_t i = 0; ok && i < n; i += 2)
        ok = record_destination_pair_array_add(out, pu_str_array_get_pos(&fields, i + 1),
                                               pu_str_array_get_pos(&fields, i));
    pu_str_array_free(&fields);
    return ok;
}

}  // namespace

pu_bool didb_open(didb **out, const char *path, const char *backup_path) {
    *out = nullptr;
    prdb *store = prdb_sqlite_create2(path, backup_path);
    if (!store) {
        pu_log_wv(kTag, "cannot open the device information database %s", path ? path : "");
        return false;
    }
    didb *db = static_cast<didb *>(pu_alloc(sizeof(didb)));
    // Until the didb exists nobody else owns the store, so it has to be released here; afterwards
    // didb_close does it.
    if (!db) {
        prdb_free(store);
        return false;
    }
    db->store = store;
    *out = db;
    return true;
}

void didb_close(didb *db) {
    if (!db) return;
    prdb_free(db->store);
    pu_alloc_free(db);
}

pu_bool didb_get_value(didb *db, const char *key, char **out) {
    *out = nullptr;
    pu_bool exists = false;
    // A failed lookup and a missing key both end as false with *out null.
    if (!prdb_exists(db->store, key, &exists) || !exists) return false;
    return prdb_get_string(db->store, key, out);
}

// Fields may come in any order, unknown prefixes are ignored, and a repeated field replaces the
// earlier one. Nothing is appended on failure.
pu_bool didb_parse_device_info(pu_array *array, const char *value, const char *udn) {
    pu_str_array fields;
    pu_str_array_init(&fields);
    bool ok = value && pu_csv_split(value, &fields);
    // name and hd will point into fields, so fields must live until the record has been made from
    // them.
    const char *name = nullptr, *hd = "";
    uint8_t mac[6] = {0};
    bool move_res = false, lc = false;
    const uint32_t n = ok ? pu_array_count(&fields.list) : 0;
    for (uint32_t i = 0; ok && i < n; ++i) {
        const char *f = pu_str_array_get_pos(&fields, i);
        // Each prefix is three characters long, so f + 3 is the text behind it. A MAC needs
        // exactly 17 characters, six pairs of digits and five separators; the length test refuses
        // trailing text. The two switches are true only for "1".
        if (strncmp(f, FRIENDLY_NAME_PREFIX, 3) == 0)
            name = f + 3;
        else if (strncmp(f, MAC_PREFIX, 3) == 0)
            ok = strlen(f + 3) == 17 && pu_netif_mac_scan(f + 3, mac) == 17;
        else if (strncmp(f, HDLNKDOC_PREFIX, 3) == 0)
            hd = f + 3;
        else if (strncmp(f, MOVE_RES_PREFIX, 3) == 0)
            move_res = strcmp(f + 3, DMS_INFO_TRUE) == 0;
        else if (strncmp(f, LC_POWREOFF_PREFIX, 3) == 0)
            lc = strcmp(f + 3, DMS_INFO_TRUE) == 0;
    }
    // The name must be present but may be empty. Without the other fields the MAC stays all zero,
    // the HD text empty and both switches false.
    ok = ok && name;
    dms_info_record r;
    ok = ok && dms_info_record_init(&r, udn, name, mac, hd, move_res, lc);
    // Once appended, the record belongs to the array; if that fails it is still owned here and
    // must be freed.
    if (ok && !pu_array_catn(array, &r, 1)) {
        dms_info_record_free(&r);
        ok = false;
    }
    pu_str_array_free(&fields);
    return ok;
}

pu_bool didb_put_device_info(didb *db, const dms_info_record *record) {
    if (!record->udn || !*record->udn) return false;
    char mac[32] = {0};
    pu_netif_mac_fmt(mac, record->mac);
    const std::string fn =
        std::string(FRIENDLY_NAME_PREFIX) + (record->friendly_name ? record->friendly_name : "");
    const std::string mc = std::string(MAC_PREFIX) + mac;
    const std::string hd =
        std::string(HDLNKDOC_PREFIX) + (record->hdlnkdoc ? record->hdlnkdoc : "");
    const std::string mr =
        std::string(MOVE_RES_PREFIX) + (record->move_res ? DMS_INFO_TRUE : DMS_INFO_FALSE);
    const std::string lp =
        std::string(LC_POWREOFF_PREFIX) + (record->lc_poweroff ? DMS_INFO_TRUE : DMS_INFO_FALSE);
    // The fixed field order matters: equal records give equal text, which is what the comparison
    // with the stored value relies on.
    const char *values[] = {fn.c_str(), mc.c_str(), hd.c_str(), mr.c_str(), lp.c_str()};
    pu_uchar_array buf;
    pu_uchar_array_init(&buf);
    const bool made = pu_csv_make2(values, 5, &buf);
    // The text is copied before the buffer goes, and made is tested only afterwards, so the buffer
    // is freed on both paths.
    const std::string value = text_of(buf);
    pu_array_free(&buf);
    if (!made) return false;
    std::string stored;
    bool exists;
    if (!read_key(db, record->udn, &stored, &exists)) return false;
    if (exists && !stored.empty() && stored == value) return true;
    return write_key(db, record->udn, value);
}

pu_bool didb_get_device_info(didb *db, const char *udn, pu_array *out) {
    dms_info_record_array_truncate(out);
    std::string value;
    bool exists;
    if (!read_key(db, udn, &value, &exists) || !exists) return false;
    if (!didb_parse_device_info(out, value.c_str(), udn)) {
        dms_info_record_array_truncate(out);
        return false;
    }
    return true;
}

pu_bool didb_get_device_info_list(didb *db, pu_array *out) {
    dms_info_record_array_truncate(out);
    if (!prdb_begin_type(db->store, PRDB_TRANSACTION_READ)) return false;
    pu_str_array keys;
    pu_str_array_init(&keys);
    // Keys and values are read in the same transaction, so the list shows one state of the store.
    bool ok = prdb_get_keys(db->store, &keys);
    const uint32_t n = ok ? pu_array_count(&keys.list) : 0;
    for (uint32_t i = 0; ok && i < n; ++i) {
        const char *key = pu_str_array_get_pos(&keys, i);
        // These keys hold profiles and destinations, which would not parse as device information.
        if (ends_with(key, UPLOAD_PROFILE_SUFFIX) || ends_with(key, DEST_SUFFIX)) continue;
        char *value = nullptr;
        if (!didb_get_value(db, key, &value)) {
            ok = false;
            break;
        }
        const uint32_t before = pu_array_count(out);
        if (!didb_parse_device_info(out, value, key)) {
            if (pu_array_count(out) != before) {
                ok = false;  // memory ran out after the record was made
            } else {
                pu_log_wv(kTag,
                          "the device information of %s does not parse; the server is "
                          "left out",
                          key);
            }
        }
        pu_alloc_free(value);
    }
    pu_str_array_free(&keys);
    prdb_rollback(db->store);
    // A caller gets the whole list or an empty one, not the part read before an error.
    if (!ok) dms_info_record_array_truncate(out);
    return ok;
}

pu_bool didb_remove_device(didb *db, const char *udn) {
    if (!prdb_begin_type(db->store, PRDB_TRANSACTION_WRITE)) return false;
    const std::string u = udn;
    // The three keys go in one transaction; the first failing removal undoes the others, so no
    // profiles or destinations outlive their device entry.
    if (!prdb_remove(db->store, udn) ||
        !prdb_remove(db->store, (u + UPLOAD_PROFILE_SUFFIX).c_str()) ||
        !prdb_remove(db->store, (u + DEST_SUFFIX).c_str())) {
        prdb_rollback(db->store);
        return false;
    }
    return prdb_commit(db->store);
}

pu_bool didb_put_upload_profiles(didb *db, const char *udn, const pu_str_array *profiles) {
    const uint32_t count = pu_array_count(&profiles->list);
    // The bound is tested before any text is built or the store is touched.
    if (count > DIDB_PROFILES_MAX) {
        pu_log_wv(kTag, "%u upload profiles of %s are more than %u; not stored", count, udn,
                  DIDB_PROFILES_MAX);
        return false;
    }
    pu_uchar_array buf;
    pu_uchar_array_init(&buf);
    const bool made = pu_csv_make(profiles, &buf);
    const std::string value = text_of(buf);
    pu_array_free(&buf);
    if (!made) return false;
    std::string stored;
    if (!udn_known(db, udn, &stored, UPLOAD_PROFILE_SUFFIX)) return false;
    if (!stored.empty()) {
        pu_str_array old;
        pu_str_array_init(&old);
        // A stored text that cannot be split counts as zero profiles and is therefore replaced.
        const uint32_t old_count =
            pu_csv_split(stored.c_str(), &old) ? pu_array_count(&old.list) : 0;
        pu_str_array_free(&old);
        // With five profiles stored, a new list of three is dropped and a different list of five
        // replaces them. Both cases return true, so the caller cannot tell a kept list from a
        // written one.
        if (stored == value || old_count > count) return true;
    }
    return write_key(db, std::string(udn) + UPLOAD_PROFILE_SUFFIX, value);
}

pu_bool didb_get_upload_profiles(didb *db, const char *udn, pu_uchar_array *out) {
    pu_array_truncate(out);
    std::string value;
    bool exists;
    const bool ok = read_key(db, std::string(udn) + UPLOAD_PROFILE_SUFFIX, &value, &exists);
    // This runs even when the read failed or the key is missing, so out can be read as a C string
    // in each case.
    pu_uchar_array_cats0(out, value.c_str());
    return ok && exists;
}

pu_bool didb_put_record_destinations(didb *db, const char *udn, const pu_array *pairs) {
    const uint32_t n = pu_array_count(pairs);
    if (n > DIDB_DESTINATIONS_MAX) {
        pu_log_wv(kTag, "%u record destinations of %s are more than %u; not stored", n, udn,
                  DIDB_DESTINATIONS_MAX);
        return false;
    }
    pu_uchar_array buf;
    pu_uchar_array_init(&buf);
    for (uint32_t i = 0; i < n; ++i) {
        const auto *p = static_cast<const record_destination_pair *>(pu_array_get_pos(pairs, i));
        // A null ID or name is written as an empty field to keep the pairing intact: two pairs
        // always give four fields.
        pu_csv_cat(&buf, p->dest_id ? p->dest_id : "");
        pu_csv_cat(&buf, p->name ? p->name : "");
    }
    pu_csv_end(&buf);
    // The single appends are not checked one by one; the buffer's failed flag is read once after
    // the last of them.
    const bool made = !buf.failed;
    const std::string value = text_of(buf);
    pu_array_free(&buf);
    if (!made) return false;
    std::string stored;
    if (!udn_known(db, udn, &stored, DEST_SUFFIX)) return false;
    if (!stored.empty() && stored == value) return true;
    return write_key(db, std::string(udn) + DEST_SUFFIX, value);
}

pu_bool didb_get_record_destinations(didb *db, const char *udn, pu_array *out) {
    record_destination_pair_array_truncate(out);
    std::string value;
    bool exists;
    // Only a failed transaction returns here; a missing key goes on as an empty text.
    if (!read_key(db, std::string(udn) + DEST_SUFFIX, &value, &exists)) return false;
    if (!split_pairs(value, out)) {
        record_destination_pair_array_truncate(out);
        return false;
    }
    return true;
}

pu_bool didb_get_record_destination_infos(didb *db, const char *udn, pu_array *out) {
    rec_dest_info_array_truncate(out);
    pu_array pairs;
    record_destination_pair_array_init(&pairs);
    bool ok = didb_get_record_destinations(db, udn, &pairs);
    const uint32_t n = ok ? pu_array_count(&pairs) : 0;
    for (uint32_t i = 0; ok && i < n; ++i) {
        const auto *p = static_cast<const record_destination_pair *>(pu_array_get_pos(&pairs, i));
        rec_dest_info info;
        rec_dest_info_init(&info);
        ok = rec_dest_info_set_id(&info, p->dest_id) && rec_dest_info_set_name(&info, p->name);
        // The stored pairs carry no such flag, so it is set for each entry.
        rec_dest_info_set_recordable(&info, true);
        // An entry that was not completed or not taken by the array is still owned here, so it is
        // freed before the loop ends.
        if (!ok || !pu_array_catn(out, &info, 1)) {
            rec_dest_info_free(&info);
            ok = false;
        }
    }
    record_destination_pair_array_free(&pairs);
    if (!ok) rec_dest_info_array_truncate(out);
    return ok;
}
