// The crawler's event queue and its persisted events (see pcrawler_fs_event_queue.h).
#include "crawler/pcrawler_fs_event_queue.h"

#include <string.h>

#include <mutex>
#include <string>

#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "av/pav_didl_writer.h"
#include "crawler/pcrawler_fs_cds_context.h"
#include "util/pu_log.h"
#include "util/pu_pack.h"
#include "util/pu_str.h"
#include "util/pu_time.h"
#include "util/pu_uuid.h"
#include "util/pu_xml.h"

namespace {

// Tag for the log lines of this queue.
constexpr char k_tag[] = "pcrawler_fs";

// The time-ordered part of the keys: milliseconds since 1970 shifted left by 12, plus a
// counter, strictly increasing in the process.
struct key_clock {
    // One clock serves the whole process, not one per queue. It is locked while a queue's lock is
    // held, since adding and binding both reach it, and nothing else is locked under it, so the
    // two locks cannot deadlock.
    std::mutex lock;
    uint64_t last = 0;
};

key_clock g_clock;

// Lets bind push the clock past a reloaded key, so that later keys sort behind it even when the
// system time is now earlier. It moves only forward: the 0 that key_value gives for a foreign key
// changes nothing.
void raise_clock(uint64_t value) {
    std::lock_guard<std::mutex> guard(g_clock.lock);
    if (value > g_clock.last) g_clock.last = value;
}

// Overwrites the first eight bytes of a fresh UUID with the ordered value and keeps the rest. With
// the time 0x0190A1B2C3D4 and the counter 5 the text begins 0190a1b2-c3d4-7005. When no UUID can
// be made, key is left untouched.
bool make_key(char key[PCRAWLER_FS_EVENT_KEY_SIZE]) {
    uint8_t uuid[PU_UUID_SIZE];
    if (!pu_uuid_create(uuid)) return false;
    uint64_t ms = 0;
    pu_time_msec(&ms);
    uint64_t value = 0;
    {
        std::lock_guard<std::mutex> guard(g_clock.lock);
        value = (ms & 0xFFFFFFFFFFFFull) << 12;
        // When the time stands still or has stepped back, the last value plus one is used. A
        // counter at 0xFFF then carries into the millisecond part, so the order holds beyond 4096
        // keys in one millisecond.
        if (value <= g_clock.last) value = g_clock.last + 1;
        g_clock.last = value;
    }
    const uint64_t stamp = value >> 12;
    const uint32_t counter = static_cast<uint32_t>(value & 0xFFF);
    // Big-endian packing puts the most significant digits first in the text, so comparing two keys
    // as bytes orders them as their values do.
    pu_uint32_pack_big(uuid, static_cast<uint32_t>(stamp >> 16));
    pu_uint16_pack_big(uuid + 4, static_cast<uint16_t>(stamp & 0xFFFF));
    pu_uint16_pack_big(uuid + 6, static_cast<uint16_t>(0x7000 | counter));
    memset(key, 0, PCRAWLER_FS_EVENT_KEY_SIZE);
    pu_uuid_fmt(key, uuid);
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The ordered value of a key made by make_key; 0 for any other text.
uint64_t key_value(const char *key) {
    // Position 14 is the version digit. The loop skips it and the dashes and gathers 15 digits, 12
    // of time and 3 of counter: 0190a1b2-c3d4-7005 gives 0x0190A1B2C3D4005, the value that
    // make_key packed.
    if (pu_str_len(key) != PU_UUID_TEXT_LENGTH || key[14] != '7') return 0;
    uint64_t value = 0;
    for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 15, 16, 17}) {
        const int d = hex_digit(key[i]);
        if (d < 0) return 0;
        value = value << 4 | static_cast<uint64_t>(d);
    }
    return value;
}

// Holds a mutex for a scope, so that each early return in bind, add and pop releases it.
class locked {
public:
    explicit locked(pu_mutex *m) : m_(m) { pu_mutex_lock(m_); }
    ~locked() { pu_mutex_unlock(m_); }
    locked(const locked &) = delete;
    locked &operator=(const locked &) = delete;

private:
    pu_mutex *m_;
};

std::string full_key(const pcrawler_fs_event_queue *q, const char *key) {
    return std::string(q->key_prefix ? q->key_prefix : "") + key;
}

