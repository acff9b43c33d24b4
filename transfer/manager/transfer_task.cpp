// Transfer tasks (see transfer_task.h).
#include "transfer/manager/transfer_task.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "av/pav_didl_format.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "av/pav_didl_writer.h"
#include "server/recorder/dmspu_didl_res.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

// Builds, copies and frees the tasks of a transfer batch. Both init functions clear the task,
// store its id and DIDL text and hand the parsed object to transfer_task_build, which picks the
// res and fills the remaining object fields; if any step fails, the task is freed and left zeroed.
// The task owns its strings: they are replaced through set and released by transfer_task_free. The
// array functions extend that ownership to a whole pu_array of tasks.
constexpr const char *kTag = "transfer_task";

const char *attr(const pav_didl_object_attribute_array *a, const char *name) {
    const char *n = pav_didl_get_attribute_name(name);
    return n ? pav_didl_object_attribute_array_get_value(a, n) : nullptr;
}

// Returns the object's own text, not a copy, so a caller that keeps it has to clone it. Null when
// the name or the property is absent.
const char *prop(const pav_didl_object *o, const char *name) {
    const char *n = pav_didl_get_element_name(name);
    const pav_didl_object_property *p =
        n ? pav_didl_object_property_array_find(o->properties, n, 0) : nullptr;
    return p ? p->value : nullptr;
}

// A null value clears the field. The clone comes before the free, so on failure the old text
// stays. The field must hold null or a string the task owns, never stray bytes.
bool set(char **field, const char *value) {
    char *copy = nullptr;
    if (value && !pu_str_clone(value, &copy)) return false;
    pu_alloc_free(*field);
    *field = copy;
    return true;
}

bool scan_u64(const char *s, uint64_t *out) {
    // strtoull would skip blanks and take a sign, reading "-1" as the largest value; asking for a
    // leading digit refuses both.
    if (!s || *s < '0' || *s > '9') return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(s, &end, 10);
    // errno was cleared so that an overflow shows here; *end refuses trailing text such as "12a".
    if (errno || *end) return false;
    *out = v;
    return true;
}

// The rating is read only for these object types; for others, or without a type, upnp:rating is
// ignored.
bool rating_applies(const char *type) {
    static const char *const kRated[] = {"ARIB_CS", "SPTV_CS", "CATV_JC", "CATV_CA", "CATV_CB"};
    if (!type) return false;
    for (const char *t : kRated)
        if (strcmp(type, t) == 0) return true;
    return false;
}

}  // namespace

const char *transfer_task_state_name(uint32_t state) {
    // Indexed by the TRANSFER_STATE values, so the order has to follow the enum: 3 is
    // "transferring". Entry 0 is no state, and values past the end also give "".
    static const char *const kNames[] = {"",
                                         "waiting",
                                         "done",
                                         "transferring",
                                         "cancelled",
                                         "stopped",
                                         "errorUnsupported",
                                         "errorCannotRemove",
                                         "error",
                                         "errorNoSpace",
                                         "errorReservationConflicted"};
    return state < sizeof kNames / sizeof kNames[0] ? kNames[state] : "";
}

