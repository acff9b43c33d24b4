// Browse and Search: each request gets its own connection and read transaction, its
// connection parameters from the request headers and the service parameters, one page
// selected by the database, and the DIDL-Lite result streamed to the stub's callbacks at most
// 128 objects at a time. Also the default sort order of the category containers.
#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "av/pav_didl_writer.h"
#include "server/cds/cds_entity.h"
#include "server/cds/cds_entity_private.h"
#include "upnp/pupnp_soap.h"
#include "util/http/pu_http_header.h"
#include "util/net/pu_netif.h"
#include "util/pu_csv.h"
#include "util/pu_log.h"
#include "util/pu_time.h"

namespace {

// Turns a Browse or Search request into one selection on the database and hands the answer to
// three callbacks. The two action functions replace null texts, pack the arguments into a
// browse_call and leave the rest to run, which picks the addresses, visibility and database for
// the client, opens the connection and transaction, and then either sends a single metadata
// document or lets stream_page send the selected children. The callbacks come in the order begin,
// chunks, end. A failure before begin is reported through begin with an error code, while a later
// one shows only in the false return value. Shared settings come from g_cds, whose handler list is
// read under its lock.
constexpr const char *kTag = "pmsd_cds_entity";
constexpr uint32_t kChunk = 128;

// Also the marker by which run tells a server failure from a refused request when it chooses the
// log level.
const char *kFailed = "501";

// DMS_SYNC_RES_MASK_STRING, read once per process; action threads may ask at the same time.
const char *res_mask_value() {
    static const char *const value = getenv("DMS_SYNC_RES_MASK_STRING");
    return value;
}

// An empty criteria text means deliberately unsorted; it is a valid answer and different from
// null, which means that no default is known.
struct default_sort {
    const char *id;
    const char *criteria;
};

constexpr const char *kByTitle = "+dc:title";
// Keys apply from left to right: tracks are grouped by album, then ordered by track number, and
// the title decides between equal numbers.
constexpr const char *kByTrack = "+upnp:album,+upnp:originalTrackNumber,+dc:title";
constexpr const char *kByDate = "-dc:date";

// The category tree's containers. The date containers of videos and pictures are "VD" and "ID"
// in the tree.
const default_sort kDefaultSorts[] = {
    {"0", ""},
    {"CAT-AUDIO", ""},
    {"CAT-VIDEO", ""},
    {"CAT-IMAGE", ""},
    {"CAT-AUDIO-ALBUM", kByTitle},
    {"CAT-AUDIO-ARTIST", kByTitle},
    {"CAT-AUDIO-GENRE", kByTitle},
    {"CAT-VIDEO-ALBUM", kByTitle},
    {"CAT-VIDEO-GENRE", kByTitle},
    {"CAT-IMAGE-ALBUM", kByTitle},
    {"CAT-VIDEO-FS", kByTitle},
    {"CAT-AUDIO-FS", kByTitle},
    {"CAT-AUDIO-ALL", kByTrack},
    {"CAT-AUDIO-PLAYLIST", kByTrack},
    {"CAT-VIDEO-ALL", kByDate},
    {"CAT-IMAGE-ALL", kByDate},
    {"CAT-IMAGE-FS", kByDate},
    {"VD", kByDate},
    {"ID", kByDate},
    {"CAT-IMAGE-RREG", "-pemra:objectCreateTime"},
    {"CAT-AUDIO-RREG", "-pemra:objectCreateTime"},
    {"CAT-VIDEO-RREG", "-pemra:objectCreateTime"},
    {"CAT-IMAGE-RPLAY", "-pemra:lastPlayTime"},
    {"CAT-AUDIO-RPLAY", "-pemra:lastPlayTime"},
    {"CAT-VIDEO-RPLAY", "-pemra:lastPlayTime"},
    {"CAT-IMAGE-RPLAYC", "-pemra:playCount"},
    {"CAT-AUDIO-RPLAYC", "-pemra:playCount"},
    {"CAT-VIDEO-RPLAYC", "-pemra:playCount"},
};

// The first match decides, so the order of the tests matters if a class could satisfy more than
// one. A container of no listed class is sorted by title.
const char *sort_by_class(const char *class_text) {
    auto derived = [class_text](const char *base) {
        return pav_didl_class_is_derived_from(class_text, base);
    };
    if (derived("object.container.playlistContainer")) return "";
    if (derived("object.container.album.videoAlbum") ||
        derived("object.container.genre.movieGenre") ||
        derived("object.container.person.movieActor")) {
        return kByDate;
    }
    if (derived("object.container.album.musicAlbum") ||
        derived("object.container.person.musicArtist")) {
        return kByTrack;
    }
    if (derived("object.container.genre.musicGenre")) return kByTitle;
    if (derived("object.container.album.photoAlbum")) return kByDate;
    return kByTitle;
}

// Finds the default for a container outside the fixed table by reading its stored class. Null with
// not_found set means that the object does not exist; null without it means that the lookup failed
// otherwise or the object gave no usable class.
const char *sort_of_stored_object(pcdsrdb *db, pcdsrdb_connection *c, const char *id,
                                  pu_bool *not_found) {
    pu_uchar_array result;
    pu_uchar_array_init(&result);
    if (!pcdsrdb_browse_metadata(db, c, nullptr, nullptr, id, nullptr, nullptr, &result, nullptr)) {
        *not_found = strcmp(cds_connection_error_to_upnp(db, c), "701") == 0;
        pu_array_free(&result);
        return nullptr;
    }
    const char *text = static_cast<const char *>(result.data);
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    const char *out = nullptr;
    // The length is bounded by the bytes in use, so a result without a closing NUL is not read
    // past its end.
    if (text != nullptr &&
        pav_didl_parser_packed_parse(text, strnlen(text, result.used), &objects) &&
        pu_array_count(&objects) == 1) {
        const auto *object = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0));
        const pav_didl_object_property *klass =
            object->properties == nullptr
                ? nullptr
                : pav_didl_object_property_array_find(object->properties,
                                                      pav_didl_get_element_name("upnp:class"), 0);
        // The answer points to a string constant, not into the parsed object, so it stays valid
        // after the objects and the buffer are freed below.
        if (klass != nullptr) out = sort_by_class(klass->value);
    }
    pav_didl_object_array_free_object(&objects);
    pu_array_free(&result);
    return out;
}

