// The remote device record, its arrays, the description parser and the broadcast capability
// queries (see dvcdsc_device.h).
#include "transfer/remote/dvcdsc_device.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "server/recorder/pxsrs_action.h"
#include "util/http/pu_uri.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_sys.h"
#include "util/pu_xml_expat.h"

namespace {

// Turns a UPnP device description into dvcdsc_device records and answers what such a server can
// do. The parser feeds expat in chunks, and its three handlers share one Parser holding depth,
// mode, open devices and gathered text. A record is appended when its device element opens, filled
// as child elements end, and kept or removed when the element closes. A description that names a
// URLBase is parsed twice, so that addresses seen before that element resolve against it too. The
// capability queries search the token lists the parser filled; some can be switched off by
// environment variables.
constexpr const char *kTag = "dvcdsc";
constexpr size_t kChunk = 1024;

// Null stands for both a null source and a failed copy, so dvcdsc_device_clone calls this only for
// strings that are set and can then take null as failure.
char *clone_or_null(const char *s) {
    char *out = nullptr;
    if (s && !pu_str_clone(s, &out)) return nullptr;
    return out;
}

void free_str(char **s) {
    pu_alloc_free(*s);
    *s = nullptr;
}

// One block holding the strings one after another; the views point into it.
char *pack(const char *const *texts, const char **views, int n) {
    // Each length includes its terminator: "ab" and "c" need 3 + 2 = 5 bytes, with views at
    // offsets 0 and 3. The views live exactly as long as the block, which the caller frees once.
    size_t total = 0;
    for (int i = 0; i < n; ++i) total += strlen(texts[i]) + 1;
    char *block = static_cast<char *>(pu_alloc(total));
    if (!block) return nullptr;
    char *p = block;
    for (int i = 0; i < n; ++i) {
        const size_t len = strlen(texts[i]) + 1;
        memcpy(p, texts[i], len);
        views[i] = p;
        p += len;
    }
    return block;
}

pu_bool service_set(dvcdsc_service *s, const char *type, const char *scpd, const char *control,
                    const char *event) {
    // No empty string gets in, so a service with a block has all four texts;
    // dvcdsc_service_is_empty relies on this by looking at the block alone.
    if (!*type || !*scpd || !*control || !*event) return false;
    const char *texts[4] = {type, scpd, control, event};
    const char *views[4];
    char *block = pack(texts, views, 4);
    if (!block) return false;
    // The old block goes only after the new one is complete, so a failed allocation leaves the
    // service as it was.
    pu_alloc_free(s->block);
    s->block = block;
    s->service_type = views[0];
    s->scpd_url = views[1];
    s->control_url = views[2];
    s->event_sub_url = views[3];
    return true;
}

void service_free(dvcdsc_service *s) {
    pu_alloc_free(s->block);
    // Clearing the views along with the block leaves no pointer into freed memory and makes the
    // service count as empty again.
    memset(s, 0, sizeof(*s));
}

// Replaces the icon in the same order as service_set, new block first. It does not test the texts
// or sizes; end_icon has done so before the call.
pu_bool icon_set(dvcdsc_icon *icon, const char *mimetype, uint32_t width, uint32_t height,
                 const char *url) {
    const char *texts[2] = {mimetype, url};
    const char *views[2];
    char *block = pack(texts, views, 2);
    if (!block) return false;
    pu_alloc_free(icon->block);
    icon->block = block;
    icon->mimetype = views[0];
    icon->url = views[1];
    icon->width = width;
    icon->height = height;
    return true;
}

void icon_free(dvcdsc_icon *icon) {
    pu_alloc_free(icon->block);
    memset(icon, 0, sizeof(*icon));
}

// Returns the whole first matching item, prefix included. The pointer belongs to the list and is
// good only while the list is unchanged.
const char *find_prefix(const pu_str_array *list, const char *prefix) {
    const uint32_t n = pu_array_count(&list->list);
    const size_t len = strlen(prefix);
    for (uint32_t i = 0; i < n; ++i) {
        const char *s = pu_str_array_get_pos(list, i);
        if (s && strncmp(s, prefix, len) == 0) return s;
    }
    return nullptr;
}

// The search returns an index, and the list's count stands for not found.
pu_bool list_has(const pu_str_array *list, const char *item) {
    return pu_str_array_find(list, item) < pu_array_count(&list->list);
}

// A set switch variable, read once by the caller's static.
bool env_set(const char *a, const char *b) {
    // Only the presence of a variable counts; its value is not looked at.
    return pu_env_get(a) != nullptr || (b && pu_env_get(b) != nullptr);
}

// Leading decimal digits as an unsigned 32-bit number; 0 when there are none or too many.
uint32_t leading_number(const char *s) {
    // The sum is kept in 64 bits so that the range test sees the true value before it could wrap:
    // "120px" gives 120, "4294967296" gives 0.
    uint64_t v = 0;
    const char *p = s;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > UINT32_MAX) return 0;
        ++p;
    }
    return static_cast<uint32_t>(v);
}

// Compares host names only, ignoring case; port, scheme and path may differ. An address that does
// not parse or has no host counts as different.
bool same_host(const char *url, const char *location) {
    pu_uri a, b;
    pu_uri_init(&a);
    pu_uri_init(&b);
    bool ok = pu_uri_parse(&a, url) && pu_uri_parse(&b, location);
    if (ok) {
        const char *ha = pu_uri_get_host(&a);
        const char *hb = pu_uri_get_host(&b);
        ok = ha && hb && strcasecmp(ha, hb) == 0;
    }
    // The host pointers come from the two parsed addresses, so these are released only after the
    // comparison.
    pu_uri_free(&a);
    pu_uri_free(&b);
    return ok;
}