// Needs id, src_type, dst_type and res_criteria set beforehand, as they steer the choices below.
// restricted and ifo_path are written only when the object provides them, so the task should come
// in cleared. On false the task may be partly filled; both init functions then free it.
pu_bool transfer_task_build(transfer_task *t, const pav_didl_object *o) {
    t->duration = 0;
    t->total = 0;
    t->protected_res = false;
    const char *parent = attr(o->attributes, "parentID");
    const char *upnp_class = prop(o, "upnp:class");
    const char *title = prop(o, "dc:title");
    if (!parent || !upnp_class || !title) {
        pu_log_wv(kTag, "object %s lacks parentID, upnp:class or dc:title", t->id ? t->id : "");
        return false;
    }
    // A missing attribute leaves the flag as it was, but an unreadable one fails the task.
    if (const char *r = attr(o->attributes, "restricted")) {
        pu_bool value = false;
        if (!pav_didl_boolean_scan(r, &value)) return false;
        t->restricted = value;
    }
    const char *type = prop(o, "arib:objectType");
    const char *cloned = prop(o, "pemra:cloned");
    t->cloned = cloned && strcmp(cloned, "1") == 0;
    if (!set(&t->parent_id, parent) || !set(&t->upnp_class, upnp_class) || !set(&t->title, title) ||
        !set(&t->arib_object_type, type) || !set(&t->cfid, prop(o, "pemra:CFID")))
        return false;
    const char *rating = prop(o, "upnp:rating");
    t->has_rating = false;
    t->rating = 0;
    // "0x00" counts as no rating, and so does text without the "0x" prefix; neither is an error.
    // "0x0C" is read from its third character in base 16 and gives 12.
    if (rating_applies(type) && rating && strncmp(rating, "0x", 2) == 0 &&
        strcmp(rating, "0x00") != 0) {
        char *end = nullptr;
        errno = 0;
        const unsigned long v = strtoul(rating + 2, &end, 16);
        // Refuses a bare "0x", trailing text and values that do not fit the 32-bit field; the
        // comparison matters where unsigned long has 64 bits.
        if (rating[2] == '\0' || errno || *end || v > UINT32_MAX) {
            pu_log_wv(kTag, "object %s has an unreadable upnp:rating %s", t->id, rating);
            return false;
        }
        t->has_rating = true;
        t->rating = static_cast<uint32_t>(v);
    }
    const char *band = prop(o, "upnp:radioBand");
    const bool satellite_radio = band && strcmp(band, "Satellite") == 0;
    const char *object_file = attr(o->attributes, "pemra:file");

    // Items need a suitable res, with size, duration and profile taken from it; anything else is
    // handled as a container below and keeps only its folder.
    if (pav_didl_object_is_derived_from(o, "object.item")) {
        if (t->res_criteria == TRANSFER_RES_CRITERIA_ORIGINAL) {
            pu_log_dv(kTag, "res_criteria is ORIGINAL");
        } else if (t->res_criteria == TRANSFER_RES_CRITERIA_LOWEST) {
            pu_log_dv(kTag, "res_criteria is LOWEST");
        } else {
            pu_log_wv(kTag, "res_criteria is unknown: 0x%x", t->res_criteria);
            return false;
        }
        // Only network to local counts as a download, and the search for the res is told so.
        const bool download =
            t->src_type == TRANSFER_TYPE_NETWORK && t->dst_type == TRANSFER_TYPE_LOCAL;
        const pav_didl_object_property *res = nullptr;
        uint8_t is_protected = 0;
        uint32_t index = 0;
        pu_uchar_array profile;
        pu_uchar_array_init(&profile);
        const bool found =
            dmspu_didl_find_suitable_res(o, &res, &is_protected, &index, &profile,
                                         t->res_criteria == TRANSFER_RES_CRITERIA_LOWEST, download);
        // Copied into a string before the array is freed; an empty profile stays "" and is stored
        // as null below.
        std::string pn = found && profile.used ? pu_uchar_array_str(&profile) : "";
        pu_array_free(&profile);
        if (!found || !res) {
            pu_log_wv(kTag, "object %s has no suitable res", t->id);
            return false;
        }
        // res_index is kept because transfer_manager_read_dtcp_params parses the DIDL again and
        // finds the same res by it.
        t->protected_res = is_protected != 0;
        t->res_index = index;
        // A satellite radio object whose res has profile P is stored as "P_RADIO"; without a
        // profile nothing is added.
        if (!pn.empty() && satellite_radio) pn += "_RADIO";
        if (!set(&t->profile, pn.empty() ? nullptr : pn.c_str())) return false;
        // The file named on the res wins over the one on the object. A network source may lack
        // both, and file_path is then null.
        const char *file = attr(res->attributes, "pemra:file");
        if (!file) file = object_file;
        if (!file && t->src_type != TRANSFER_TYPE_NETWORK) {
            pu_log_wv(kTag, "object %s has no pemra:file", t->id);
            return false;
        }
        if (!set(&t->file_path, file)) return false;
        // Only the presence of the URI matters, on the res or the object; its value is not used.
        // The path is made from the local file, so "/rec/a" gives "/rec/a.ifo".
        const bool ifo = attr(res->attributes, "dlna:ifoFileURI") || prop(o, "dlna:ifoFileURI") ||
                         attr(o->attributes, "dlna:ifoFileURI");
        if (ifo && file && !set(&t->ifo_path, (std::string(file) + ".ifo").c_str())) return false;
        // A protected res gives its clear size in another attribute. If the attribute is missing,
        // total stays 0 and the task is still built; unreadable text fails it.
        const char *size = attr(res->attributes, t->protected_res ? "dlna:cleartextSize" : "size");
        if (size && !scan_u64(size, &t->total)) {
            pu_log_wv(kTag, "object %s has an unreadable res size %s", t->id, size);
            return false;
        }
        if (const char *d = attr(res->attributes, "duration")) {
            // A return value of 0 means the text could not be read.
            if (pav_didl_duration_scan(d, &t->duration) == 0) {
                pu_log_wv(kTag, "object %s has an unreadable res duration %s", t->id, d);
                return false;
            }
        }
        return true;
    }
    // Only a local container names its folder; another server's container is never copied.
    if (!object_file && t->src_type != TRANSFER_TYPE_NETWORK) {
        pu_log_wv(kTag, "container %s has no pemra:file", t->id);
        return false;
    }
    // For a network container without pemra:file this stores null and still succeeds.
    return set(&t->file_path, object_file);
}

// Overwrites the task without freeing it, so a task that already holds strings must go through
// transfer_task_free first. A failed clone of the id is not reported here; the callers see it by
// the null id.
static void clear_task(transfer_task *task, const char *id, uint32_t src_type, uint32_t dst_type,
                       pu_bool arib_flag, pu_bool dlmv, uint32_t state, uint32_t res_criteria) {
    memset(task, 0, sizeof *task);
    task->src_type = src_type;
    task->dst_type = dst_type;
    task->arib_flag = arib_flag;
    task->dlmv = dlmv;
    task->state = state;
    task->res_criteria = res_criteria;
    set(&task->id, id);
}