bool store_value(pcrawler_fs_event_queue *q, const pcrawler_fs_pending_event *e) {
    const char *id = pav_didl_object_attribute_array_get_value(e->object.attributes,
                                                               pav_didl_attribute_name_id());
    const size_t id_length = pu_str_len(id);
    const size_t path_length = pu_str_len(e->path);
    // The comparison leaves room for a NUL: an id of 255 bytes fits, one of 256 does not.
    if (id_length >= PCRAWLER_FS_EVENT_ID_SIZE || path_length >= PCRAWLER_FS_EVENT_PATH_SIZE) {
        pu_log_wv(k_tag, "event cannot be stored: id of %zu or path of %zu bytes", id_length,
                  path_length);
        return false;
    }
    // Zeroing the whole buffer supplies the padding and keeps stray stack bytes out of the store.
    uint8_t value[PCRAWLER_FS_EVENT_SIZE] = {0};
    pu_uint32_pack(value, static_cast<uint32_t>(e->type));
    if (id_length > 0) memcpy(value + PCRAWLER_FS_EVENT_ID_OFFSET, id, id_length);
    if (path_length > 0) memcpy(value + PCRAWLER_FS_EVENT_PATH_OFFSET, e->path, path_length);
    const std::string key = full_key(q, e->key);
    if (!prdb_begin(q->store)) return false;
    if (!prdb_set_blob(q->store, key.c_str(), value, sizeof value)) {
        prdb_rollback(q->store);
        return false;
    }
    return prdb_commit(q->store);
}

// Expects the key with its prefix: pop builds it with full_key, while bind passes a listed key on
// as it is.
bool delete_value(pcrawler_fs_event_queue *q, const std::string &key) {
    if (!prdb_begin(q->store)) return false;
    if (!prdb_remove(q->store, key.c_str())) {
        prdb_rollback(q->store);
        return false;
    }
    return prdb_commit(q->store);
}

// The stored value of key, exactly PCRAWLER_FS_EVENT_SIZE bytes.
bool read_value(prdb *store, const std::string &key, uint8_t value[PCRAWLER_FS_EVENT_SIZE]) {
    if (!prdb_begin_type(store, PRDB_TRANSACTION_READ)) return false;
    // length goes in as the capacity and comes back as the size found, so a shorter value is
    // refused too. Nothing was written, hence the rollback.
    uint32_t length = PCRAWLER_FS_EVENT_SIZE;
    const bool ok =
        prdb_get_blob(store, key.c_str(), value, &length) && length == PCRAWLER_FS_EVENT_SIZE;
    prdb_rollback(store);
    return ok;
}

// The one object of a DIDL-Lite text, moved into *out.
bool parse_one(const char *text, size_t length, pav_didl_object *out) {
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    bool ok = pav_didl_parser_packed_parse(text, length, &objects) && pu_array_count(&objects) == 1;
    // The struct copy hands the object's pointers to *out. Truncating the array keeps the free
    // below from releasing them a second time.
    if (ok) {
        *out = *static_cast<pav_didl_object *>(pu_array_get_pos(&objects, 0));
        pu_array_truncate(&objects);
    }
    pav_didl_object_array_free_object(&objects);
    return ok;
}

// The stored object read fresh from the content database.
bool read_object(pcdsrdb *db, pcdsrdb_connection **c, const char *id, pav_didl_object *out) {
    // The connection is opened by the first load and kept in *c for the next ones; bind frees it
    // after its loop.
    if (*c == nullptr) *c = pcdsrdb_create_connection(db);
    if (*c == nullptr || !pcdsrdb_begin_with_flags(db, *c, PCDSRDB_READ)) return false;
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    bool ok = pcdsrdb_browse_metadata(db, *c, nullptr, nullptr, id, "*", nullptr, &text, nullptr);
    pcdsrdb_rollback(db, *c);
    if (ok) {
        size_t length = pu_array_bytes(&text);
        const char *data = static_cast<const char *>(text.data);
        if (length > 0 && data[length - 1] == '\0') --length;
        ok = parse_one(data, length, out);
    }
    pu_array_free(&text);
    return ok;
}