// The UDN later serves as a database key, and didb takes keys ending in "-UP" or "-DE" for profile
// and destination lists. A UDN with such an ending would be mistaken for one of those, so it is
// refused, as are control characters.
bool udn_acceptable(const char *udn) {
    const size_t len = strlen(udn);
    if (len == 0 || len > DVCDSC_UDN_MAX) return false;
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative and so as
    // control characters.
    for (size_t i = 0; i < len; ++i)
        if (static_cast<unsigned char>(udn[i]) < 0x20 || udn[i] == 0x7f) return false;
    if (len >= 3 && (strcmp(udn + len - 3, "-UP") == 0 || strcmp(udn + len - 3, "-DE") == 0))
        return false;
    return true;
}

// Full hexadecimal 32-bit value.
bool parse_hex32(const char *s, uint32_t *out) {
    // Eight digits fill 32 bits exactly, so the shift below cannot push a digit out.
    if (!*s || strlen(s) > 8) return false;
    uint32_t v = 0;
    for (const char *p = s; *p; ++p) {
        const char c = *p;
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<uint32_t>(c - 'A' + 10);
        else
            return false;
        // Each digit moves the earlier ones up by four bits: "1F" gives 1, then 16 | 15 = 31.
        v = (v << 4) | d;
    }
    *out = v;
    return true;
}

// Tells which elements are expected: those of a device, or the entries of an iconList or
// serviceList.
enum Mode { kModeDevice = 0, kModeIcon = 1, kModeService = 2 };

// State of one pass over a description, reached by the handlers through expat's user pointer. The
// array belongs to the caller, and records are appended to it while the pass is running.
struct Parser {
    pu_array *array = nullptr;
    std::string location;
    // Starts as the address run was given and changes when a URLBase ends; relative addresses
    // resolve against its value at that moment.
    std::string base;
    // Stays empty unless the description has a non-empty URLBase, which is how the caller knows
    // that a second pass is needed.
    std::string url_base;
    std::string buf[4];  // mimetype/serviceType, width/SCPDURL, height/controlURL, url/eventSubURL
    // 1 inside the root element; -1 once the pass was aborted.
    int depth = 0;
    // Depth of the refused element whose content is being passed over, or 0 when nothing is
    // skipped.
    int skip_depth = 0;
    // Array indexes of the open device elements, innermost last. Indexes are kept rather than
    // pointers because appending a record may move the array's memory.
    std::vector<uint32_t> stack;
    int mode = kModeDevice;
    std::string chars;
    // White space was seen after some text; it becomes one space only if more text follows.
    bool pending_space = false;
    bool root_device_seen = false;
    uint32_t accepted = 0;
    XML_Parser xml = nullptr;

    // Expat may still deliver a few calls after a stop, so depth is set to -1 and each handler
    // returns at once when it sees that.
    void abort() {
        depth = -1;
        XML_StopParser(xml, XML_FALSE);
    }
    // The pointer is good only until the next record is appended or removed, so the handlers ask
    // for it anew.
    dvcdsc_device *top() {
        if (stack.empty()) return nullptr;
        return static_cast<dvcdsc_device *>(pu_array_get_pos(array, stack.back()));
    }
};

// Splits "uri|local"; an element without a namespace has an empty uri.
void split_name(const char *name, std::string *uri, const char **local) {
    // The last bar is taken because a local name cannot contain one, while the namespace part
    // might.
    const char *bar = strrchr(name, '|');
    if (!bar) {
        uri->clear();
        *local = name;
        return;
    }
    uri->assign(name, static_cast<size_t>(bar - name));
    *local = bar + 1;
}

bool is(const std::string &uri, const char *local, const char *want_uri, const char *want) {
    return uri == want_uri && strcmp(local, want) == 0;
}

// A profile already listed is a success even when the list is full; only a new one beyond the
// bound fails.
bool add_profile(dvcdsc_device *d, const char *profile) {
    if (list_has(&d->upload_profiles, profile)) return true;
    if (pu_array_count(&d->upload_profiles.list) >= DVCDSC_PROFILES_MAX) return false;
    return pu_str_array_cato(&d->upload_profiles, profile);
}

// Appends the comma-separated items; false when the list would pass its bound.
bool split_into(const std::string &text, pu_str_array *list, uint32_t max = DVCDSC_LIST_MAX) {
    size_t start = 0;
    // When no comma is left, the end of the text acts as one, and start then passes the size and
    // ends the loop. Empty items are dropped: "a,,b" gives "a" and "b".
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) {
            // Items added before the bound was reached stay in the list, so callers must treat
            // false as a failure of the whole text.
            if (pu_array_count(&list->list) >= max) return false;
            if (!pu_str_array_caton(list, text.data() + start,
                                    static_cast<uint32_t>(comma - start)))
                return false;
        }
        start = comma + 1;
    }
    return true;
}

// Items take effect in the order given, so a later flag word overrides what an earlier plain item
// has set.
bool apply_move_support(dvcdsc_device *d, const std::string &text) {
    pu_str_array items;
    pu_str_array_init(&items);
    bool ok = split_into(text, &items);
    const uint32_t n = ok ? pu_array_count(&items.list) : 0;
    for (uint32_t i = 0; ok && i < n; ++i) {
        const char *item = pu_str_array_get_pos(&items, i);
        uint32_t v = 0;
        if (strcmp(item, "MPEG_TTS_CP") == 0) {
            d->mpeg_tts_upload = true;
        } else if (strcmp(item, "LC_POWEROFF") == 0) {
            d->lc_poweroff = true;
        } else if (strncmp(item, "CAP_FLAG", 8) == 0) {
            // The flag word decides alone: bit 30 of the hexadecimal value switches this on, so
            // "CAP_FLAG=40000000" sets it and "CAP_FLAG=0" clears it. A missing "=" or a bad
            // number makes the whole text fail.
            d->lc_poweroff = false;
            const char *eq = strchr(item, '=');
            ok = eq && parse_hex32(eq + 1, &v);
            if (ok && (v & (1u << 30))) d->lc_poweroff = true;
        } else if (strncmp(item, "PN_FLAG", 7) == 0) {
            // Both upload flags are taken afresh from this word, bit 31 for the first and bit 30
            // for the second: C0000000 sets both, 40000000 only avc_upload.
            d->mpeg_tts_upload = false;
            d->avc_upload = false;
            const char *eq = strchr(item, '=');
            ok = eq && parse_hex32(eq + 1, &v);
            if (ok && (v & (1u << 31))) d->mpeg_tts_upload = true;
            if (ok && (v & (1u << 30))) d->avc_upload = true;
        }
    }
    pu_str_array_free(&items);
    // Profiles are added only after the last item, because a later flag word can still clear a
    // flag that an earlier item has set.
    if (ok && d->mpeg_tts_upload) ok = add_profile(d, "DTCP_MPEG_TS_JP_T");
    if (ok && d->avc_upload) ok = add_profile(d, "DTCP_AVC_TS_JP_AAC_T");
    return ok;
}