// Any count of objects other than one fails. The parsed objects can be freed right after the build
// because the task holds clones of their texts.
pu_bool transfer_task_init(transfer_task *task, const char *id, const char *didl, uint32_t src_type,
                           uint32_t dst_type, pu_bool arib_flag, pu_bool dlmv, uint32_t state,
                           uint32_t res_criteria) {
    clear_task(task, id, src_type, dst_type, arib_flag, dlmv, state, res_criteria);
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    bool ok = task->id && didl && set(&task->didl, didl) &&
              pav_didl_parser_packed_parse(didl, strlen(didl), &objects) &&
              pu_array_count(&objects) == 1 &&
              transfer_task_build(
                  task, static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0)));
    pav_didl_object_array_free_object(&objects);
    if (!ok) transfer_task_free(task);
    return ok;
}

pu_bool transfer_task_init_from_object(transfer_task *task, const pav_didl_object *object,
                                       uint32_t src_type, uint32_t dst_type, pu_bool arib_flag,
                                       pu_bool dlmv, uint32_t state, uint32_t res_criteria) {
    // An object without an id leaves task->id null, which the check below turns into a failure.
    clear_task(task, attr(object->attributes, "id"), src_type, dst_type, arib_flag, dlmv, state,
               res_criteria);
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    // pu_uchar_array_cat0 ends the written XML with a NUL before set reads it as a C string.
    bool ok = task->id && pav_didl_object_make_xml2(object, true, &text) &&
              pu_uchar_array_cat0(&text) && set(&task->didl, pu_uchar_array_str(&text)) &&
              transfer_task_build(task, object);
    pu_array_free(&text);
    if (!ok) transfer_task_free(task);
    return ok;
}

// The list has to name every char * of the struct: a new string field belongs here and in both
// lists of transfer_task_copy, or it leaks or ends up shared by two tasks.
void transfer_task_free(transfer_task *t) {
    for (char **s : {&t->upnp_class, &t->id, &t->parent_id, &t->profile, &t->title,
                     &t->arib_object_type, &t->file_path, &t->ifo_path, &t->cfid, &t->didl,
                     &t->dtcp_host, &t->res_url, &t->schedule_id, &t->dst_udn})
        pu_alloc_free(*s);
    // Leaves no stale pointers, so a second call finds only nulls and the task can be filled
    // again.
    memset(t, 0, sizeof *t);
}

pu_bool transfer_task_copy(const transfer_task *t, transfer_task *d) {
    *d = *t;
    // The struct assignment made d share t's strings. They are nulled before the first clone,
    // because set would otherwise free the source's text, and so would transfer_task_free after a
    // failure.
    for (char **s : {&d->upnp_class, &d->id, &d->parent_id, &d->profile, &d->title,
                     &d->arib_object_type, &d->file_path, &d->ifo_path, &d->cfid, &d->didl,
                     &d->dtcp_host, &d->res_url, &d->schedule_id, &d->dst_udn})
        *s = nullptr;
    const std::pair<char **, const char *> fields[] = {{&d->upnp_class, t->upnp_class},
                                                       {&d->id, t->id},
                                                       {&d->parent_id, t->parent_id},
                                                       {&d->profile, t->profile},
                                                       {&d->title, t->title},
                                                       {&d->arib_object_type, t->arib_object_type},
                                                       {&d->file_path, t->file_path},
                                                       {&d->ifo_path, t->ifo_path},
                                                       {&d->cfid, t->cfid},
                                                       {&d->didl, t->didl},
                                                       {&d->dtcp_host, t->dtcp_host},
                                                       {&d->res_url, t->res_url},
                                                       {&d->schedule_id, t->schedule_id},
                                                       {&d->dst_udn, t->dst_udn}};
    for (const auto &f : fields)
        if (!set(f.first, f.second)) {
            // Frees the clones made so far and zeroes d; the source stays untouched.
            transfer_task_free(d);
            return false;
        }
    return true;
}

// Null clears the id; when the clone fails the previous id is kept.
pu_bool transfer_task_set_schedule_id(transfer_task *task, const char *schedule_id) {
    return set(&task->schedule_id, schedule_id);
}

pu_bool transfer_task_set_dst_udn(transfer_task *task, const char *udn) {
    return set(&task->dst_udn, udn);
}

void transfer_task_array_init(pu_array *array) {
    pu_array_init(array, sizeof(transfer_task));
}

// Frees the strings of each task before the elements are dropped, since the array itself knows
// only their size and not what they own.
pu_bool transfer_task_array_truncate(pu_array *array) {
    const uint32_t n = pu_array_count(array);
    for (uint32_t i = 0; i < n; ++i)
        transfer_task_free(static_cast<transfer_task *>(pu_array_get_pos(array, i)));
    return pu_array_truncate(array);
}

// The tasks have to go first: once the array's storage is freed, their string pointers are out of
// reach.
void transfer_task_array_free(pu_array *array) {
    transfer_task_array_truncate(array);
    pu_array_free(array);
}
