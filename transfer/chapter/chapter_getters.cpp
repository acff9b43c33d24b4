// The chapter getters (see transfer/chapter/chapter_getters.h).
#include "transfer/chapter/chapter_getters.h"

#include <string.h>

#include <string>

#include "av/pav_didl_name.h"
#include "server/recorder/dmspu_soap_client.h"
#include "transfer/cds/chapter_toshiba.h"
#include "transfer/chapter/chapter_converter.h"
#include "util/http/pu_http_client.h"
#include "util/http/pu_uri.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_time.h"

namespace {

// Fetches an item's chapter list from its source device and returns it as one document form,
// whatever maker the list came from. The kind, kept inside the getter's data pointer, picks the
// route: sony, panasonic and sharp read a URL out of the item and GET it, while toshiba and tshr
// make a SOAP call on the control URL with the item's id. The reply then goes through the maker's
// converter, except that of tshr, which is passed on as it came. A true result with empty output
// means there was nothing to fetch or, for SOAP, that the call failed.
enum class kind { sony, panasonic, sharp, toshiba, tshr };

const char *tag_of(kind k) {
    switch (k) {
        case kind::sony:
            return "chapter_sony_getter";
        case kind::panasonic:
            return "chapter_panasonic_getter";
        case kind::sharp:
            return "chapter_sharp_getter";
        case kind::toshiba:
            return "chapter_toshiba_getter";
        default:
            return "chapter_tshr_getter";
    }
}

// The pointer is the number itself and not an address, so it is neither followed nor freed. For
// sony the number is 0, so a null data pointer is a valid kind.
kind kind_of(const chapter_getter *g) {
    return static_cast<kind>(reinterpret_cast<uintptr_t>(g->data));
}

// Monotonic time, so that deadlines and measured spans do not jump when the wall clock is set.
uint64_t now_ms() {
    uint64_t t = 0;
    pu_time_monotonic_msec(&t);
    return t;
}

// The first property of that name. An empty value counts as absent, so callers need to test for
// NULL only. The text belongs to the item and must not outlive it.
const char *property_value(const pav_didl_object *item, const char *name) {
    const pav_didl_object_property *p =
        item->properties != nullptr ? pav_didl_object_property_array_find(
                                          item->properties, pav_didl_get_element_name(name), 0)
                                    : nullptr;
    return p != nullptr && p->value != nullptr && p->value[0] != '\0' ? p->value : nullptr;
}

// The chapter URL of the item for the HTTP kinds; NULL when it offers none.
const char *source_url(kind k, const pav_didl_object *item) {
    if (item == nullptr) return nullptr;
    if (k == kind::sony) return property_value(item, "av:chapterInfo");
    if (k == kind::sharp) return property_value(item, "shp:chapterList");
    // Only the first res counts.
    const pav_didl_object_property *res =
        item->properties != nullptr ? pav_didl_object_property_array_find(
                                          item->properties, pav_didl_get_element_name("res"), 0)
                                    : nullptr;
    // Only panasonic gets this far: its URL is an attribute of the res element and not a property
    // of its own.
    const char *name = pav_didl_get_attribute_name("pxn:ChapterList");
    const char *url = res != nullptr && res->attributes != nullptr && name != nullptr
                          ? pav_didl_object_attribute_array_get_value(res->attributes, name)
                          : nullptr;
    return url != nullptr && url[0] != '\0' ? url : nullptr;
}

// The default stands for sharp alone, because get sends toshiba and tshr to get_soap.
bool convert(kind k, const char *text, pu_uchar_array *out) {
    switch (k) {
        case kind::sony:
            return cc_sony2pemra(text, out);
        case kind::panasonic:
            return cc_pana2pemra(text, out);
        default:
            return cc_sharp2pemra(text, out);
    }
}

// True with an empty out when the item has no URL or one off the source; false when the download
// or the conversion fails.
bool get_http(chapter_getter *g, const pav_didl_object *item, pu_uchar_array *out) {
    const kind k = kind_of(g);
    const char *tag = tag_of(k);
    const char *suffix = k == kind::sharp ? "_sharp" : "";
    const char *url = source_url(k, item);
    if (url == nullptr) return true;
    // A URL that is not on the source is not asked: the soft outcome.
    if (!chapter_url_on_source(g, url, tag)) return true;
    const uint64_t start = now_ms();
    pu_uchar_buffer body;
    if (!chapter_http_get_document(g, url, body.get(), tag)) {
        pu_log_ev(tag, "!!! impl_get%s: [%umsec]", suffix, static_cast<unsigned>(now_ms() - start));
        return false;
    }
    if (k == kind::sony) {
        pu_log_dv(tag, "[SONY] %s:\n%s", "av:chapterInfo", body.str());
    } else {
        pu_log_dv(tag, k == kind::panasonic ? "pana_xml: %s" : "sharp_xml: %s", body.str());
    }
    // Taken before the conversion, so the logged time covers the download only.
    const unsigned elapsed = static_cast<unsigned>(now_ms() - start);
    if (!convert(k, body.str(), out)) {
        // A converter appends as it parses, so a failure halfway leaves a partial document that
        // must not reach the caller.
        pu_array_truncate(out);
        pu_log_ev(tag, "!!! impl_get%s: [%umsec]", suffix, elapsed);
        return false;
    }
    pu_log_dv(tag, "--- impl_get%s: [%umsec]", suffix, elapsed);
    return true;
}

bool get_soap(chapter_getter *g, const pav_didl_object *item, pu_uchar_array *out) {
    const kind k = kind_of(g);
    const char *tag = tag_of(k);
    const uint64_t start = now_ms();
    const char *id = item != nullptr ? pav_didl_object_attribute_array_get_value(
                                           item->attributes, pav_didl_get_attribute_name("id"))
                                     : nullptr;
    // Without an id or a control URL no request can be made. That is a hard failure, whereas the
    // HTTP kinds answer a missing URL with true.
    if (id == nullptr || g->control_url == nullptr) {
        pu_log_ev(tag, "!!! impl_get: [%umsec]", static_cast<unsigned>(now_ms() - start));
        return false;
    }
    pu_uchar_buffer result;
    char status[PU_HTTP_CLIENT_STATUS_SIZE] = "";
    char *code = nullptr, *description = nullptr;
    const bool called =
        k == kind::toshiba
            ? chapter_toshiba_soap_get_chapter_list(g->control_url, id, result.get(), status, &code,
                                                    &description)
            : dmspu_soap_client_cds_x_tshr_get_tags(g->control_url, id, "*", "*", "*", result.get(),
                                                    status, &code, &description);
    // Both texts are released before the result is looked at, so the success and failure paths
    // need no cleanup of their own.
    pu_alloc_free(code);
    pu_alloc_free(description);
    // A failed call is the soft outcome: true, with out still empty from get.
    if (!called) {
        pu_log_dv(tag, "--- impl_get: [%umsec]", static_cast<unsigned>(now_ms() - start));
        return true;
    }
    pu_log_dv(tag, k == kind::toshiba ? "toshiba_xml:%s" : "Result: %s", result.str());
    const bool ok = k == kind::toshiba ? cc_toshiba2pemra(result.str(), out)
                                       : pu_uchar_array_copy(out, result.get());
    const unsigned elapsed = static_cast<unsigned>(now_ms() - start);
    if (!ok) {
        pu_array_truncate(out);
        pu_log_ev(tag, "!!! impl_get: [%umsec]", elapsed);
        return false;
    }
    pu_log_dv(tag, "--- impl_get: [%umsec]", elapsed);
    return true;
}

// Emptying out here is what lets both routes return true early without touching it. A null item
// gives true for the HTTP kinds and false for the SOAP kinds.
bool get(chapter_getter *g, const pav_didl_object *item, pu_uchar_array *out) {
    pu_array_truncate(out);
    const kind k = kind_of(g);
    return k == kind::toshiba || k == kind::tshr ? get_soap(g, item, out) : get_http(g, item, out);
}

void free_getter(chapter_getter *g) {
    if (g == nullptr) return;
    pu_alloc_free(g->control_url);
    pu_alloc_free(g);
}

// The SOAP kinds need a control URL and keep their own copy; without one the result is NULL. The
// HTTP kinds ignore the argument. The source address is not set here, and the HTTP kinds fetch
// nothing until it is.
chapter_getter *create(kind k, const char *control_url) {
    auto *g = static_cast<chapter_getter *>(pu_alloc_zero(sizeof(chapter_getter)));
    if (g == nullptr) return nullptr;
    g->free = free_getter;
    g->get = get;
    g->data = reinterpret_cast<void *>(static_cast<uintptr_t>(k));
    if (k == kind::toshiba || k == kind::tshr) {
        if (control_url == nullptr || !pu_str_clone(control_url, &g->control_url)) {
            pu_alloc_free(g);
            return nullptr;
        }
    }
    return g;
}

// The remaining milliseconds until the deadline, at most limit; 0 when it has passed.
int32_t remaining(uint64_t deadline, int32_t limit) {
    const uint64_t now = now_ms();
    // Tested before the subtraction, which is unsigned and would wrap to a huge remainder once the
    // deadline has passed.
    if (now >= deadline) return 0;
    const uint64_t left = deadline - now;
    // With a limit of 5000, 12000 ms left gives 5000 and 800 ms left gives 800. The limit must not
    // be negative, since the cast would make it enormous.
    return left < static_cast<uint64_t>(limit) ? static_cast<int32_t>(left) : limit;
}

}  // namespace