bool set_text(char **field, const std::string &text) {
    char *copy = nullptr;
    // The copy is made first, so a failure keeps the old text; a repeated element replaces the
    // earlier value.
    if (!pu_str_clone(text.c_str(), &copy)) return false;
    pu_alloc_free(*field);
    *field = copy;
    return true;
}

bool ensure_empty(char **field) {
    return *field || pu_str_clone("", field);
}

// Must run after the device's children have ended, since it combines capability lists and flags
// that may arrive in any order. The SPTV parts also follow the environment switches.
void derive_flags(dvcdsc_device *d) {
    d->uploadable = list_has(&d->dlnacap, "audio-upload") ||
                    list_has(&d->dlnacap, "image-upload") || list_has(&d->dlnacap, "av-upload") ||
                    dvcdsc_device_is_sptv_rec_supported(d) || d->mpeg_tts_upload || d->avc_upload;
    d->dn_source = list_has(&d->dlnacap, "dtcp-copy") || list_has(&d->dlnacap, "dtcp-move") ||
                   dvcdsc_device_is_sptv_dlmv_supported(d);
}

void end_device(Parser *p) {
    const uint32_t index = p->stack.back();
    p->stack.pop_back();
    dvcdsc_device *d = static_cast<dvcdsc_device *>(pu_array_get_pos(p->array, index));
    // A device needs a non-empty friendly name and an acceptable UDN.
    bool ok = d->friendly_name && *d->friendly_name && d->udn && udn_acceptable(d->udn);
    if (ok)
        ok = ensure_empty(&d->hdlnkdoc) && ensure_empty(&d->dlnadoc) &&
             ensure_empty(&d->model_description) && ensure_empty(&d->manufacturer);
    const bool media_server =
        d->device_type && dvcdsc_type_matches(d->device_type, DVCDSC_TYPE_MEDIA_SERVER);
    if (!ok || !media_server || dvcdsc_service_is_empty(&d->cds) ||
        dvcdsc_service_is_empty(&d->cms)) {
        // An unusable device is logged and dropped, but the pass goes on, so other devices in the
        // same description can still be kept.
        pu_log_wv(kTag, "dvcdsc_device_parser: invalid device description (%s, udn \"%s\")",
                  p->location.c_str(), d->udn ? d->udn : "");
        // Removal shifts only later records. The stack now holds just the enclosing devices, which
        // were appended earlier, so their indexes stay right.
        dvcdsc_device_array_remove(p->array, index);
        return;
    }
    ++p->accepted;
    derive_flags(d);
}

void end_icon(Parser *p) {
    dvcdsc_device *d = p->top();
    const std::string &mime = p->buf[0];
    const uint32_t width = leading_number(p->buf[1].c_str());
    const uint32_t height = leading_number(p->buf[2].c_str());
    pu_uchar_array url;
    pu_uchar_array_init(&url);
    // Sizes of 0 are refused, which also covers texts without leading digits and numbers too
    // large. The address is resolved last, so url is filled only when the rest is good.
    const bool valid = mime.compare(0, 6, "image/") == 0 && !p->buf[1].empty() &&
                       !p->buf[2].empty() && !p->buf[3].empty() && width && height &&
                       pu_uri_resolve(p->base.c_str(), p->buf[3].c_str(), &url);
    if (!valid) {
        pu_log_wv(kTag, "dvcdsc_device_parser: invalid icon description (%s, url \"%s\")",
                  p->location.c_str(), p->buf[3].c_str());
    } else if (d) {
        const bool png = mime == "image/png";
        const bool jpeg = mime == "image/jpeg";
        if (png || jpeg) {
            const bool cur_png = d->icon.block && strcmp(d->icon.mimetype, "image/png") == 0;
            // The first PNG or JPEG is taken; later a wider one replaces it, except that a JPEG
            // does not displace a PNG. PNG 48 then JPEG 120 keeps the PNG, JPEG 48 then PNG 120
            // takes the PNG, and JPEG 120 then PNG 48 keeps the JPEG.
            if (!d->icon.block || (width > d->icon.width && !(cur_png && jpeg))) {
                if (!icon_set(&d->icon, mime.c_str(), width, height,
                              reinterpret_cast<const char *>(url.data)))
                    p->abort();
            }
        }
    }
    pu_array_free(&url);
}