// The object of a destroy event whose object is gone: only its id.
bool stand_in(const char *id, const char *path, pav_didl_object *out) {
    // The object is built by writing a small document and parsing it, the same way a stored one is
    // rebuilt. The failed flag is tested once, after the last append.
    const char *element = pu_str_end(path, "/") ? "container" : "item";
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    pav_didl_lite_start(&text);
    pu_xml_element_start(&text, element, false);
    if (id[0] != '\0') pu_xml_attribute_cat(&text, "id", id);
    pu_uchar_array_cats(&text, "/>");
    pav_didl_lite_end(&text);
    const bool ok =
        !text.failed && parse_one(static_cast<const char *>(text.data), pu_array_bytes(&text), out);
    pu_array_free(&text);
    return ok;
}

// Rebuilds the event stored under key; false (nothing left to free) when it cannot be.
bool load_event(pcrawler_fs_event_queue *q, pcdsrdb_connection **c, const char *key,
                pcrawler_fs_pending_event *e) {
    const size_t prefix = pu_str_len(q->key_prefix);
    // The key still carries the prefix. The subtraction is unsigned, so a key shorter than the
    // prefix wraps to a huge number and is refused, like one too long for the key field.
    if (pu_str_len(key) - prefix >= PCRAWLER_FS_EVENT_KEY_SIZE) return false;
    uint8_t value[PCRAWLER_FS_EVENT_SIZE];
    if (!read_value(q->store, key, value)) return false;
    // One byte more than the stored field, so that a field filled to its end is still terminated.
    char id[PCRAWLER_FS_EVENT_ID_SIZE + 1] = {0};
    char path[PCRAWLER_FS_EVENT_PATH_SIZE + 1] = {0};
    memcpy(id, value + PCRAWLER_FS_EVENT_ID_OFFSET, PCRAWLER_FS_EVENT_ID_SIZE);
    memcpy(path, value + PCRAWLER_FS_EVENT_PATH_OFFSET, PCRAWLER_FS_EVENT_PATH_SIZE);
    uint32_t type = 0;
    pu_uint32_unpack(value, &type);
    memset(e, 0, sizeof *e);
    pav_didl_object_init(&e->object);
    pu_str_copy0(e->key, key + prefix);
    e->type = static_cast<int32_t>(type);
    // The record was zeroed and its object initialised above, so the free below works whichever of
    // these steps fails.
    const bool ok = (path[0] == '\0' || pcrawler_fs_pending_event_set_path(e, path)) &&
                    (read_object(q->db, c, id, &e->object) ||
                     (e->type == PCRAWLER_FS_EVENT_DESTROYED && stand_in(id, path, &e->object)));
    if (!ok) pcrawler_fs_pending_event_free(e);
    return ok;
}

}  // namespace

pu_bool pcrawler_fs_pending_event_init(pcrawler_fs_pending_event *event) {
    memset(event, 0, sizeof *event);
    pav_didl_object_init(&event->object);
    return make_key(event->key);
}

// Path and object are reset after being freed, so a second call on the same record does no harm.
void pcrawler_fs_pending_event_free(pcrawler_fs_pending_event *event) {
    if (event == nullptr) return;
    pu_alloc_free(event->path);
    event->path = nullptr;
    pav_didl_object_free(&event->object);
    pav_didl_object_init(&event->object);
}

pu_bool pcrawler_fs_pending_event_set_path(pcrawler_fs_pending_event *event, const char *path) {
    char *copy = nullptr;
    // The copy is made before the old path is freed: a failure leaves the event unchanged, and
    // path may point at the event's own text.
    if (!pu_str_clone(path, &copy)) return false;
    pu_alloc_free(event->path);
    event->path = copy;
    return true;
}

pu_bool pcrawler_fs_pending_event_set_object(pcrawler_fs_pending_event *event,
                                             const pav_didl_object *object) {
    pav_didl_object copy;
    pav_didl_object_init(&copy);
    if (object != nullptr && !pav_didl_object_copy(object, &copy)) return false;
    pav_didl_object_free(&event->object);
    // The copy's pointers move into the event, so copy itself is not freed.
    event->object = copy;
    return true;
}

void pcrawler_fs_pending_event_set_type(pcrawler_fs_pending_event *event, int type) {
    event->type = type;
}

pu_bool pcrawler_fs_event_queue_init(pcrawler_fs_event_queue *queue) {
    memset(queue, 0, sizeof *queue);
    pu_array_init(&queue->events, sizeof(pcrawler_fs_pending_event));
    return pu_mutex_create(&queue->lock);
}