// Tests presence alone; the header's value plays no part. The search yields the list's count when
// the name is missing.
bool has_header(const cds_request *request, const char *name) {
    return request != nullptr && request->headers != nullptr &&
           pu_http_header_find(request->headers, name) < pu_array_count(&request->headers->list);
}

// The host buffer must hold PU_IP_HOST_SIZE bytes. The port is discarded, so callers compare
// addresses by host text alone.
bool host_of(const pu_ip *ip, char *host) {
    int family = 0;
    uint16_t port = 0;
    return pu_ip_get(ip, &family, host, &port);
}

// What one request needs from the entity.
struct browse_call {
    const char *name;  // "action_browse" / "action_search"
    pupnp_dvc_service_instance *instance;
    const cds_request *request;
    const char *id;
    const char *search_criteria;  // NULL for Browse
    const char *browse_flag;
    const char *filter;
    uint32_t starting_index;
    uint32_t requested_count;
    const char *sort_criteria;
    cds_result_begin_function begin;
    cds_result_chunk_function chunk;
    cds_result_end_function end;
    void *user;
};

// A missing callback counts as success, so a caller may leave out those it does not need.
bool call_begin(const browse_call &call, const cds_result_status &status) {
    return call.begin == nullptr || call.begin(&status, call.user);
}