void end_service(Parser *p) {
    dvcdsc_device *d = p->top();
    const char *type = p->buf[0].c_str();
    dvcdsc_service *slot = nullptr;
    if (!d) return;
    // The type picks the place in the record, and a newer version of the same service is accepted
    // too. Other types return before the address buffers exist, so there is nothing to release.
    if (dvcdsc_type_matches(type, DVCDSC_TYPE_CDS))
        slot = &d->cds;
    else if (dvcdsc_type_matches(type, DVCDSC_TYPE_CMS))
        slot = &d->cms;
    else if (dvcdsc_type_matches(type, pxsrs_urn_xsrs()))
        slot = &d->xsrs;
    else
        return;  // a service the transfer tool does not use
    // The device type must already be known at this point. Without a media server type the
    // addresses are still checked, but nothing is stored.
    if (!d->device_type || !dvcdsc_type_matches(d->device_type, DVCDSC_TYPE_MEDIA_SERVER))
        slot = nullptr;
    pu_uchar_array url[3];
    bool ok = true;
    for (int i = 0; i < 3; ++i) {
        // Each buffer is initialised even after an earlier address failed, because the loop at the
        // end frees all three.
        pu_uchar_array_init(&url[i]);
        // Each address must lie on the host the description came from. The comparison uses
        // location rather than base, so a URLBase cannot move the services to another host.
        ok = ok && pu_uri_resolve(p->base.c_str(), p->buf[i + 1].c_str(), &url[i]) &&
             same_host(reinterpret_cast<const char *>(url[i].data), p->location.c_str());
    }
    if (!ok) {
        pu_log_wv(kTag, "dvcdsc_device_parser: invalid service description (%s, %s)",
                  p->location.c_str(), type);
    } else if (slot && dvcdsc_service_is_empty(slot)) {
        // Only the first service of a type is stored, since later ones find the place taken. A
        // failure here, from an empty type or lack of memory, ends the whole pass.
        if (!service_set(slot, type, reinterpret_cast<const char *>(url[0].data),
                         reinterpret_cast<const char *>(url[1].data),
                         reinterpret_cast<const char *>(url[2].data)))
            p->abort();
    }
    for (auto &u : url) pu_array_free(&u);
}

void XMLCALL on_start(void *user, const XML_Char *name, const XML_Char **) {
    Parser *p = static_cast<Parser *>(user);
    if (p->depth < 0) return;
    // Skipped elements are counted too, so that on_end can recognise the end of the element where
    // skipping began.
    ++p->depth;
    if (p->skip_depth) return;
    std::string uri;
    const char *local;
    split_name(name, &uri, &local);
    const int depth = p->depth;
    // Levels alternate: root is 1, device 2, its properties and lists 3, the entries of a list 4,
    // their fields 5. Devices, icons and services therefore sit at even depths and their
    // properties at odd ones; this check refuses misplaced elements.
    const bool odd = depth % 2 == 1;
    const bool even = !odd;
    bool accept = false;
    if (depth == 1) {
        if (!is(uri, local, DVCDSC_URN_DEVICE, "root")) {
            pu_log_wv(kTag, "dvcdsc_device_parser: unexpected root element \"%s\" (%s)", name,
                      p->location.c_str());
            p->abort();
            return;
        }
        accept = true;
    } else if (p->mode == kModeIcon) {
        // In the usual nesting iconList is at depth 3, an icon at 4 and its mimetype at 5; an icon
        // at an odd depth or a field at an even one is skipped.
        if (uri == DVCDSC_URN_DEVICE)
            accept = strcmp(local, "icon") == 0
                         ? even
                         : (odd && (strcmp(local, "mimetype") == 0 || strcmp(local, "width") == 0 ||
                                    strcmp(local, "height") == 0 || strcmp(local, "url") == 0));
    } else if (p->mode == kModeService) {
        if (uri == DVCDSC_URN_DEVICE)
            accept =
                strcmp(local, "service") == 0
                    ? even
                    : (odd &&
                       (strcmp(local, "serviceType") == 0 || strcmp(local, "SCPDURL") == 0 ||
                        strcmp(local, "controlURL") == 0 || strcmp(local, "eventSubURL") == 0));
    } else if (is(uri, local, DVCDSC_URN_DEVICE, "URLBase")) {
        // URLBase is a child of the root only; deeper ones are skipped.
        accept = depth == 2;
    } else if (is(uri, local, DVCDSC_URN_DEVICE, "device")) {
        // Embedded devices at depth 4, 6 and so on are accepted, but only the first device
        // directly below the root is.
        accept = even && !(depth == 2 && p->root_device_seen);
        if (accept && p->accepted + p->stack.size() >= DVCDSC_DEVICE_MAX) {
            // Open and accepted records together stay within the bound, so nesting cannot
            // make the pass hold more records than it may keep.
            pu_log_wv(kTag, "dvcdsc_device_parser: more than %u devices; the rest is ignored (%s)",
                      DVCDSC_DEVICE_MAX, p->location.c_str());
            accept = false;
        }
        if (accept) {
            if (depth == 2) p->root_device_seen = true;
            dvcdsc_device d;
            dvcdsc_device_init(&d);
            if (!pu_array_catn(p->array, &d, 1)) {
                p->abort();
                return;
            }
            // The new record is last in the array, and its index makes it the one that child
            // elements fill until its end tag.
            p->stack.push_back(pu_array_count(p->array) - 1);
        }
    } else if (odd && !p->stack.empty()) {
        if (uri == DVCDSC_URN_DEVICE) {
            static const char *const names[] = {"deviceType",       "friendlyName", "modelNumber",
                                                "modelDescription", "manufacturer", "UDN",
                                                "iconList",         "serviceList",  "deviceList"};
            for (const char *n : names)
                if (strcmp(local, n) == 0) accept = true;
            // The mode changes as the list opens, so that its entries are judged by the narrower
            // rules above; on_end changes it back when the list closes.
            if (strcmp(local, "iconList") == 0) p->mode = kModeIcon;
            if (strcmp(local, "serviceList") == 0) p->mode = kModeService;
        } else {
            // These extensions count only in their own namespace; the same local name elsewhere is
            // skipped.
            accept = is(uri, local, DVCDSC_URN_DLNA, "X_DLNADOC") ||
                     is(uri, local, DVCDSC_URN_DLNA, "X_DLNACAP") ||
                     is(uri, local, DVCDSC_URN_SPTV, "X_SPTVCAP") ||
                     is(uri, local, DVCDSC_URN_HDLNK, "X_HDLNKDOC") ||
                     is(uri, local, DVCDSC_URN_MOVE, "X_move_support") ||
                     is(uri, local, DVCDSC_URN_JLABS, "X_JLABSCAP") ||
                     is(uri, local, DVCDSC_URN_SONY, "videoAutoSyncContainer") ||
                     is(uri, local, DVCDSC_URN_CAP, "CAP");
        }
    }
    if (!accept) {
        // From here to the matching end tag the handlers only count depth, so unknown content
        // cannot add text or change the record.
        p->skip_depth = depth;
        return;
    }
    // Text gathered so far belongs to the parent and is dropped, so each element ends with only
    // its own text.
    p->chars.clear();
    p->pending_space = false;
}