// Unknown source, null or unparsable URL and differing host all give false. The hosts are compared
// as exact text, so the URL must spell the address as pu_ip_get writes it; the ports are not
// compared.
pu_bool chapter_url_on_source(const chapter_getter *getter, const char *url, const char *tag) {
    int family = 0;
    char source[PU_IP_HOST_SIZE] = "";
    uint16_t port = 0;
    const bool known = getter != nullptr && getter->source_address.addrlen != 0 &&
                       pu_ip_get(&getter->source_address, &family, source, &port);
    pu_uri uri;
    pu_uri_init(&uri);
    const bool parsed = url != nullptr && pu_uri_parse(&uri, url);
    const char *host = parsed ? pu_uri_get_host(&uri) : nullptr;
    const bool same = known && host != nullptr && strcmp(host, source) == 0;
    pu_uri_free(&uri);
    if (!same) {
        pu_log_wv(tag, "the chapter URL %s is not on the source %s; nothing is fetched",
                  url != nullptr ? url : "", known ? source : "(unknown)");
        return false;
    }
    return true;
}

// On success out holds the body ended by a NUL, so it can be read as a C string; on failure it is
// empty.
pu_bool chapter_http_get_document(const chapter_getter *getter, const char *url,
                                  pu_uchar_array *out, const char *tag) {
    pu_array_truncate(out);
    // Repeated here because this function can also be called without going through get_http.
    if (!chapter_url_on_source(getter, url, tag)) return false;
    // Set before the request, so time spent connecting and waiting for the headers is taken from
    // what the body may use.
    const uint64_t deadline = now_ms() + CHAPTER_GETTER_HTTP_TOTAL_MS;
    pu_http_client client;
    if (!pu_http_client_init(&client, 8192, 256)) return false;
    pu_http_client_set_remote_only(&client, true);
    // Only the host of this URL was checked; a followed redirect could lead to another one.
    pu_http_client_set_max_following_redirects(&client, 0);
    pu_str_array headers, response;
    pu_str_array_init(&headers);
    pu_str_array_init(&response);
    char status[PU_HTTP_CLIENT_STATUS_SIZE] = "";
    // The steps stop at the first failure. A 206 passes, a 302 does not, and the status stays
    // empty when no reply came.
    bool ok = pu_http_client_set_uri(&client, url) &&
              pu_http_client_request(&client, "GET", &headers, nullptr, status, &response,
                                     CHAPTER_GETTER_HTTP_CONNECT_MS, CHAPTER_GETTER_HTTP_SEND_MS,
                                     CHAPTER_GETTER_HTTP_RECEIVE_MS) &&
              status[0] == '2';
    if (!ok) pu_log_wv(tag, "GET %s failed (status %s)", url, status[0] != '\0' ? status : "none");
    char piece[512];
    while (ok) {
        const int32_t wait = remaining(deadline, CHAPTER_GETTER_HTTP_RECEIVE_MS);
        uint32_t got = 0;
        // Each read gets the shorter of the receive limit and the time left, so a sender that
        // trickles bytes cannot stretch the loop far past the deadline.
        if (wait == 0 || !pu_http_client_read_body(&client, piece, sizeof piece, wait, &got)) {
            pu_log_wv(tag, "the body of %s could not be read in time", url);
            ok = false;
            break;
        }
        // A successful read of zero bytes marks the end of the body.
        if (got == 0) break;
        ok = pu_array_catn(out, piece, got);
        // Checked after each piece, so out outgrows the maximum by at most 512 bytes before it is
        // refused; a body of exactly the maximum passes.
        if (ok && out->used > CHAPTER_GETTER_HTTP_BODY_MAX) {
            pu_log_wv(tag, "the chapter document of %s is over %u bytes", url,
                      CHAPTER_GETTER_HTTP_BODY_MAX);
            ok = false;
        }
    }
    ok = ok && pu_uchar_array_cat0(out);
    // Also drops a body that was cut short or too long, after which the cleanup below runs for
    // success and failure alike.
    if (!ok) pu_array_truncate(out);
    pu_str_array_free(&headers);
    pu_str_array_free(&response);
    pu_http_client_free(&client);
    return ok;
}