// Streams the selected page. A failure before begin sets *error; after it, ends silently.
bool stream_page(const browse_call &call, pcdsrdb *db, pcdsrdb_connection *c,
                 uint32_t total_matches, uint32_t update_id, const char **error, bool *begun) {
    pu_uchar_array buffer;
    pu_uchar_array_init(&buffer);
    uint32_t returned = 0;
    bool first = true;
    bool ok = true;
    for (;;) {
        uint32_t size = kChunk;
        // The last portion is cut to what the client still wants: for 300 requested objects the
        // sizes are 128, 128 and 44. A requested count of 0 means no limit, so the size stays at
        // 128.
        if (call.requested_count != 0 && call.requested_count - returned < kChunk) {
            size = call.requested_count - returned;
        }
        pu_array_truncate(&buffer);
        // The opening of the document goes into the first chunk alone; together the chunks form
        // one DIDL-Lite document.
        if (first && !pav_didl_lite_start(&buffer)) {
            *error = kFailed;
            ok = false;
            break;
        }
        uint32_t count = 0;
        // The offset counts from the start of the selected page, not of the container, so
        // starting_index is not added here.
        if (!pcdsrdb_make_result(db, c, true, returned, size, &count, &buffer)) {
            // Once begin has been called, an error code can no longer reach the client, so none is
            // recorded.
            if (first) *error = cds_connection_error_to_upnp(db, c);
            ok = false;
            break;
        }
        // The fragment may end with the back end's NUL; the DIDL-Lite end goes before it.
        if (buffer.used > 0 && static_cast<const char *>(buffer.data)[buffer.used - 1] == '\0') {
            pu_uchar_array_remove0(&buffer);
        }
        // Advances by what was delivered, not by what was asked for, so a short portion leaves no
        // gap before the next one.
        returned += count;
        if (first) {
            *begun = true;
            // Begin waits until the first portion has been fetched, so that a failure of that
            // fetch can still be answered with an error code.
            if (!call_begin(call, cds_result_status{0, nullptr, nullptr})) {
                ok = false;
                break;
            }
        }
        // Three ways to finish: nothing more came, the end of the container was reached, or the
        // requested number was delivered. With starting index 10, 50 matches and no limit, 40
        // returned objects give 40 + 10 = 50 and end the loop. The test for an empty portion also
        // ends a page that starts beyond the last match.
        const bool complete = count == 0 || returned + call.starting_index == total_matches ||
                              (call.requested_count != 0 && call.requested_count == returned);
        // The closing goes into the same chunk as the last objects, before the NUL that ends the
        // chunk's text.
        if (complete && !pav_didl_lite_end(&buffer)) {
            ok = false;
            break;
        }
        if (!pu_uchar_array_cat0(&buffer)) {
            ok = false;
            break;
        }
        if (call.chunk != nullptr && !call.chunk(pu_uchar_array_str(&buffer), call.user)) {
            ok = false;
            break;
        }
        if (complete) {
            // The counts travel with the end callback because the number returned is known only
            // when streaming is over.
            const cds_result_counts counts = {returned, total_matches, update_id};
            ok = call.end == nullptr || call.end(&counts, call.user);
            break;
        }
        first = false;
    }
    pu_array_free(&buffer);
    return ok;
}