// Expat may deliver one text in several pieces, so the white space state lives in the Parser.
// Leading and trailing white space vanish and inner runs become one space: "  a \n b " gives "a
// b".
void XMLCALL on_chars(void *user, const XML_Char *s, int len) {
    Parser *p = static_cast<Parser *>(user);
    if (p->depth < 0 || p->skip_depth) return;
    for (int i = 0; i < len; ++i) {
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!p->chars.empty()) p->pending_space = true;
            continue;
        }
        if (p->pending_space) {
            p->chars.push_back(' ');
            p->pending_space = false;
        }
        p->chars.push_back(c);
        // Testing after each character keeps the gathered text from growing much past the bound,
        // however long the element is.
        if (p->chars.size() > DVCDSC_TEXT_MAX) {
            pu_log_wv(kTag, "dvcdsc_device_parser: a text is longer than %u bytes (%s)",
                      DVCDSC_TEXT_MAX, p->location.c_str());
            p->abort();
            return;
        }
    }
}

// Handles the end of an element outside icon and service lists. False makes on_end abort the whole
// description, not just the current device.
bool end_mode_device(Parser *p, const std::string &uri, const char *local) {
    if (is(uri, local, DVCDSC_URN_DEVICE, "URLBase")) {
        if (!p->chars.empty()) {
            p->url_base = p->chars;
            // This affects only addresses that are resolved later in this pass; earlier ones used
            // the old base, which is why the caller repeats the parse.
            p->base = p->chars;
        }
        return true;
    }
    if (is(uri, local, DVCDSC_URN_DEVICE, "device")) {
        if (!p->stack.empty()) end_device(p);
        return true;
    }
    dvcdsc_device *d = p->top();
    // Without an open device there is nothing to fill, as at the end of the root element.
    if (!d) return true;
    if (uri == DVCDSC_URN_DEVICE) {
        char **field = nullptr;
        if (strcmp(local, "deviceType") == 0) field = &d->device_type;
        if (strcmp(local, "friendlyName") == 0) field = &d->friendly_name;
        if (strcmp(local, "modelNumber") == 0) field = &d->model_number;
        if (strcmp(local, "modelDescription") == 0) field = &d->model_description;
        if (strcmp(local, "manufacturer") == 0) field = &d->manufacturer;
        if (strcmp(local, "UDN") == 0) field = &d->udn;
        // A device element without a text field, such as deviceList, leaves field null and
        // succeeds.
        return !field || set_text(field, p->chars);
    }
    if (is(uri, local, DVCDSC_URN_DLNA, "X_DLNADOC")) return set_text(&d->dlnadoc, p->chars);
    if (is(uri, local, DVCDSC_URN_HDLNK, "X_HDLNKDOC")) return set_text(&d->hdlnkdoc, p->chars);
    if (is(uri, local, DVCDSC_URN_DLNA, "X_DLNACAP")) return split_into(p->chars, &d->dlnacap);
    if (is(uri, local, DVCDSC_URN_CAP, "CAP")) return split_into(p->chars, &d->cap);
    if (is(uri, local, DVCDSC_URN_SPTV, "X_SPTVCAP")) {
        if (!split_into(p->chars, &d->sptvcap)) return false;
        // Radio tokens stand for upload profiles that the device does not list itself, so each
        // adds its profile to the record.
        if (list_has(&d->sptvcap, "RADIO-A") &&
            !add_profile(d, "DTCP_MPEG_TS_SD_JP_MPEG1_L2_T_RADIO"))
            return false;
        if (list_has(&d->sptvcap, "RADIO-B") && !add_profile(d, "DTCP_AVC_TS_JP_AAC_T_RADIO"))
            return false;
        return true;
    }
    if (is(uri, local, DVCDSC_URN_JLABS, "X_JLABSCAP")) {
        if (!split_into(p->chars, &d->jlabscap)) return false;
        // The prefix alone decides: whatever follows it, both CATV profiles are added.
        if (find_prefix(&d->jlabscap, "upload_dub_sink-"))
            return add_profile(d, "DTCP_MPEG_TS_JP_T_CATV") &&
                   add_profile(d, "DTCP_MPEG_TS_SD_JP_MPEG1_L2_T_CATV");
        return true;
    }
    if (is(uri, local, DVCDSC_URN_MOVE, "X_move_support")) {
        if (apply_move_support(d, p->chars)) return true;
        pu_log_wv(kTag, "dvcdsc_device_parser: X_move_support \"%s\" does not parse (%s)",
                  p->chars.c_str(), p->location.c_str());
        return false;
    }
    // The presence of the element is enough; its text is not read.
    if (is(uri, local, DVCDSC_URN_SONY, "videoAutoSyncContainer")) d->video_auto_sync = true;
    return true;
}