chapter_getter *chapter_sony_getter_create(void) {
    return create(kind::sony, nullptr);
}
chapter_getter *chapter_panasonic_getter_create(void) {
    return create(kind::panasonic, nullptr);
}
chapter_getter *chapter_sharp_getter_create(void) {
    return create(kind::sharp, nullptr);
}
chapter_getter *chapter_toshiba_getter_create(const char *control_url) {
    return create(kind::toshiba, control_url);
}
chapter_getter *chapter_tshr_getter_create(const char *control_url) {
    return create(kind::tshr, control_url);
}

// The ids are compared as exact text in chapter_getter_create_by_id, so each kind needs its own.
// The caller does not free the string.
const char *chapter_sony_getter_get_id(void) {
    return "68320c1c-966e-46ed-8141-8508a652ba9f";
}
const char *chapter_panasonic_getter_get_id(void) {
    return "e040b4e9-4f25-4685-9ca9-55551fa6ee2f";
}
const char *chapter_sharp_getter_get_id(void) {
    return "0dfe072f-6198-4bcc-8dce-db99cd8aa56b";
}
const char *chapter_toshiba_getter_get_id(void) {
    return "56410a5c-0b81-4cbd-9dfe-4e021cf3d198";
}
const char *chapter_tshr_getter_get_id(void) {
    return "aa4c54a7-c25c-4e82-a81f-4978316a79b7";
}

