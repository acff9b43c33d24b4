// The filter store and the evaluation of conditions on DIDL-Lite items.
#include "automation/ads_filter.h"

#include <string.h>
#include <strings.h>
#include <time.h>

#include "av/pav_didl_format.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_writer.h"
#include "util/pu_caltime.h"
#include "util/pu_log.h"

namespace pemra::dmsp::ads {

namespace {

constexpr const char *kTag = "ads:filter";

// The name that comes back is the vocabulary's own and may be NULL for an element it does not
// know; property_value and append_all accept such a NULL name and treat the property as absent.
const char *element(const char *text) {
    return pav_didl_get_element_name(text);
}

// The n-th value of the property, or NULL.
const char *property_value(const pav_didl_object *object, const char *name, uint32_t n = 0) {
    if (object == nullptr || name == nullptr) return nullptr;
    const pav_didl_object_property *p =
        pav_didl_object_property_array_find(object->properties, name, n);
    return p != nullptr ? p->value : nullptr;
}

void append_all(const pav_didl_object *object, const char *name, std::vector<std::string> *out) {
    if (object == nullptr || name == nullptr) return;
    // The index runs on until property_value gives NULL, so a property that is present without a
    // value ends the list just as a missing one does.
    for (uint32_t i = 0;; ++i) {
        const char *v = property_value(object, name, i);
        if (v == nullptr) break;
        out->emplace_back(v);
    }
}

// Turns the item's genres into a bit set, so that one condition value can name several genres at
// once. A genre must equal a table entry byte for byte; entry i sets bit i, and any other genre
// sets 4096, the bit after the twelve. "スポーツ" (entry 1) with "映画" (entry 6) gives 2 + 64 = 66; an
// item without a genre gives 0. The order of the table is therefore part of the meaning of stored
// condition values.
uint32_t genre_bits(const pav_didl_object *object) {
    static const char *const kGenres[] = {
        "ニュース／報道", "スポーツ",     "情報／ワイドショー",
        "ドラマ",         "音楽",         "バラエティ",
        "映画",           "アニメ／特撮", "ドキュメンタリー／教養",
        "劇場／公演",     "趣味／教育",   "福祉",
    };
    std::vector<std::string> genres;
    append_all(object, element("upnp:genre"), &genres);
    uint32_t bits = 0;
    for (const std::string &g : genres) {
        uint32_t bit = 4096;
        for (uint32_t i = 0; i < 12; ++i) {
            if (g == kGenres[i]) {
                bit = 1u << i;
                break;
            }
        }
        bits |= bit;
    }
    return bits;
}

// Tells the operators that need a match from their negations. eval_cond uses it twice: to invert
// the outcome of a text comparison, and to decide about an item whose number cannot be had.
bool positive(uint32_t op) {
    return op == 1 || op == 3 || op == 5 || op == 7 || (op >= 9 && op <= 12);
}

// The item value of a number condition; false when it cannot be had.
bool item_number(uint32_t name, const pav_didl_object *object, const pav_didl_object_property *res,
                 const isourcetype *type, uint32_t *z) {
    struct tm tm;
    switch (name) {
        case 4:
            *z = genre_bits(object);
            return true;
        case 5: {
            if (res == nullptr) return false;
            const char *d = pav_didl_object_attribute_array_get_value(
                res->attributes, pav_didl_get_attribute_name("duration"));
            return d != nullptr && pav_didl_duration_scan(d, z) != 0;
        }
        case 6: {
            int32_t count = 0;
            if (type == nullptr || !type->get_copy_count(object, res, &count)) {
                pu_log_wv(kTag, "the copy count of the item cannot be determined (type %s)",
                          type != nullptr ? type->get_id().c_str() : "none");
                return false;
            }
            *z = count < 0 ? 10u : static_cast<uint32_t>(count);
            return true;
        }
        case 7:
            if (!didl_get_local_date(object, "dc:date", &tm)) return false;
            *z = static_cast<uint32_t>((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 +
                                       tm.tm_mday);
            return true;
        case 8:
            if (!didl_get_local_date(object, "dc:date", &tm)) return false;
            *z = 1u << tm.tm_wday;
            return true;
        case 9:
        case 10:
            if (!didl_get_local_date(
                    object, name == 9 ? "upnp:scheduledStartTime" : "upnp:scheduledEndTime", &tm))
                return false;
            *z = static_cast<uint32_t>(tm.tm_hour * 60 + tm.tm_min);
            return true;
        case 11:
            return didl_get_broadcast_kind(object, z);
        default:
            return false;
    }
}

// Compares one string of the item with the condition value. An even operator shares the test of
// the odd one before it and is not negated here: eval_cond inverts the outcome over all strings,
// which a negation per string would get wrong for items with several values.
bool text_match(uint32_t op, const std::string &v, const std::string &value) {
    switch (op) {
        case 1:
        case 2:
            return v.find(value) != std::string::npos;
        case 3:
        case 4:
            return v.compare(0, value.size(), value) == 0 && v.size() >= value.size();
        case 5:
        case 6:
            // The size test has to come first: with a shorter v the subtraction would wrap, and
            // compare throws for a position past the end.
            return v.size() >= value.size() &&
                   v.compare(v.size() - value.size(), value.size(), value) == 0;
        case 7:
        case 8:
            return v == value;
        case 9:
        case 10:
        case 11:
        case 12:
            // Ordering has no meaning for text. As these operators are positive ones, eval_cond
            // ends with false for them.
            return false;
        default:
            return true;  // an unknown operator takes the first string as a match
    }
}

}  // namespace

cond_value_type cond_value_type_of(uint32_t name) {
    if (name >= 1 && name <= 3) return cond_value_text;
    if (name >= 4 && name <= 11) return cond_value_number;
    return cond_value_unknown;
}

uint32_t cond_number(const std::string &text) {
    uint64_t v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') break;
        // The limit is tested after each digit, so v is below 2^32 before the next multiplication
        // and cannot overflow 64 bits. "120min" gives 120, and "-5" gives 0 because the sign
        // already ends the number.
        v = v * 10 + static_cast<uint64_t>(ch - '0');
        // More digits than 32 bits hold saturate rather than wrap into a small number.
        if (v > 0xffffffffu) return 0xffffffffu;
    }
    return static_cast<uint32_t>(v);
}

// The return value only says whether the name is a text one. An item that lacks the property gives
// true with an empty list, which eval_cond treats differently from false: the negated operators
// then hold.
bool didl_collect_values(const pav_didl_object *object, uint32_t name,
                         std::vector<std::string> *out) {
    out->clear();
    switch (name) {
        case 1:
            append_all(object, element("dc:title"), out);
            return true;
        case 2:
            append_all(object, element("dc:description"), out);
            append_all(object, element("upnp:longDescription"), out);
            return true;
        case 3:
            append_all(object, element("upnp:channelName"), out);
            return true;
        default:
            return false;
    }
}

bool didl_get_broadcast_kind(const pav_didl_object *object, uint32_t *out) {
    const char *iptvf = element("iptvf:objectType");
    // The element name is known only after didl_register_filter_names has run, which the
    // filter_rdb constructor does. Without it the kind counts as unavailable, even if
    // arib:objectType is present.
    if (iptvf == nullptr) return false;
    uint32_t kind = 0;
    if (const char *t = property_value(object, element("arib:objectType"))) {
        static const struct {
            const char *text;
            uint32_t bit;
        } kKinds[] = {{"SPTV", 8}, {"CATV", 16}, {"ARIB_TB", 1}, {"ARIB_BS", 2}, {"ARIB_CS", 4}};
        for (const auto &k : kKinds) {
            // Only the beginning is compared, without regard to case, so a suffix after the listed
            // text does not matter. With neither property recognised the kind is 0, and that is
            // still a success.
            if (strncasecmp(t, k.text, strlen(k.text)) == 0) {
                kind = k.bit;
                break;
            }
        }
    }
    // Tested last so that it wins: an item with "ARIB_BS" in one property and "IPTVF" in the other
    // gets 32 alone, not 2 + 32.
    if (const char *t = property_value(object, iptvf))
        if (strncasecmp(t, "IPTVF", 5) == 0) kind = 32;
    *out = kind;
    return true;
}

bool didl_get_local_date(const pav_didl_object *object, const char *property, struct tm *out) {
    const char *v = property_value(object, element(property));
    int64_t seconds = 0;
    if (v == nullptr || pav_didl_date_scan64(v, &seconds) == 0) return false;
    return pu_caltime_localtime(seconds, out);
}

void didl_register_filter_names() {
    if (!pav_didl_register_namespace("iptvf", "urn:schemas-iptvf-or-jp:elements-1-0/") ||
        !pav_didl_register_element_name("iptvf:objectType", PAV_DIDL_VALUE_TYPE_STRING))
        pu_log_wv(kTag, "cannot register iptvf:objectType with the DIDL-Lite vocabulary");
}

// A condition holds or not by its value type, which read_conds derives from the name. Operator 0
// never holds for a text or number condition. Apart from log lines nothing is changed, so
// is_target may stop at the first condition that settles a filter.
bool eval_cond(const cond_entry &c, const pav_didl_object *object,
               const pav_didl_object_property *res, const isourcetype *type) {
    if (c.vtype == cond_value_text) {
        if (c.op == 0) return false;
        std::vector<std::string> values;
        if (!didl_collect_values(object, c.name, &values)) return false;
        bool any = false;
        for (const std::string &v : values) {
            if (text_match(c.op, v, c.value)) {
                any = true;
                break;
            }
        }
        // A positive operator needs one matching string, a negated one needs that none matches.
        // With two descriptions of which one contains the value, operator 1 holds and operator 2
        // does not; without any description it is the reverse.
        return positive(c.op) ? any : !any;
    }
    if (c.vtype == cond_value_number) {
        if (c.op == 0) return false;
        uint32_t z = 0;
        // An item whose number cannot be had fails the positive operators and passes the others:
        // without a readable date it is not "before" a day, but it is "not equal" to it.
        if (!item_number(c.name, object, res, type, &z)) return !positive(c.op);
        uint32_t y = cond_number(c.value);
        switch (c.op) {
            case 1:
                // Bits in common suffice: a genre mask of 66 takes an item with genre bits 64. A
                // value without leading digits is 0 and has no bit in common with anything.
                return (y & z) != 0;
            case 2:
                return (y & z) == 0;
            case 7: {
                uint32_t b = cond_number(c.value2);
                // For duration, start and end time, value2 is a tolerance on both sides of value;
                // when it is 0, or for other names, the numbers must be equal.
                if (b != 0 && (c.name == 5 || c.name == 9 || c.name == 10)) {
                    uint32_t x = c.name == 5 ? 86400000u : 1440u;
                    // All sides are shifted by x so that y - b does not wrap below zero. With y =
                    // 10, b = 30 and z = 0 the test is 1420 <= 1440 <= 1480 and holds; unshifted,
                    // 10 - 30 would become a huge unsigned number. The window does not go round
                    // midnight: z = 1430 gives 2870 and fails.
                    return x + y - b <= x + z && x + z <= x + y + b;
                }
                return z == y;
            }
            case 8:
                return z != y;
            case 9:
                return z < y;
            case 10:
                return z <= y;
            case 11:
                return z > y;
            case 12:
                return z >= y;
            default:
                return false;  // 3 to 6, and unknown operators once the value was had
        }
    }
    // A name outside 1 to 11 ends here and holds: it rejects nothing in an AND filter, but accepts
    // the item in an OR filter.
    pu_log_wv(kTag, "eval: unknown vtype: 0x%x", static_cast<unsigned>(c.vtype));
    return true;
}

// --- the listener list ---

filter_listener_list::filter_listener_list() {
    pu_mutex_create(&mutex_);
}

filter_listener_list::~filter_listener_list() {
    pu_mutex_free(&mutex_);
}

void filter_listener_list::add(listener l, void *user) {
    pu_mutex_guard guard(&mutex_);
    // The function is the key, so a list holds filter_rdb::on_update once, with one store as its
    // user value.
    listeners_[l] = user;
}

void filter_listener_list::remove(listener l) {
    // Waits for a notify that runs in another thread, so once this returns, that thread no longer
    // calls the listener with its user value.
    pu_mutex_guard guard(&mutex_);
    listeners_.erase(l);
}

void filter_listener_list::notify(int value) {
    pu_mutex_guard guard(&mutex_);
    for (auto &[l, user] : listeners_)
        if (l(value, user) == 0) break;
}

// --- the store ---

filter::filter() {
    pu_mutex_create(&mutex_);
}

filter::~filter() {
    pu_mutex_free(&mutex_);
}

bool filter::is_target(uint32_t task_id, const pav_didl_object *object,
                       const pav_didl_object_property *res, const isourcetype *type) {
    // Held for the whole evaluation: the iterators below point into maps_, which a reload replaces
    // under the same mutex.
    pu_mutex_guard guard(&mutex_);
    pu_log_dv(kTag, "+++ is_target [task_id:%u]", task_id);
    if (object != nullptr) {
        pu_uchar_array xml;
        pu_uchar_array_init(&xml);
        // The XML is logged by its length, so the array needs no terminating zero.
        if (pav_didl_object_make_xml(object, &xml) && pu_array_count(&xml) > 0)
            pu_log_dv(kTag, "obj: [%.*s]", static_cast<int>(pu_array_count(&xml)),
                      static_cast<const char *>(pu_array_get_pos(&xml, 0)));
        pu_array_free(&xml);
    }
    pu_log_dv(kTag, "res: [%s]", res != nullptr && res->value != nullptr ? res->value : "");
    auto tf = maps_.task_filters.find(task_id);
    // A task without any linked filter takes every item.
    if (tf == maps_.task_filters.end()) {
        pu_log_dv(kTag, "filter not found");
        pu_log_dv(kTag, "cond not found; rc=1");
        return true;
    }
    bool result = false;
    // Counts the conditions really tested, to tell "nothing matched" from "there was nothing to
    // test" after the loop.
    uint32_t evaluated = 0;
    // The filters of a task are alternatives: the first that accepts decides, whatever the earlier
    // ones said. Links to filters or conditions that are not in the maps are passed over.
    for (uint32_t filter_id : tf->second) {
        auto f = maps_.filters.find(filter_id);
        auto fc = maps_.filter_conds.find(filter_id);
        if (f == maps_.filters.end() || fc == maps_.filter_conds.end()) continue;
        bool rejected = false, accepted = false;
        for (uint32_t cond_id : fc->second) {
            auto c = maps_.conds.find(cond_id);
            if (c == maps_.conds.end()) continue;
            ++evaluated;
            const cond_entry &ce = c->second;
            pu_log_dv(kTag,
                      "++ filter_id:%u (COMBO:%s) cond_id:%u (name:%u,op:%u,value=%s,value2=%s)",
                      filter_id, f->second.comb == 1 ? "AND" : "OR", cond_id, ce.name, ce.op,
                      ce.value.c_str(), ce.value2.c_str());
            bool rc2 = eval_cond(ce, object, res, type);
            pu_log_dv(kTag, "rc2=%u", rc2 ? 1u : 0u);
            // An OR filter is settled by its first condition that holds, an AND filter by its
            // first that does not; the rest need no evaluation.
            if (f->second.comb == 2 && rc2) {
                accepted = true;
                break;
            }
            if (f->second.comb == 1 && !rc2) {
                rejected = true;
                break;
            }
        }
        // An OR filter needs a condition that held, while an AND filter accepts when none failed.
        // A comb other than 1 or 2 never accepts, yet its conditions count as evaluated.
        if (accepted || (f->second.comb == 1 && !rejected)) {
            result = true;
            break;
        }
    }
    // When all links lead nowhere, for example to a filter without conditions, the task is treated
    // like one without filters and takes the item.
    if (evaluated == 0) {
        pu_log_dv(kTag, "cond not found; rc=1");
        result = true;
    }
    pu_log_dv(kTag, "--- is_target [task_id:%u] (rc:%u)", task_id, result ? 1u : 0u);
    return result;
}

filter_rdb::filter_rdb(rdb::database &db, filter_listener_list &listeners)
    : db_(db), listeners_(listeners) {
    didl_register_filter_names();
}

// Reads the four tables inside one read transaction, so that the links and the rows they name
// belong to the same state. Works on the caller's maps and never on maps_; after false, out may be
// partly filled and has to be dropped.
bool filter_rdb::read_maps(filter_maps *out) {
    try {
        auto c = db_.open_connection();
        if (!c->begin_read()) return false;
        bool ok = rdb::read_conds(*c, &out->conds, 0) && rdb::read_all_filters(*c, &out->filters) &&
                  rdb::read_all_filter_conds(*c, &out->filter_conds) &&
                  rdb::read_all_task_filters(*c, &out->task_filters);
        if (!ok) {
            c->rollback();
            return false;
        }
        return c->commit();
    } catch (const rdb::error &e) {
        pu_log_wv(kTag, "%s", e.what());
        return false;
    }
}

bool filter_rdb::load() {
    filter_maps fresh;
    if (!read_maps(&fresh)) {
        pu_log_wv(kTag, "cannot read the filters of %s", db_.path().c_str());
        return false;
    }
    {
        // The mutex is released before the listener is added. notify locks the list first and the
        // store second, so holding both here in the other order could deadlock.
        pu_mutex_guard guard(&mutex_);
        maps_ = std::move(fresh);
    }
    listeners_.add(on_update, this);
    return true;
}

void filter_rdb::unload() {
    // To be called before the store is destroyed, since the list keeps a bare pointer to it.
    listeners_.remove(on_update);
}

// Static because the list stores plain function pointers; the store comes back through the user
// value. The result 1 lets notify go on to the listeners that follow, even after a failure here.
int filter_rdb::on_update(int, void *store) {
    auto *self = static_cast<filter_rdb *>(store);
    filter_maps fresh;
    // The database is read without the mutex, so is_target can go on answering with the old maps;
    // only the exchange is locked.
    if (self->read_maps(&fresh)) {
        pu_mutex_guard guard(&self->mutex_);
        self->maps_ = std::move(fresh);
    } else {
        // The filters in force stay: accepting everything because a read failed would
        // download what the user filtered out.
        pu_log_wv(kTag, "cannot reload the filters of %s; the previous ones stay",
                  self->db_.path().c_str());
    }
    // Runs whether or not the reload above succeeded.
    try {
        auto c = self->db_.open_connection();
        if (!c->begin_write()) {
            pu_log_wv(kTag, "cannot begin forgetting the failed items of %s",
                      self->db_.path().c_str());
            return 1;
        }
        // The deletions and the reset share one transaction, and the first failing step skips the
        // rest, so they take effect together or are rolled back.
        bool ok = c->exec("DELETE FROM synced_item WHERE state == 8") &&
                  c->exec("DELETE FROM reservation WHERE state == 8") && rdb::reset_sync_state(*c);
        if (!ok || !c->commit()) {
            if (!ok) c->rollback();
            pu_log_wv(kTag, "cannot forget the failed items of %s", self->db_.path().c_str());
        }
    } catch (const rdb::error &e) {
        pu_log_wv(kTag, "%s", e.what());
    }
    return 1;
}

namespace rdb {

// A filter_id of 0 selects the conditions of all filters, as read_maps wants; another value
// selects those linked to that filter. Only the second query has a placeholder, hence the
// conditional bind.
bool read_conds(connection &c, std::map<uint32_t, cond_entry> *out, uint32_t filter_id) {
    statement s(c.raw(),
                filter_id == 0
                    ? "SELECT id, name, op, value, value2 FROM cond"
                    : "SELECT c.id, c.name, c.op, c.value, c.value2 FROM cond c INNER JOIN "
                      "filter_cond fc ON c.id = fc.cond_id WHERE fc.filter_id = ?");
    if (filter_id != 0) s.bind(filter_id);
    while (s.next()) {
        cond_entry e;
        e.name = s.get_uint32(1);
        e.op = s.get_uint32(2);
        // The value type is not stored in the table but derived here, so a changed name always
        // brings the matching evaluation.
        e.vtype = cond_value_type_of(e.name);
        e.value = s.get_text(3);
        e.value2 = s.get_text(4);
        (*out)[s.get_uint32(0)] = std::move(e);
    }
    // next() also ends the loop on an error, so only failed() tells a complete table from one cut
    // short. The other readers below do the same.
    return !s.failed();
}

bool read_all_filters(connection &c, std::map<uint32_t, filter_entry> *out) {
    statement s(c.raw(), "SELECT id, name, comb FROM filter");
    while (s.next()) {
        filter_entry e;
        e.name = s.get_text(1);
        e.comb = s.get_uint32(2);
        (*out)[s.get_uint32(0)] = std::move(e);
    }
    return !s.failed();
}

// A filter without links gets no entry, and is_target then skips it. The query sets no order,
// which is harmless because the outcome of an AND or OR does not depend on it.
bool read_all_filter_conds(connection &c, std::map<uint32_t, std::vector<uint32_t>> *out) {
    statement s(c.raw(), "SELECT filter_id, cond_id FROM filter_cond");
    while (s.next()) (*out)[s.get_uint32(0)].push_back(s.get_uint32(1));
    return !s.failed();
}

// A task without links gets no entry, which is_target reads as "no filter, take everything". A
// failed read must therefore not be used as if it were complete.
bool read_all_task_filters(connection &c, std::map<uint32_t, std::vector<uint32_t>> *out) {
    statement s(c.raw(), "SELECT task_id, filter_id FROM task_filter");
    while (s.next()) (*out)[s.get_uint32(0)].push_back(s.get_uint32(1));
    return !s.failed();
}

}  // namespace rdb

}  // namespace pemra::dmsp::ads