void XMLCALL on_end(void *user, const XML_Char *name) {
    Parser *p = static_cast<Parser *>(user);
    if (p->depth < 0) return;
    if (p->skip_depth) {
        // The refused element itself has ended, so its next sibling is examined normally again.
        if (p->depth == p->skip_depth) p->skip_depth = 0;
        --p->depth;
        return;
    }
    std::string uri;
    const char *local;
    split_name(name, &uri, &local);
    bool ok = true;
    if (p->mode == kModeIcon || p->mode == kModeService) {
        const bool icon = p->mode == kModeIcon;
        if (uri == DVCDSC_URN_DEVICE && strcmp(local, icon ? "iconList" : "serviceList") == 0) {
            p->mode = kModeDevice;
        } else if (uri == DVCDSC_URN_DEVICE && strcmp(local, icon ? "icon" : "service") == 0) {
            if (icon)
                end_icon(p);
            else
                end_service(p);
            // The buffers are shared by successive entries; without clearing, an icon lacking a
            // width would inherit that of the one before it.
            for (auto &b : p->buf) b.clear();
        } else {
            static const char *const icon_names[] = {"mimetype", "width", "height", "url"};
            static const char *const service_names[] = {"serviceType", "SCPDURL", "controlURL",
                                                        "eventSubURL"};
            // Fields are only collected here and judged when their icon or service ends, so their
            // order does not matter.
            for (int i = 0; i < 4; ++i)
                if (strcmp(local, icon ? icon_names[i] : service_names[i]) == 0)
                    p->buf[i] = p->chars;
        }
    } else {
        ok = end_mode_device(p, uri, local);
    }
    // Storing an icon or service may have aborted the pass; the -1 must then stay as it is.
    if (p->depth < 0) return;
    if (!ok) {
        p->abort();
        return;
    }
    --p->depth;
    // Text of the closed element must not run into what follows in its parent.
    p->chars.clear();
    p->pending_space = false;
}

bool run(pu_array *array, const char *bytes, size_t length, const char *base, const char *location,
         std::string *url_base) {
    Parser p;
    p.array = array;
    p.location = location;
    p.base = base;
    // The bar makes expat report names as "uri|local", the form split_name takes apart.
    p.xml = pu_xml_expat_create(nullptr, '|');
    if (!p.xml) return false;
    XML_SetUserData(p.xml, &p);
    XML_SetElementHandler(p.xml, on_start, on_end);
    XML_SetCharacterDataHandler(p.xml, on_chars);
    bool ok = true;
    size_t offset = 0;
    do {
        // The input goes in pieces of at most 1024 bytes: 2500 bytes become 1024, 1024 and 452.
        // The loop runs at least once, so even empty input gets a final call and expat can judge
        // it.
        const size_t n = length - offset < kChunk ? length - offset : kChunk;
        const bool last = offset + n == length;
        if (pu_xml_expat_parse(p.xml, bytes + offset, static_cast<int>(n), last) != XML_STATUS_OK ||
            p.depth < 0) {
            ok = false;
            break;
        }
        offset += n;
    } while (offset < length);
    // Only errors found by expat are logged here; a depth of -1 means that a handler stopped the
    // pass.
    if (!ok && p.depth >= 0)
        pu_log_wv(kTag, "dvcdsc_device_parser: the description does not parse: %s at line %lu (%s)",
                  XML_ErrorString(XML_GetErrorCode(p.xml)),
                  static_cast<unsigned long>(XML_GetCurrentLineNumber(p.xml)), location);
    XML_ParserFree(p.xml);
    if (ok && url_base) *url_base = p.url_base;
    return ok;
}

}  // namespace

void dvcdsc_device_init(dvcdsc_device *device) {
    // Null pointers and blocks mean not set. The clearing comes first because it would wipe the
    // arrays and addresses initialised below.
    memset(device, 0, sizeof(*device));
    pu_str_array_init(&device->dlnacap);
    pu_str_array_init(&device->sptvcap);
    pu_str_array_init(&device->jlabscap);
    pu_str_array_init(&device->cap);
    pu_str_array_init(&device->upload_profiles);
    pu_ip_init(&device->local_address);
    pu_ip_init(&device->address);
}

// Releases what the record owns but not the record's own memory, which belongs to the array or the
// caller.
void dvcdsc_device_free(dvcdsc_device *device) {
    free_str(&device->device_type);
    free_str(&device->friendly_name);
    free_str(&device->model_number);
    free_str(&device->udn);
    free_str(&device->dlnadoc);
    free_str(&device->model_description);
    free_str(&device->manufacturer);
    free_str(&device->hdlnkdoc);
    pu_str_array_free(&device->dlnacap);
    pu_str_array_free(&device->sptvcap);
    pu_str_array_free(&device->jlabscap);
    pu_str_array_free(&device->cap);
    pu_str_array_free(&device->upload_profiles);
    icon_free(&device->icon);
    service_free(&device->cds);
    service_free(&device->cms);
    service_free(&device->xsrs);
}

pu_bool dvcdsc_device_clone(const dvcdsc_device *device, dvcdsc_device *out) {
    // Whatever out held is overwritten without being freed, so it must not own anything on entry.
    dvcdsc_device_init(out);
    bool ok = true;
    // src and dst are matched by position, so a new text field must be added at the same place in
    // both, and the loop bound of 8 raised.
    const char *const *src[] = {
        (const char *const *)&device->device_type,  (const char *const *)&device->friendly_name,
        (const char *const *)&device->model_number, (const char *const *)&device->udn,
        (const char *const *)&device->dlnadoc,      (const char *const *)&device->model_description,
        (const char *const *)&device->manufacturer, (const char *const *)&device->hdlnkdoc};
    char **dst[] = {&out->device_type, &out->friendly_name,     &out->model_number, &out->udn,
                    &out->dlnadoc,     &out->model_description, &out->manufacturer, &out->hdlnkdoc};
    for (int i = 0; i < 8 && ok; ++i) {
        if (*src[i]) {
            *dst[i] = clone_or_null(*src[i]);
            ok = *dst[i] != nullptr;
        }
    }
    ok = ok && pu_str_array_copy(&out->dlnacap, &device->dlnacap) &&
         pu_str_array_copy(&out->sptvcap, &device->sptvcap) &&
         pu_str_array_copy(&out->jlabscap, &device->jlabscap) &&
         pu_str_array_copy(&out->cap, &device->cap) &&
         pu_str_array_copy(&out->upload_profiles, &device->upload_profiles);
    // Icons and services without a block are left empty in the copy, because there are no texts to
    // pack.
    if (ok && device->icon.block)
        ok = icon_set(&out->icon, device->icon.mimetype, device->icon.width, device->icon.height,
                      device->icon.url);
    const dvcdsc_service *ss[] = {&device->cds, &device->cms, &device->xsrs};
    dvcdsc_service *ds[] = {&out->cds, &out->cms, &out->xsrs};
    for (int i = 0; i < 3 && ok; ++i)
        if (ss[i]->block)
            ok = service_set(ds[i], ss[i]->service_type, ss[i]->scpd_url, ss[i]->control_url,
                             ss[i]->event_sub_url);
    out->lc_poweroff = device->lc_poweroff;
    out->mpeg_tts_upload = device->mpeg_tts_upload;
    out->avc_upload = device->avc_upload;
    out->uploadable = device->uploadable;
    out->dn_source = device->dn_source;
    out->video_auto_sync = device->video_auto_sync;
    pu_ip_copy(&out->local_address, &device->local_address);
    pu_ip_copy(&out->address, &device->address);
    memcpy(out->mac, device->mac, sizeof(out->mac));
    // A partial copy is released here, so after false the caller has nothing to free.
    if (!ok) dvcdsc_device_free(out);
    return ok;
}