// NULL for a null or unknown id, and for toshiba or tshr without a control URL. The address is
// copied, so the caller's may go away; with none given, an HTTP getter returns true with empty
// output. A new kind needs a row in this table.
chapter_getter *chapter_getter_create_by_id(const char *id, const char *control_url,
                                            const pu_ip *source_address) {
    static const struct {
        const char *(*id)(void);
        kind k;
    } kinds[] = {
        {chapter_sony_getter_get_id, kind::sony},
        {chapter_panasonic_getter_get_id, kind::panasonic},
        {chapter_sharp_getter_get_id, kind::sharp},
        {chapter_toshiba_getter_get_id, kind::toshiba},
        {chapter_tshr_getter_get_id, kind::tshr},
    };
    if (id == nullptr) return nullptr;
    for (const auto &e : kinds) {
        if (strcmp(e.id(), id) != 0) continue;
        chapter_getter *g = create(e.k, control_url);
        if (g != nullptr && source_address != nullptr) g->source_address = *source_address;
        return g;
    }
    return nullptr;
}

// The order decides when an item offers several URLs: with both av:chapterInfo and a
// pxn:ChapterList attribute, sony wins. The SOAP kinds are not found this way, since nothing in
// the item is tested for them.
const char *chapter_getter_id_of_item(const pav_didl_object *item) {
    if (source_url(kind::sony, item) != nullptr) return chapter_sony_getter_get_id();
    if (source_url(kind::sharp, item) != nullptr) return chapter_sharp_getter_get_id();
    if (source_url(kind::panasonic, item) != nullptr) return chapter_panasonic_getter_get_id();
    return nullptr;
}