// The loop body runs once and serves as a block that any failing step can leave with break, so
// that the rollback and the frees below it run on every path. Only state that was really set up is
// undone: c and in_transaction tell how far the request came.
bool run(const browse_call &call) {
    uint64_t started = 0;
    pu_time_monotonic_msec(&started);
    const char *error = nullptr;
    bool begun = false;
    bool ok = false;
    pu_array interfaces;
    pu_ip_array addresses;
    pu_array_init(&addresses, sizeof(pu_ip));
    pcdsrdb *db = g_cds.db;
    pcdsrdb_connection *c = nullptr;
    bool in_transaction = false;
    // Null search criteria are the sole mark of a Browse. That is why action_search turns missing
    // criteria into an empty text.
    const bool is_browse = call.search_criteria == nullptr;
    const bool metadata = is_browse && strcmp(call.browse_flag, "BrowseMetadata") == 0;
    do {
        pu_netif_array_init(&interfaces);
        // The flag must match one of the two names exactly; a missing flag arrives here as an
        // empty text and is refused too.
        if (is_browse && !metadata && strcmp(call.browse_flag, "BrowseDirectChildren") != 0) {
            error = pupnp_soap_error_code_invalid_args();
            break;
        }
        // The filter text doubles as a switch: "ALLINTIP" anywhere in it asks for the addresses of
        // the receiving interface instead of the alternative ones.
        if (!cds_get_interfaces(call.instance, &interfaces) ||
            !cds_make_address_list(call.request == nullptr ? nullptr : &call.request->local,
                                   &interfaces, &addresses,
                                   strstr(call.filter, "ALLINTIP") != nullptr)) {
            error = kFailed;
            break;
        }
        const bool local = cds_is_local_request(call.request, &interfaces);
        // A local client has no ids hidden from it and may sort by the full list of keys; others
        // get the internal ids hidden and the shorter list.
        const char *hidden = local ? nullptr : cds_internal_metadata_ids();
        const pu_str_array *caps = local ? &g_cds.full_sort_caps : &g_cds.usable_sort_caps;
        // The choice of database must be settled before the connection is created, because the
        // same db is used with that connection up to its release.
        if (local && g_cds.no_restriction_from_local_request && g_cds.rdb != nullptr &&
            g_cds.rdb->second != nullptr) {
            db = g_cds.rdb->second;
        }
        if (db == nullptr) {
            error = kFailed;
            break;
        }
        // Refused before a connection is opened. Empty criteria pass, as they mean that the client
        // has no wish.
        if (call.sort_criteria != nullptr && call.sort_criteria[0] != '\0' &&
            !cds_is_usable_sort_criteria(caps, call.sort_criteria)) {
            error = "709";
            break;
        }
        c = pcdsrdb_create_connection(db);
        if (c == nullptr) {
            error = kFailed;
            break;
        }
        if (!pcdsrdb_begin_with_flags(db, c, PCDSRDB_READ)) {
            error = kFailed;
            break;
        }
        // Set only after a successful begin, so the cleanup never rolls back a transaction that
        // was not started.
        in_transaction = true;
        // These settings must come before the selection below, which runs on the same connection.
        if ((local && !pcdsrdb_set_file_res_visible(db, c, true)) ||
            !cds_set_connection_parameters(db, c, call.request)) {
            error = kFailed;
            break;
        }
        const pu_ip *receiving = call.request == nullptr ? nullptr : &call.request->local;
        uint32_t update_id = 0;
        if (metadata) {
            pu_uchar_array result;
            pu_uchar_array_init(&result);
            // The NUL is added here because the chunk callback receives a plain C string.
            if (!pcdsrdb_browse_metadata(db, c, receiving, &addresses, call.id, call.filter, hidden,
                                         &result, &update_id) ||
                !pu_uchar_array_cat0(&result)) {
                error = cds_connection_error_to_upnp(db, c);
                pu_array_free(&result);
                break;
            }
            // Set before the callbacks run, so a refusal by one of them does not lead to a second
            // call of begin with an error.
            begun = true;
            const cds_result_counts counts = {1, 1, update_id};
            ok = call_begin(call, cds_result_status{0, nullptr, nullptr}) &&
                 (call.chunk == nullptr || call.chunk(pu_uchar_array_str(&result), call.user)) &&
                 (call.end == nullptr || call.end(&counts, call.user));
            pu_array_free(&result);
            break;
        }
        const char *sort = call.sort_criteria;
        // Only Browse gets a default order; a Search without sort criteria is passed on as it is.
        if (is_browse && (sort == nullptr || sort[0] == '\0')) {
            pu_bool not_found = false;
            sort = pmsd_cds_entity_get_default_sort_criteria(db, c, call.id, &not_found);
            // Null is a failure here, while an empty text is a valid answer that leaves the
            // children unsorted.
            if (sort == nullptr) {
                error = not_found ? "701" : kFailed;
                break;
            }
        }
        uint32_t total = 0, found = 0;
        const bool selected =
            is_browse
                ? pcdsrdb_browse_direct_children(db, c, receiving, &addresses, call.id, call.filter,
                                                 hidden, call.starting_index, call.requested_count,
                                                 sort, &total, &found, &update_id)
                : pcdsrdb_search(db, c, receiving, &addresses, call.id, call.search_criteria,
                                 call.filter, hidden, call.starting_index, call.requested_count,
                                 sort, &total, &found, &update_id);
        // The code is taken while the connection still exists, since it comes from that
        // connection's last error.
        if (!selected) {
            error = cds_connection_error_to_upnp(db, c);
            break;
        }
        ok = stream_page(call, db, c, total, update_id, &error, &begun);
    } while (false);
    // A rollback ends the transaction after success as well, since it was opened for reading and
    // has nothing to keep. It must precede the release of the connection.
    if (in_transaction) pcdsrdb_rollback(db, c);
    if (c != nullptr) pcdsrdb_free_connection(db, c);
    pu_array_free(&addresses);
    pu_array_free(&interfaces);
    uint64_t now = 0;
    pu_time_monotonic_msec(&now);
    const unsigned elapsed = static_cast<unsigned>(now - started);
    if (ok) {
        pu_log_dv(kTag, "-%s[%umsec].", call.name, elapsed);
        return true;
    }
    // Begin is called at most once per request: with status 0 when there is data, or here with
    // status 1 and a code when the request failed before that.
    if (!begun) {
        call_begin(call, cds_result_status{1, error != nullptr ? error : kFailed, nullptr});
    }
    // An error of the request itself (no such object, criteria refused) is the control point's
    // to handle: debug level. Only a failure of the server is an error.
    const char *code = error != nullptr ? error : kFailed;
    if (strcmp(code, kFailed) == 0)
        pu_log_ev(kTag, "%s of %.256s failed with error %s [%umsec]", call.name,
                  call.id != nullptr ? call.id : "(none)", code, elapsed);
    else
        pu_log_dv(kTag, "%s of %.256s answered error %s [%umsec]", call.name,
                  call.id != nullptr ? call.id : "(none)", code, elapsed);
    return false;
}

}  // namespace