pu_bool dvcdsc_service_is_empty(const dvcdsc_service *service) {
    return service->block == nullptr;
}

void dvcdsc_device_set_local_address(dvcdsc_device *device, const pu_ip *address) {
    pu_ip_copy(&device->local_address, address);
}

void dvcdsc_device_set_address(dvcdsc_device *device, const pu_ip *address) {
    pu_ip_copy(&device->address, address);
}

void dvcdsc_device_set_mac(dvcdsc_device *device, const uint8_t *mac) {
    memcpy(device->mac, mac, sizeof(device->mac));
}

pu_bool dvcdsc_device_merge_upload_profiles(dvcdsc_device *device, const char *list) {
    pu_str_array items;
    pu_str_array_init(&items);
    // A null list counts as empty. A text with more than DVCDSC_PROFILES_MAX items is refused
    // before any is added, but if the device's own list fills up later, the profiles merged so far
    // stay.
    bool ok = split_into(list ? list : "", &items, DVCDSC_PROFILES_MAX);
    const uint32_t n = ok ? pu_array_count(&items.list) : 0;
    for (uint32_t i = 0; ok && i < n; ++i)
        ok = add_profile(device, pu_str_array_get_pos(&items, i));
    pu_str_array_free(&items);
    return ok;
}

void dvcdsc_device_array_init(pu_array *array) {
    pu_array_init(array, sizeof(dvcdsc_device));
}