void pcrawler_fs_event_queue_free(pcrawler_fs_event_queue *queue) {
    for (uint32_t i = 0; i < pu_array_count(&queue->events); ++i) {
        pcrawler_fs_pending_event_free(
            static_cast<pcrawler_fs_pending_event *>(pu_array_get_pos(&queue->events, i)));
    }
    pu_array_free(&queue->events);
    pu_alloc_free(queue->key_prefix);
    queue->key_prefix = nullptr;
    pu_mutex_free(&queue->lock);
}

pu_bool pcrawler_fs_event_queue_bind(pcrawler_fs_event_queue *queue, prdb *store,
                                     const char *key_prefix, pcdsrdb *db) {
    locked guard(&queue->lock);
    char *prefix = nullptr;
    if (store == nullptr || db == nullptr || !pu_str_clone(key_prefix ? key_prefix : "", &prefix)) {
        return false;
    }
    pu_alloc_free(queue->key_prefix);
    queue->key_prefix = prefix;
    queue->store = store;
    queue->db = db;
    pu_str_array keys;
    pu_str_array_init(&keys);
    // The read transaction ends before the loop, because loading and deleting an event each begin
    // their own on the same store.
    bool listed = prdb_begin_type(store, PRDB_TRANSACTION_READ);
    if (listed) {
        listed = prdb_get_keys_by_prefix(store, prefix, &keys);
        prdb_rollback(store);
    }
    if (!listed) {
        pu_log_wv(k_tag, "persisted events cannot be listed");
        queue->store = nullptr;
        queue->db = nullptr;
        pu_str_array_free(&keys);
        return false;
    }
    pcdsrdb_connection *c = nullptr;
    for (uint32_t i = 0; i < pu_array_count(&keys.list); ++i) {
        const char *key = pu_str_array_get_pos(&keys, i);
        pcrawler_fs_pending_event e;
        const bool loaded = load_event(queue, &c, key, &e);
        // Once appended, the array owns what e points to; e is freed below only when the append
        // failed.
        if (loaded && pu_array_catn(&queue->events, &e, 1)) {
            raise_clock(key_value(e.key));
            continue;
        }
        if (loaded) pcrawler_fs_pending_event_free(&e);
        pu_log_wv(k_tag, "persisted event %s is dropped", key);
        // An event that cannot be rebuilt is removed so that it is not met again at the next bind.
        // A failed removal does not fail the bind.
        if (!delete_value(queue, key)) pu_log_wv(k_tag, "persisted event %s stays stored", key);
    }
    if (c != nullptr) pcdsrdb_free_connection(db, c);
    pu_str_array_free(&keys);
    return true;
}

pu_bool pcrawler_fs_event_queue_add(pcrawler_fs_event_queue *queue, const char *path,
                                    const pav_didl_object *object, int type) {
    locked guard(&queue->lock);
    pcrawler_fs_pending_event e;
    if (!pcrawler_fs_pending_event_init(&e)) return false;
    pcrawler_fs_pending_event_set_type(&e, type);
    if (!pcrawler_fs_pending_event_set_path(&e, path) ||
        !pcrawler_fs_pending_event_set_object(&e, object) ||
        !pu_array_catn(&queue->events, &e, 1)) {
        pcrawler_fs_pending_event_free(&e);
        return false;
    }
    if (queue->store != nullptr && !store_value(queue, &e)) {
        // The array's last record and e share the same pointers. The record is dropped without
        // freeing them, and freeing e then releases them once.
        pu_array_remove_end(&queue->events);
        pcrawler_fs_pending_event_free(&e);
        return false;
    }
    return true;
}

pu_bool pcrawler_fs_event_queue_pop(pcrawler_fs_event_queue *queue,
                                    pcrawler_fs_pending_event *out) {
    locked guard(&queue->lock);
    if (pu_array_count(&queue->events) == 0) return false;
    auto *first = static_cast<pcrawler_fs_pending_event *>(pu_array_get_pos(&queue->events, 0));
    // The stored value goes before the event is handed out, so that a delivered event is not
    // loaded again by a later bind.
    if (queue->store != nullptr && !delete_value(queue, full_key(queue, first->key))) {
        pu_log_wv(k_tag, "persisted event %s cannot be deleted; it stays queued", first->key);
        return false;
    }
    *out = *first;
    // Ownership has passed to *out with the struct copy, so only the record is removed here.
    pu_array_remove(&queue->events, 0);
    return true;
}