pu_bool cds_make_address_list(const pu_ip *receiving, const pu_array *interfaces, pu_ip_array *out,
                              pu_bool all_interfaces) {
    pu_array_truncate(out);
    if (receiving == nullptr) return true;
    char receiving_host[PU_IP_HOST_SIZE];
    if (!host_of(receiving, receiving_host)) return false;
    // A null interface list counts as empty, so the lambda below is never called with it.
    const uint32_t n = interfaces == nullptr ? 0 : pu_array_count(interfaces);
    auto at = [interfaces](uint32_t i) {
        return static_cast<const pu_netif *>(pu_array_get_pos(interfaces, i));
    };
    if (!all_interfaces) {
        for (uint32_t i = 0; i < n; ++i) {
            if (!at(i)->usable) continue;
            char host[PU_IP_HOST_SIZE];
            if (!host_of(&at(i)->addr, host)) return false;
            if (strcmp(host, "127.0.0.1") == 0 || strcmp(host, receiving_host) == 0) continue;
            if (!pu_array_catn(out, &at(i)->addr, 1)) return false;
        }
        return true;
    }
    // Every address of the interface that received the request.
    const char *name = nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        char host[PU_IP_HOST_SIZE];
        if (!host_of(&at(i)->addr, host)) return false;
        // An interface can appear in several entries, one per address, so its name is remembered
        // here and its entries are collected in a second pass. The name points into the interface
        // list and is not copied.
        if (strcmp(host, receiving_host) == 0) name = at(i)->name;
    }
    // The receiving address belongs to no listed interface, which gives an empty list rather than
    // a failure.
    if (name == nullptr) return true;
    for (uint32_t i = 0; i < n; ++i) {
        if (!at(i)->usable || strcmp(at(i)->name, name) != 0) continue;
        if (!pu_array_catn(out, &at(i)->addr, 1)) return false;
    }
    return true;
}

// Each key needs a sign followed by a name from the list: "+dc:title" looks up "dc:title", while
// "dc:title" without a sign is refused. One bad key refuses the whole text.
pu_bool cds_is_usable_sort_criteria(const pu_str_array *list, const char *sort_criteria) {
    pu_str_array keys;
    pu_str_array_init(&keys);
    bool ok = pu_csv_split(sort_criteria, &keys);
    const uint32_t n = ok ? pu_array_count(&keys.list) : 0;
    for (uint32_t i = 0; ok && i < n; ++i) {
        const char *key = pu_str_array_get_pos(&keys, i);
        // Every key, "pemra:" ones included, must be offered to this client: the vendor keys
        // that the server keeps for itself are not.
        ok = key != nullptr && (key[0] == '+' || key[0] == '-') &&
             pu_str_array_find(list, key + 1) < pu_array_count(&list->list);
    }
    pu_str_array_free(&keys);
    return ok;
}