pu_bool dvcdsc_type_matches(const char *type, const char *wanted) {
    if (!type || !wanted) return false;
    // The part before the last colon must be identical and the version at least the wanted one: a
    // type ending in "MediaServer:2" matches a wanted "MediaServer:1", but not the reverse.
    const char *tc = strrchr(type, ':');
    const char *wc = strrchr(wanted, ':');
    if (!tc || !wc || tc - type != wc - wanted || strncmp(type, wanted, tc - type) != 0)
        return false;
    // The version must be one or more digits and nothing else, so the conversion below reads it to
    // its end.
    if (tc[1] < '0' || tc[1] > '9') return false;
    for (const char *p = tc + 1; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return strtoul(tc + 1, nullptr, 10) >= strtoul(wc + 1, nullptr, 10);
}

// Returns the first match, or the array's count when there is none, so callers compare the result
// with the count before using it.
uint32_t dvcdsc_device_array_find(const pu_array *array, const char *udn, const char *device_type) {
    const uint32_t n = pu_array_count(array);
    for (uint32_t i = 0; i < n; ++i) {
        const dvcdsc_device *d = static_cast<const dvcdsc_device *>(pu_array_get_pos(array, i));
        if (d->udn && udn && strcmp(d->udn, udn) == 0 &&
            dvcdsc_type_matches(d->device_type, device_type))
            return i;
    }
    return n;
}

pu_bool dvcdsc_device_array_remove(pu_array *array, uint32_t index) {
    if (index >= pu_array_count(array)) return false;
    // The array does not know what a record owns, so that is released before the slot disappears.
    dvcdsc_device_free(static_cast<dvcdsc_device *>(pu_array_get_pos(array, index)));
    return pu_array_remove(array, index);
}

pu_bool dvcdsc_device_array_truncate_length(pu_array *array, uint32_t count) {
    const uint32_t n = pu_array_count(array);
    // This only shortens: a larger count is refused, and an equal one frees nothing.
    if (count > n) return false;
    for (uint32_t i = count; i < n; ++i)
        dvcdsc_device_free(static_cast<dvcdsc_device *>(pu_array_get_pos(array, i)));
    return pu_array_truncate_length(array, count);
}

pu_bool dvcdsc_device_array_truncate(pu_array *array) {
    return dvcdsc_device_array_truncate_length(array, 0);
}

void dvcdsc_device_array_free_object(pu_array *array) {
    dvcdsc_device_array_truncate(array);
    pu_array_free(array);
}

pu_bool dvcdsc_device_parser_parse(pu_array *array, const void *bytes, size_t length,
                                   const char *location) {
    if (!array || !bytes || !location) return false;
    // Records that were in the array before the call are kept; on failure only those added from
    // here on are removed.
    const uint32_t start = pu_array_count(array);
    const char *text = static_cast<const char *>(bytes);
    std::string url_base;
    bool ok = run(array, text, length, location, location, &url_base);
    if (ok && !url_base.empty()) {
        // The first pass may have resolved addresses against the wrong base, so its records are
        // thrown away and built again. Location is still passed for the host check, and the null
        // means that no further base is asked for.
        dvcdsc_device_array_truncate_length(array, start);
        ok = run(array, text, length, url_base.c_str(), location, nullptr);
    }
    if (!ok) dvcdsc_device_array_truncate_length(array, start);
    return ok;
}

const char *dvcdsc_device_find_sptv_cap(const dvcdsc_device *device, const char *prefix) {
    return find_prefix(&device->sptvcap, prefix);
}

const char *dvcdsc_device_find_jlabs_cap(const dvcdsc_device *device, const char *prefix) {
    return find_prefix(&device->jlabscap, prefix);
}

pu_bool dvcdsc_device_is_sptv_rec_supported(const dvcdsc_device *device) {
    // The variables are read on the first call only, so changing them later in the process has no
    // effect. The second name switches off several SPTV queries together.
    static const bool off = env_set("DMSP_DISABLE_SPTV_REC", "DMSP_DISABLE_SPTV");
    return !off && dvcdsc_device_find_sptv_cap(device, "REC-") != nullptr;
}

pu_bool dvcdsc_device_is_sptv_move_supported(const dvcdsc_device *device) {
    static const bool off = env_set("DMSP_DISABLE_SPTV_MOVE", "DMSP_DISABLE_SPTV");
    return !off && dvcdsc_device_find_sptv_cap(device, "MOVE-") != nullptr;
}

pu_bool dvcdsc_device_is_sptv_dlmv_supported(const dvcdsc_device *device) {
    static const bool off = env_set("DMSP_DISABLE_SPTV_DLMV", "DMSP_DISABLE_SPTV");
    return !off && dvcdsc_device_find_sptv_cap(device, "DLMV-") != nullptr;
}

pu_bool dvcdsc_device_is_sptv_move_res_supported(const dvcdsc_device *device) {
    static const bool off = env_set("DMSP_DISABLE_SPTV_MOVE_RES", "DMSP_DISABLE_SPTV");
    return !off && dvcdsc_device_find_sptv_cap(device, "MOVE_RES-") != nullptr;
}

pu_bool dvcdsc_device_get_sptv_next_move_copy(const dvcdsc_device *device, uint32_t *count) {
    static const char prefix[] = "NEXT_MOVE_COPY-";
    // sizeof counts the terminator, so the 1 is taken off to reach the digits: "NEXT_MOVE_COPY-12"
    // gives 12. A token without digits still returns true, with a count of 0.
    const char *token = dvcdsc_device_find_sptv_cap(device, prefix);
    *count = token ? leading_number(token + sizeof(prefix) - 1) : 0;
    return token != nullptr;
}

pu_bool dvcdsc_device_is_catv_move_supported(const dvcdsc_device *device) {
    static const bool off = env_set("DMSP_DISABLE_CATV_MOVE", "DMSP_DISABLE_CATV");
    return !off && dvcdsc_device_find_jlabs_cap(device, "upload_dub_sink-") != nullptr;
}

pu_bool dvcdsc_device_is_catv_move_res_supported(const dvcdsc_device *device) {
    static const bool off = env_set("DMSP_DISABLE_CATV_MOVE_RES", "DMSP_DISABLE_CATV");
    // Built on the plain move query, so switching off CATV moves switches this off as well.
    return !off && dvcdsc_device_is_catv_move_supported(device);
}

pu_bool dvcdsc_device_get_catv_margin_move(const dvcdsc_device *device, uint32_t *count) {
    static const char prefix[] = "margin_move-";
    *count = 0;
    const char *token = dvcdsc_device_find_jlabs_cap(device, prefix);
    if (!token) return false;
    // The number follows the next dash after the prefix: "margin_move-x-3" gives 3. Without that
    // second dash the token counts as absent and the count stays 0.
    const char *dash = strchr(token + sizeof(prefix) - 1, '-');
    if (!dash) return false;
    *count = leading_number(dash + 1);
    return true;
}

pu_bool dvcdsc_dnbrowse_sptv_disabled(void) {
    static const bool off = env_set("DMSP_TT_DNBROWSE_DISABLE_SPTV", "DMSP_DISABLE_SPTV");
    return off;
}

pu_bool dvcdsc_dnbrowse_catv_disabled(void) {
    static const bool off = env_set("DMSP_TT_DNBROWSE_DISABLE_CATV", "DMSP_DISABLE_CATV");
    return off;
}

pu_bool dvcdsc_device_is_bdz_model_year_ok(const dvcdsc_device *device) {
    const char *m = device->model_description;
    // More than seven characters are required so that both year digits at positions 6 and 7 can be
    // read.
    if (!m || strlen(m) <= 7 || strncmp(m, "BDZ-20", 6) != 0) return false;
    if (m[6] < '1' || m[6] > '9') return false;
    // Accepts years from 2013 on: "BDZ-2013" and "BDZ-2020" pass, "BDZ-2012" fails here and
    // "BDZ-2009" at the line above.
    return m[6] != '1' || (m[7] >= '3' && m[7] <= '9');
}

pu_bool dvcdsc_device_is_bdz_dn_supported(const dvcdsc_device *device, int all_video_takes) {
    if (!dvcdsc_device_is_bdz_model_year_ok(device)) return false;
    // all_video_takes counts only when it is exactly 1; other values leave the decision to the
    // device's own flag.
    return device->video_auto_sync || all_video_takes == 1;
}

pu_bool dvcdsc_device_is_bdz_sptv_move_supported(const dvcdsc_device *device) {
    const char *m = device->model_description;
    // All conditions must hold together: the model prefix, "REC-" anywhere in the HDLNK text, and
    // three SPTV tokens. The model year is not narrowed further, and the environment switches are
    // not consulted.
    return m && strlen(m) > 5 && strncmp(m, "BDZ-20", 6) == 0 && device->hdlnkdoc &&
           strstr(device->hdlnkdoc, "REC-") && find_prefix(&device->sptvcap, "MOVE-1.00") &&
           find_prefix(&device->sptvcap, "MOVE_RES-1.00") &&
           find_prefix(&device->sptvcap, "NEXT_MOVE_COPY-");
}

pu_bool dvcdsc_device_is_dmr(const dvcdsc_device *device) {
    // Either name is enough, and both are tested for null because a record may lack them.
    return (device->friendly_name && strncmp(device->friendly_name, "DMR-", 4) == 0) ||
           (device->model_number && strncmp(device->model_number, "DMR-", 4) == 0);
}