// Must run before the selection, as the parameters belong to the connection. A request without
// headers, or no request at all, gets "1" for both rating parameters.
pu_bool cds_set_connection_parameters(pcdsrdb *db, pcdsrdb_connection *c,
                                      const cds_request *request) {
    const bool ppl = has_header(request, "PEMRA-PPL");
    // PEMRA-PPL sets both parameters to "0", and each of the other two headers sets just its own.
    // With X-ParentalLock alone, the first becomes "0" and the second stays "1".
    const char *sptv = ppl || has_header(request, "X-ParentalLock") ? "0" : "1";
    const char *catv = ppl || has_header(request, "X_JLABS_PLR") ? "0" : "1";
    if (!pcdsrdb_set_connection_parameter(db, c, "disable-sptv-rating", sptv) ||
        !pcdsrdb_set_connection_parameter(db, c, "disable-catv-rating", catv)) {
        return false;
    }
    // An unset value is not sent at all, which leaves the back end's own setting in place.
    if (g_cds.make_result_max_didl_bytes != nullptr &&
        !pcdsrdb_set_connection_parameter(db, c, "make-result-max-didl-bytes",
                                          g_cds.make_result_max_didl_bytes)) {
        return false;
    }
    if (g_cds.zero_total_matches_threshold_db_bytes != nullptr &&
        !pcdsrdb_set_connection_parameter(db, c, "zero-total-matches-threshold-db-bytes",
                                          g_cds.zero_total_matches_threshold_db_bytes)) {
        return false;
    }
    const char *res_mask = res_mask_value();
    if (res_mask != nullptr &&
        !pcdsrdb_set_connection_parameter(db, c, "res-mask-string", res_mask)) {
        return false;
    }
    // The handlers are copied under the lock and called after its release, so a slow handler does
    // not hold up other requests that need the list.
    std::vector<cds_connection_parameter_handler> handlers;
    {
        pu_mutex_guard guard(&g_cds.handler_lock);
        const pu_array *list = &g_cds.connection_parameter_handlers;
        // Growing the vector can throw; the exception is turned into the false that callers of
        // this function check.
        try {
            for (uint32_t i = 0; i < pu_array_count(list); ++i) {
                handlers.push_back(*static_cast<const cds_connection_parameter_handler *>(
                    pu_array_get_pos(list, i)));
            }
        } catch (const std::bad_alloc &) {
            return false;
        }
    }
    // Handlers run last, after the built-in parameters are set, and in list order. Their outcome
    // does not affect the return value.
    for (const cds_connection_parameter_handler &h : handlers) h.handler(db, c, request, h.user);
    return true;
}

const char *pmsd_cds_entity_get_default_sort_criteria(pcdsrdb *db, pcdsrdb_connection *c,
                                                      const char *container_id,
                                                      pu_bool *not_found) {
    *not_found = false;
    const char *out = nullptr;
    // The fixed table comes first and spares a database lookup. For "CAT-AUDIO" it yields an empty
    // text, which is not null, so the stored object is not consulted.
    for (const default_sort &row : kDefaultSorts) {
        if (strcmp(row.id, container_id) == 0) out = row.criteria;
    }
    if (out == nullptr) out = sort_of_stored_object(db, c, container_id, not_found);
    if (out != nullptr) pu_log_dv(kTag, "default sort criteria: %s (%s)", out, container_id);
    return out;
}

pu_bool action_browse(pupnp_dvc_service_instance *instance, const cds_request *request,
                      const char *object_id, const char *browse_flag, const char *filter,
                      uint32_t starting_index, uint32_t requested_count, const char *sort_criteria,
                      cds_result_begin_function begin, cds_result_chunk_function chunk,
                      cds_result_end_function end, void *user) {
    // Null texts become empty ones because run compares and searches them without a check. The
    // sort criteria stay as they are, since run tests those for null itself.
    object_id = object_id != nullptr ? object_id : "";
    browse_flag = browse_flag != nullptr ? browse_flag : "";
    filter = filter != nullptr ? filter : "";
    pu_log_dv(kTag, "+action_browse: id=%s, bf=%s, fil=\"%s\", si=%u, rc=%u, sort=\"%s\"",
              object_id, browse_flag, filter, starting_index, requested_count,
              sort_criteria != nullptr ? sort_criteria : "");
    const browse_call call = {
        "action_browse", instance,        request,       object_id, nullptr, browse_flag, filter,
        starting_index,  requested_count, sort_criteria, begin,     chunk,   end,         user};
    return run(call);
}

pu_bool action_search(pupnp_dvc_service_instance *instance, const cds_request *request,
                      const char *container_id, const char *search_criteria, const char *filter,
                      uint32_t starting_index, uint32_t requested_count, const char *sort_criteria,
                      cds_result_begin_function begin, cds_result_chunk_function chunk,
                      cds_result_end_function end, void *user) {
    container_id = container_id != nullptr ? container_id : "";
    search_criteria = search_criteria != nullptr ? search_criteria : "";
    filter = filter != nullptr ? filter : "";
    pu_log_dv(kTag, "+action_search: id=%s, search=\"%s\", fil=\"%s\", si=%u, rc=%u, sort=\"%s\"",
              container_id, search_criteria, filter, starting_index, requested_count,
              sort_criteria != nullptr ? sort_criteria : "");
    // The browse flag is left empty, since run does not look at it when search criteria are
    // present.
    const browse_call call = {
        "action_search", instance,        request,       container_id, search_criteria, "",  filter,
        starting_index,  requested_count, sort_criteria, begin,        chunk,           end, user};
    return run(call);
}
