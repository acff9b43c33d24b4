// Device descriptions: model, parser, placeholders and element reading (see pupnp_dvcdsc.h).
//
// The parser keeps a stack of element kinds; an element that has no meaning at its place is
// skipped with everything inside it. Devices are appended to the description when their start
// tag is read, so nested devices follow their parent in document order; the devices being read
// are tracked by index because appending may move the array. Service entries are gathered
// with their raw URL texts and built only at the end of the document, once the URL base path
// is known (a URLBase element may in principle follow the device).
#include "upnp/pupnp_dvcdsc.h"

#include <string.h>

#include <string_view>

#include "upnp/pupnp_urn.h"
#include "upnp/pupnp_xml_private.h"
#include "util/http/pu_uri.h"
#include "util/net/pu_ip.h"
#include "util/pu_alloc.h"
#include "util/pu_str.h"
#include "util/pu_xml_expat.h"

namespace {

// The keys include their brackets, and a placeholder is matched by its whole text. No key here is
// a prefix of another, so their order in the list does not matter.
constexpr const char *kHostNameKey = "[[HOST_NAME]]";
// Stands for the address exactly as given, without brackets even for IPv6.
constexpr const char *kIpKey = "[[IP]]";
// Stands for the address as a URL host: an IPv6 address is put in square brackets, an IPv4 address
// is the same as under kIpKey.
constexpr const char *kIp2Key = "[[IP2]]";
// A UDN without this prefix is counted by the parser but not stored, so its device is treated as
// having no UDN.
constexpr const char *kUuidPrefix = "uuid:";

// Sets a string once: a field that already holds a value is refused, not replaced, so the old
// string cannot leak. A copy that comes back null also counts as failure. The struct that has the
// field owns the copy.
bool set_owned(char **field, const char *value) {
    if (*field != nullptr) return false;
    return pu_str_clone(value, field) && *field != nullptr;
}

bool starts_with(const char *text, const char *prefix) {
    return text != nullptr && strncmp(text, prefix, strlen(prefix)) == 0;
}

pupnp_dvcdsc_service *service_at(const pu_array *services, uint32_t i) {
    return static_cast<pupnp_dvcdsc_service *>(pu_array_get_pos(services, i));
}

pupnp_dvcdsc_device *device_at(const pu_array *devices, uint32_t i) {
    return static_cast<pupnp_dvcdsc_device *>(pu_array_get_pos(devices, i));
}

pupnp_dvcdsc *desc_at(const pu_array *descs, uint32_t i) {
    return static_cast<pupnp_dvcdsc *>(pu_array_get_pos(descs, i));
}

// Appends the text to the shared build buffer and records where it starts. Nothing can be set once
// the entry is packed, because the string fields then point into a block of fixed size. Setting a
// slot twice leaves both texts in the buffer, and the later position counts.
bool set_string(pupnp_dvcdsc_service *service, int slot, const char *text) {
    if (text == nullptr || service->packed != nullptr) return false;
    // Taken before the append, since this is where the new text will begin.
    uint32_t at = pu_array_bytes(&service->build);
    if (!pu_uchar_array_cats0(&service->build, text)) return false;
    // Stored plus one so that zero, the value after init, means not set. The first string starts
    // at offset 0 and is recorded as 1.
    service->build_pos[slot] = at + 1;
    return true;
}

template <typename Match>
uint32_t find_service(const pu_array *services, Match match) {
    uint32_t n = pu_array_count(services);
    for (uint32_t i = 0; i < n; ++i) {
        if (match(service_at(services, i))) return i;
    }
    return n;
}

// A null string equals nothing, not even another null, so entries with an unset field are not
// found by a search for null.
bool equal(const char *a, const char *b) {
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

// --- Description parser -------------------------------------------------------------------

enum kind {
    // Not pushed on the stack; top_kind reports it while no element is open.
    K_DOCUMENT,
    K_ROOT,
    K_URL_BASE,
    K_DEVICE,
    K_DEVICE_TYPE,
    K_UDN,
    K_DLNACAP,
    K_PARAM_LIST,
    K_PARAM,
    K_PARAM_NAME,
    K_PARAM_VALUE,
    K_SERVICE_LIST,
    K_DEVICE_LIST,
    K_SERVICE,
    K_SERVICE_TYPE,
    K_SERVICE_ID,
    K_CONTROL_URL,
    K_EVENT_SUB_URL,
    K_SCPD_URL,
    K_DESC_PATH,
    K_X_SERVICE,
    K_X_SERVICE_TYPE,
    K_X_SERVICE_ID,
    K_X_URL,
    // Children of a skipped element are skipped too, so a known name deep inside unknown content
    // has no effect.
    K_SKIP,
};

// The raw fields of a service entry, in the order of pupnp_dvcdsc_service's string slots.
struct raw_entry {
    uint32_t device;  // index in the description's devices
    // One of the PUPNP_DVCDSC_SERVICE_TYPE values; it decides which fields end_entry requires and
    // which URLs build_entry makes.
    uint32_t type;
    // Owned copies, null while not read. The HTTP URL slot has two uses: the X_url of an
    // X_service, or the X_descPath of a plain service.
    char *field[PUPNP_DVCDSC_SERVICE_STR_COUNT];
    pu_param params;
};

// Leaves the fields null and frees the parameters. After build_entry has moved the parameters out,
// the list here is a fresh empty one, so the moved strings are not touched.
void raw_entry_free(raw_entry *entry) {
    for (char *&f : entry->field) {
        pu_alloc_free(f);
        f = nullptr;
    }
    pu_str_array_free(&entry->params);
}

// State of one parse, passed to the expat callbacks as user data. The stacks kinds, devices,
// device_type_counts and udn_counts grow and shrink with the open elements; the last three have
// one item per open device and must be pushed and popped together.
struct dsc_parser {
    XML_Parser xml;
    pupnp_dvcdsc *desc;
    const pu_param *placeholders;
    // Set once by fail and not cleared again. The callbacks return at once when it is set, because
    // expat may still deliver some events after it has been told to stop.
    bool invalid;
    pu_uint32_array kinds;    // element kinds, one per open element
    pu_uint32_array devices;  // indexes of the devices being read
    uint32_t root_devices;    // devices directly under root
    pupnp_xml_text text;
    pu_uchar_array value;  // the finished text of the element just closed
    pu_uchar_array base;   // the URL base path
    // Per device being read (reset at its start; devices nest, but these checks run at the
    // device's own children, which come before or after nested devices; so they are kept per
    // device in parallel arrays).
    pu_uint32_array device_type_counts;
    pu_uint32_array udn_counts;
    // The entry being read.
    raw_entry entry;
    // True while entry owns its strings. end_entry clears it when they are handed to entries or
    // freed; if parsing stops in between, pupnp_dvcdsc_parser_parse frees them.
    bool in_entry;
    // Parameters being read: the list they go to, and the current X_param.
    pu_param *param_target;
    char *param_name;
    int param_state;   // 0: expecting X_name, 1: expecting X_value, 2: complete
    pu_array entries;  // raw_entry, in document order
};

uint32_t top_kind(const dsc_parser *p) {
    uint32_t n = pu_array_count(&p->kinds);
    return n == 0 ? static_cast<uint32_t>(K_DOCUMENT) : pu_uint32_array_get_pos(&p->kinds, n - 1);
}

uint32_t current_device(const dsc_parser *p) {
    return pu_uint32_array_get_end(&p->devices);
}

// Marks the description invalid and aborts expat for good (XML_FALSE means not resumable). It
// needs a live p->xml, so it may be used from the callbacks only, not from build_entry, which runs
// after the parser has been freed.
void fail(dsc_parser *p) {
    if (p->invalid) return;
    p->invalid = true;
    XML_StopParser(p->xml, XML_FALSE);
}

bool is_upnp(const char *name, const char *local) {
    return pupnp_xml_name_is(name, pupnp_urn_upnp_device1(), local);
}

bool is_vendor(const char *name, const char *local) {
    return pupnp_xml_name_is(name, pupnp_urn_harlok_device1(), local);
}

// The kind of an element opened inside an element of kind parent.
kind classify(uint32_t parent, const char *name) {
    switch (parent) {
        case K_DOCUMENT:
            // A skipped top element is not tolerated: on_start fails when the document does not
            // begin with the UPnP root.
            return is_upnp(name, "root") ? K_ROOT : K_SKIP;
        case K_ROOT:
            if (is_upnp(name, "URLBase")) return K_URL_BASE;
            if (is_upnp(name, "device")) return K_DEVICE;
            return K_SKIP;
        case K_DEVICE:
            if (is_upnp(name, "deviceType")) return K_DEVICE_TYPE;
            if (is_upnp(name, "UDN")) return K_UDN;
            if (pupnp_xml_name_is(name, pupnp_urn_dlna_device1(), "X_DLNACAP")) return K_DLNACAP;
            if (is_vendor(name, "X_paramList")) return K_PARAM_LIST;
            if (is_upnp(name, "serviceList")) return K_SERVICE_LIST;
            if (is_upnp(name, "deviceList")) return K_DEVICE_LIST;
            return K_SKIP;
        case K_DEVICE_LIST:
            return is_upnp(name, "device") ? K_DEVICE : K_SKIP;
        case K_SERVICE_LIST:
            if (is_upnp(name, "service")) return K_SERVICE;
            if (is_vendor(name, "X_service")) return K_X_SERVICE;
            return K_SKIP;
        case K_SERVICE:
            if (is_upnp(name, "serviceType")) return K_SERVICE_TYPE;
            if (is_upnp(name, "serviceId")) return K_SERVICE_ID;
            if (is_upnp(name, "controlURL")) return K_CONTROL_URL;
            if (is_upnp(name, "eventSubURL")) return K_EVENT_SUB_URL;
            if (is_upnp(name, "SCPDURL")) return K_SCPD_URL;
            if (is_vendor(name, "X_descPath")) return K_DESC_PATH;
            // Services, X_service entries and devices share this kind; on_start looks at the
            // parent to choose the list that receives the parameters.
            if (is_vendor(name, "X_paramList")) return K_PARAM_LIST;
            return K_SKIP;
        case K_X_SERVICE:
            if (is_vendor(name, "X_serviceType")) return K_X_SERVICE_TYPE;
            if (is_vendor(name, "X_serviceId")) return K_X_SERVICE_ID;
            if (is_vendor(name, "X_url")) return K_X_URL;
            if (is_vendor(name, "X_paramList")) return K_PARAM_LIST;
            return K_SKIP;
        case K_PARAM_LIST:
            return is_vendor(name, "X_param") ? K_PARAM : K_SKIP;
        case K_PARAM:
            if (is_vendor(name, "X_name")) return K_PARAM_NAME;
            if (is_vendor(name, "X_value")) return K_PARAM_VALUE;
            return K_SKIP;
        // Leaves and K_SKIP end here: no element inside them has a meaning.
        default:
            return K_SKIP;
    }
}

// Tells which elements have their text collected and handled by end_leaf. A new kind that carries
// text must be added here as well as in classify and end_leaf, or its text is dropped.
bool is_leaf(uint32_t k) {
    switch (k) {
        case K_URL_BASE:
        case K_DEVICE_TYPE:
        case K_UDN:
        case K_DLNACAP:
        case K_PARAM_NAME:
        case K_PARAM_VALUE:
        case K_SERVICE_TYPE:
        case K_SERVICE_ID:
        case K_CONTROL_URL:
        case K_EVENT_SUB_URL:
        case K_SCPD_URL:
        case K_DESC_PATH:
        case K_X_SERVICE_TYPE:
        case K_X_SERVICE_ID:
        case K_X_URL:
            return true;
        default:
            return false;
    }
}

// Increments the counter of the innermost device; false when it was already at least 1.
bool count_once(pu_uint32_array *counts) {
    // Needs at least one open device, otherwise n - 1 would wrap round. It holds because
    // deviceType and UDN are recognised only inside a device.
    uint32_t n = pu_array_count(counts);
    uint32_t *c = static_cast<uint32_t *>(pu_array_get_pos(counts, n - 1));
    return (*c)++ == 0;
}

// Adds an empty device to the description and makes it the innermost one being read. Its fields
// are filled by end_leaf as the child elements close.
void start_device(dsc_parser *p) {
    pupnp_dvcdsc_device device;
    pupnp_dvcdsc_device_init(&device);
    uint32_t index = pu_array_count(&p->desc->devices);
    uint32_t zero = 0;
    if (!pu_array_catn(&p->desc->devices, &device, 1)) {
        // The device was not taken over, so it is released here. Once appended it belongs to the
        // description, and a later failure is cleaned up when pupnp_dvcdsc_parser_parse empties
        // the devices.
        pupnp_dvcdsc_device_free(&device);
        fail(p);
        return;
    }
    if (!pu_array_catn(&p->devices, &index, 1) ||
        !pu_array_catn(&p->device_type_counts, &zero, 1) ||
        !pu_array_catn(&p->udn_counts, &zero, 1)) {
        fail(p);
    }
}

// Checks the device when its end tag is read: exactly one deviceType that is a valid device URN. A
// missing UDN is let through here, because pupnp_dvcdsc_parse deals with it afterwards.
void end_device(dsc_parser *p) {
    pupnp_dvcdsc_device *device = device_at(&p->desc->devices, current_device(p));
    if (pu_uint32_array_get_end(&p->device_type_counts) != 1 || device->device_type == nullptr ||
        !pupnp_urn_is_device(device->device_type)) {
        fail(p);
        return;
    }
    // The three stacks are popped together so that the enclosing device, if there is one, is on
    // top of each again.
    pu_array_remove_end(&p->devices);
    pu_array_remove_end(&p->device_type_counts);
    pu_array_remove_end(&p->udn_counts);
}

// Begins a service entry for the innermost device. The device is remembered by index, because the
// entry is attached to it only after the whole document has been read.
void start_entry(dsc_parser *p, uint32_t type) {
    // Clears the field pointers, which may still hold the values of the previous entry. Those now
    // belong to the copy in entries and must not be freed here.
    pu_byte_zero(&p->entry, sizeof(p->entry));
    p->entry.device = current_device(p);
    p->entry.type = type;
    pu_str_array_init(&p->entry.params);
    p->in_entry = true;
}

// Stores the value as the entry's field; a second value is invalid.
void set_entry_field(dsc_parser *p, int slot, const char *value) {
    // A repeated element within one entry makes the whole description invalid rather than
    // overriding the first.
    if (p->entry.field[slot] != nullptr) {
        fail(p);
        return;
    }
    if (!pu_str_clone(value, &p->entry.field[slot])) fail(p);
}

// Checks that the entry is complete and hands it to entries. The order of the child elements does
// not matter, since the check runs at the end tag. One incomplete entry invalidates the whole
// description.
void end_entry(dsc_parser *p) {
    raw_entry *e = &p->entry;
    bool ok;
    if (e->type == PUPNP_DVCDSC_SERVICE_TYPE_UPNP) {
        // A UPnP service needs a valid type and id and all three URLs; X_descPath is optional and
        // so is not tested.
        ok = e->field[PUPNP_DVCDSC_SERVICE_STR_SERVICE_TYPE] != nullptr &&
             pupnp_urn_is_service(e->field[PUPNP_DVCDSC_SERVICE_STR_SERVICE_TYPE]) &&
             e->field[PUPNP_DVCDSC_SERVICE_STR_SERVICE_ID] != nullptr &&
             pupnp_urn_is_service_id(e->field[PUPNP_DVCDSC_SERVICE_STR_SERVICE_ID]) &&
             e->field[PUPNP_DVCDSC_SERVICE_STR_CONTROL_URL_PATH] != nullptr &&
             e->field[PUPNP_DVCDSC_SERVICE_STR_EVENT_SUB_URL_PATH] != nullptr &&
             e->field[PUPNP_DVCDSC_SERVICE_STR_SCPD_URL_PATH] != nullptr;
    } else {
        // An HTTP entry needs a valid type and id and its one URL.
        ok = e->field[PUPNP_DVCDSC_SERVICE_STR_SERVICE_TYPE] != nullptr &&
             pupnp_urn_is_service(e->field[PUPNP_DVCDSC_SERVICE_STR_SERVICE_TYPE]) &&
             e->field[PUPNP_DVCDSC_SERVICE_STR_SERVICE_ID] != nullptr &&
             pupnp_urn_is_service_id(e->field[PUPNP_DVCDSC_SERVICE_STR_SERVICE_ID]) &&
             e->field[PUPNP_DVCDSC_SERVICE_STR_HTTP_URL_PATH] != nullptr;
    }
    // Cleared before the append, since from here the strings are either owned by the copy in
    // entries or freed below. Left set, they would be freed a second time after the parse.
    p->in_entry = false;
    if (!ok || !pu_array_catn(&p->entries, e, 1)) {
        raw_entry_free(e);
        fail(p);
    }
}

// Handles the text of a leaf that has just closed. Placeholders are replaced first, so every
// value, including URLs and parameter names, is checked and stored in its final form.
void end_leaf(dsc_parser *p, uint32_t k) {
    const char *collected = pupnp_xml_text_get(&p->text);
    if (collected == nullptr ||
        !pupnp_dvcdsc_parser_translate_placeholders(collected, &p->value, p->placeholders)) {
        fail(p);
        return;
    }
    // Points into p->value, which the next leaf overwrites; whatever is to be kept must be cloned.
    const char *v = pu_uchar_array_str(&p->value);
    // Null for a URLBase, which sits directly under root. The cases below that use the device can
    // occur only inside one.
    pupnp_dvcdsc_device *device = pu_array_count(&p->devices) == 0
                                      ? nullptr
                                      : device_at(&p->desc->devices, current_device(p));
    switch (k) {
        case K_URL_BASE: {
            // An empty URLBase is ignored and the directory of the location stays in force.
            if (*v == '\0') break;
            pu_uri uri;
            pu_uri_init(&uri);
            bool parsed = pu_uri_parse(&uri, v);
            const char *path = parsed ? pu_uri_get_path(&uri) : nullptr;
            if (!parsed) {
                fail(p);
            } else if (path != nullptr && *path != '\0') {
                // Keeps the path up to and including its last slash: for "/a/b/d.xml" the slash is
                // at 4, so five characters, "/a/b/", become the base.
                size_t slash = pu_str_rchr(path, '/');
                // Guards against a path with no slash, where the returned position does not hold
                // one; the base then stays as it was.
                if (path[slash] == '/') {
                    // Replaces the base, so of several URLBase elements the last one with a usable
                    // path counts.
                    pu_array_truncate(&p->base);
                    if (!pu_uchar_array_catn0(&p->base, path, static_cast<uint32_t>(slash + 1))) {
                        fail(p);
                    }
                }
            }
            pu_uri_free(&uri);
            break;
        }
        case K_DEVICE_TYPE:
            // A second deviceType fails at once; end_device catches the case where there is none.
            if (!count_once(&p->device_type_counts) ||
                !pupnp_dvcdsc_device_set_device_type(device, v)) {
                fail(p);
            }
            break;
        case K_UDN:
            if (!count_once(&p->udn_counts)) {
                // A second UDN in the same device is invalid, even if the first had no usable
                // value.
                fail(p);
            } else if (starts_with(v, kUuidPrefix) && !pupnp_dvcdsc_device_set_udn(device, v)) {
                fail(p);
            }
            break;
        case K_DLNACAP:
            // Only ever switches the flag on; a capability text without "IPv6" leaves it as it is.
            if (strstr(v, "IPv6") != nullptr) device->ipv6 = 1;
            break;
        case K_PARAM_NAME:
            // The name must come first, once, and not be empty. param_name is null here because
            // on_start clears it for each X_param.
            if (p->param_state != 0 || *v == '\0' || !pu_str_clone(v, &p->param_name)) {
                fail(p);
            } else {
                p->param_state = 1;
            }
            break;
        case K_PARAM_VALUE:
            // Accepted only after a name, so value before name, two values or an empty value are
            // all invalid.
            if (p->param_state != 1 || *v == '\0' ||
                !pu_param_set(p->param_target, p->param_name, v)) {
                fail(p);
            } else {
                p->param_state = 2;
            }
            break;
        case K_SERVICE_TYPE:
        case K_X_SERVICE_TYPE:
            set_entry_field(p, PUPNP_DVCDSC_SERVICE_STR_SERVICE_TYPE, v);
            break;
        case K_SERVICE_ID:
        case K_X_SERVICE_ID:
            set_entry_field(p, PUPNP_DVCDSC_SERVICE_STR_SERVICE_ID, v);
            break;
        case K_X_URL:
            set_entry_field(p, PUPNP_DVCDSC_SERVICE_STR_HTTP_URL_PATH, v);
            break;
        case K_CONTROL_URL:
            set_entry_field(p, PUPNP_DVCDSC_SERVICE_STR_CONTROL_URL_PATH, v);
            break;
        case K_EVENT_SUB_URL:
            set_entry_field(p, PUPNP_DVCDSC_SERVICE_STR_EVENT_SUB_URL_PATH, v);
            break;
        case K_SCPD_URL:
            set_entry_field(p, PUPNP_DVCDSC_SERVICE_STR_SCPD_URL_PATH, v);
            break;
        case K_DESC_PATH:
            // Optional; the last one counts. It names a file, not a URL.
            pu_alloc_free(p->entry.field[PUPNP_DVCDSC_SERVICE_STR_HTTP_URL_PATH]);
            p->entry.field[PUPNP_DVCDSC_SERVICE_STR_HTTP_URL_PATH] = nullptr;
            set_entry_field(p, PUPNP_DVCDSC_SERVICE_STR_HTTP_URL_PATH, v);
            break;
        default:
            break;
    }
}

// Pushes the element's kind and prepares for its content. Every accepted start tag pushes exactly
// one kind, skipped elements included, so that on_end can pop one for each end tag.
void XMLCALL on_start(void *data, const char *name, const char **) {
    dsc_parser *p = static_cast<dsc_parser *>(data);
    if (p->invalid) return;
    uint32_t parent = top_kind(p);
    uint32_t k = parent == K_SKIP ? static_cast<uint32_t>(K_SKIP)
                                  : static_cast<uint32_t>(classify(parent, name));
    if (parent == K_DOCUMENT && k != K_ROOT) {
        fail(p);
        return;
    }
    if (!pu_array_catn(&p->kinds, &k, 1)) {
        fail(p);
        return;
    }
    // Reset only for leaves. In <UDN>uuid:<b>x</b>1</UDN> the skipped child neither clears the
    // text nor adds to it, and the value is "uuid:1".
    if (is_leaf(k)) pupnp_xml_text_reset(&p->text);
    switch (k) {
        case K_DEVICE:
            // Only one device may stand directly under root; nested devices are not counted, as
            // the left side is false for them.
            if (parent == K_ROOT && p->root_devices++ != 0) {
                fail(p);
                return;
            }
            start_device(p);
            break;
        case K_SERVICE:
            start_entry(p, PUPNP_DVCDSC_SERVICE_TYPE_UPNP);
            break;
        case K_X_SERVICE:
            start_entry(p, PUPNP_DVCDSC_SERVICE_TYPE_HTTP);
            break;
        case K_PARAM_LIST:
            // A list can open only in a device, a service or an X_service. The last two both read
            // into p->entry, so one test of the parent is enough.
            p->param_target = parent == K_DEVICE
                                  ? &device_at(&p->desc->devices, current_device(p))->params
                                  : &p->entry.params;
            break;
        case K_PARAM:
            // Drops the name of the previous X_param and starts the name-then-value sequence
            // again.
            pu_alloc_free(p->param_name);
            p->param_name = nullptr;
            p->param_state = 0;
            break;
        default:
            break;
    }
}

void XMLCALL on_end(void *data, const char *) {
    dsc_parser *p = static_cast<dsc_parser *>(data);
    if (p->invalid) return;
    uint32_t k = top_kind(p);
    // Popped before the handling below, which works from the saved k.
    pu_array_remove_end(&p->kinds);
    if (is_leaf(k)) {
        end_leaf(p, k);
        return;
    }
    switch (k) {
        case K_DEVICE:
            end_device(p);
            break;
        case K_SERVICE:
        case K_X_SERVICE:
            end_entry(p);
            break;
        case K_PARAM:
            // Catches an X_param that closes without both its name and its value.
            if (p->param_state != 2) fail(p);
            break;
        default:
            break;
    }
}

// Expat may deliver one text in several pieces, so each is appended. Text directly inside
// containers or skipped elements is ignored, because the innermost open element must be a leaf.
void XMLCALL on_text(void *data, const char *chars, int length) {
    dsc_parser *p = static_cast<dsc_parser *>(data);
    if (!p->invalid && is_leaf(top_kind(p))) pupnp_xml_text_add(&p->text, chars, length);
}

// A URL text made absolute against the base path.
bool absolute(const char *url, const pu_uchar_array *base, bool directory, pu_uchar_array *out) {
    pu_array_truncate(out);
    // Against the base "/a/b/", "ctl" becomes "/a/b/ctl" while "/ctl" stays as it is. An empty
    // text gives the base itself.
    if (url[0] != '/') pu_uchar_array_cats(out, pu_uchar_array_str(base));
    pu_uchar_array_cats(out, url);
    // For HTTP entries the path names a directory: "/files" becomes "/files/", and "/files/" is
    // not given a second slash.
    if (directory && (pu_array_bytes(out) == 0 || pu_uchar_array_get_end(out) != '/')) {
        pu_uchar_array_cato(out, '/');
    }
    return pu_uchar_array_cat0(out);
}

// Builds, packs and appends one gathered entry to its device.
bool build_entry(dsc_parser *p, raw_entry *e) {
    // Built as a local and appended only when complete, so a device does not get a half-filled
    // service.
    pupnp_dvcdsc_service service;
    pupnp_dvcdsc_service_init(&service);
    pu_uchar_array url;
    pu_uchar_array_init(&url);
    bool ok = pupnp_dvcdsc_service_set_type(&service, e->type) &&
              pupnp_dvcdsc_service_set_service_type(
                  &service, e->field[PUPNP_DVCDSC_SERVICE_STR_SERVICE_TYPE]) &&
              pupnp_dvcdsc_service_set_service_id(&service,
                                                  e->field[PUPNP_DVCDSC_SERVICE_STR_SERVICE_ID]);
    if (ok && e->type == PUPNP_DVCDSC_SERVICE_TYPE_HTTP) {
        ok = absolute(e->field[PUPNP_DVCDSC_SERVICE_STR_HTTP_URL_PATH], &p->base, true, &url) &&
             pupnp_dvcdsc_service_set_http_url_path(&service, pu_uchar_array_str(&url));
    } else if (ok) {
        // For a plain service this slot holds the optional X_descPath. It is a file name, so it is
        // stored as written, without going through absolute.
        const char *desc_path = e->field[PUPNP_DVCDSC_SERVICE_STR_HTTP_URL_PATH];
        ok = (desc_path == nullptr || pupnp_dvcdsc_service_set_desc_path(&service, desc_path)) &&
             absolute(e->field[PUPNP_DVCDSC_SERVICE_STR_CONTROL_URL_PATH], &p->base, false, &url) &&
             pupnp_dvcdsc_service_set_upnp_control_url_path(&service, pu_uchar_array_str(&url)) &&
             absolute(e->field[PUPNP_DVCDSC_SERVICE_STR_EVENT_SUB_URL_PATH], &p->base, false,
                      &url) &&
             pupnp_dvcdsc_service_set_upnp_event_sub_url_path(&service, pu_uchar_array_str(&url)) &&
             absolute(e->field[PUPNP_DVCDSC_SERVICE_STR_SCPD_URL_PATH], &p->base, false, &url) &&
             pupnp_dvcdsc_service_set_upnp_scpd_url_path(&service, pu_uchar_array_str(&url));
    }
    pu_array_free(&url);
    if (ok) {
        // The parameters move into the entry.
        service.params = e->params;
        pu_str_array_init(&e->params);
        // Must come before the append. After packing, the string fields point into a heap block,
        // so they stay valid when the struct is copied into the array or moved by it.
        ok = pupnp_dvcdsc_service_pack(&service);
    }
    pupnp_dvcdsc_device *device = device_at(&p->desc->devices, e->device);
    if (!ok || !pu_array_catn(&device->services, &service, 1)) {
        // Also frees the parameters taken over above. On success there is no free, because the
        // copy in the device's array owns everything.
        pupnp_dvcdsc_service_free(&service);
        return false;
    }
    return true;
}

// Every string of the list is replaced by a value: the key at the position wins when it is the
// first of the list that starts there. Empty keys never match.
bool translate(const char *text, pu_uchar_array *out, const pu_param *list) {
    // A null list has no pairs, and the text is copied unchanged.
    uint32_t pairs = list == nullptr ? 0 : pu_param_length(list);
    const char *p = text;
    while (*p) {
        bool replaced = false;
        for (uint32_t i = 0; i < pairs; ++i) {
            const char *key = pu_param_get_name(list, static_cast<int32_t>(i));
            size_t n = pu_str_len(key);
            // strncmp stops at the end of the text, so a key longer than what remains does not
            // match and is not read past the end.
            if (n == 0 || strncmp(p, key, n) != 0) continue;
            pu_uchar_array_cats(out, pu_param_get_value(list, static_cast<int32_t>(i)));
            p += n;
            replaced = true;
            break;
        }
        if (!replaced) pu_uchar_array_cato(out, static_cast<uint8_t>(*p++));
    }
    return pu_uchar_array_cat0(out);
}

// --- Element reader -------------------------------------------------------------------------

struct element_reader {
    XML_Parser xml;
    // This and name are borrowed from the caller for the duration of the parse.
    const char *udn;
    const char *name;
    uint32_t depth;
    pu_uint32_array devices;  // depths of the open device elements
    uint32_t target_device;   // depth of the device whose UDN matched; 0: none
    bool in_udn;
    bool in_element;
    uint32_t element_depth;
    bool found;
    bool failed;
    pupnp_xml_text text;
};

void XMLCALL reader_start(void *data, const char *name, const char **) {
    element_reader *r = static_cast<element_reader *>(data);
    ++r->depth;
    // Inside the wanted element only the depth is tracked. Elements nested in it start nothing
    // new, even when they are named "device" or "UDN".
    if (r->in_element) return;
    if (strcmp(name, "device") == 0) {
        // The search ends where the next device starts.
        r->target_device = 0;
        if (!pu_array_catn(&r->devices, &r->depth, 1)) {
            r->failed = true;
            XML_StopParser(r->xml, XML_FALSE);
        }
        return;
    }
    // target_device is set when the matching UDN closes, so the search covers what follows the UDN
    // in its device.
    if (r->target_device != 0 && strcmp(name, r->name) == 0) {
        r->in_element = true;
        r->element_depth = r->depth;
        pupnp_xml_text_reset(&r->text);
        return;
    }
    if (strcmp(name, "UDN") == 0 && pu_array_count(&r->devices) != 0) {
        r->in_udn = true;
        pupnp_xml_text_reset(&r->text);
    }
}

void XMLCALL reader_end(void *data, const char *name) {
    element_reader *r = static_cast<element_reader *>(data);
    // The depth of the element being closed; the counter then already stands for its parent.
    uint32_t depth = r->depth--;
    if (r->in_element) {
        // A nested element, even one of the same name, lies deeper and does not end the wanted
        // one.
        if (depth != r->element_depth) return;
        r->found = true;
        // Everything needed has been collected, so the rest of the file is not read.
        XML_StopParser(r->xml, XML_FALSE);
        return;
    }
    if (r->in_udn && strcmp(name, "UDN") == 0) {
        r->in_udn = false;
        const char *text = pupnp_xml_text_get(&r->text);
        if (text != nullptr && strcmp(text, r->udn) == 0) {
            // The innermost open device owns this UDN. With root at 1 and its device at 2, the UDN
            // is at 3 and the target becomes 2.
            r->target_device = pu_uint32_array_get_end(&r->devices);
        }
        return;
    }
    // The depth test ties the end tag to the device on top of the stack, so the stack stays in
    // step with the nesting.
    if (strcmp(name, "device") == 0 && pu_array_count(&r->devices) != 0 &&
        pu_uint32_array_get_end(&r->devices) == depth) {
        pu_array_remove_end(&r->devices);
        // Nor does it go past the end of the device.
        if (r->target_device == depth) r->target_device = 0;
    }
}

void XMLCALL reader_text(void *data, const char *chars, int length) {
    element_reader *r = static_cast<element_reader *>(data);
    // In the wanted element the text of nested elements is collected too: <a>x<b>y</b></a> gives
    // "xy".
    if (r->in_element || r->in_udn) pupnp_xml_text_add(&r->text, chars, length);
}

}  // namespace

// --- Service entries ------------------------------------------------------------------------

void pupnp_dvcdsc_service_init(pupnp_dvcdsc_service *service) {
    pu_byte_zero(service, sizeof(*service));
    pu_str_array_init(&service->params);
    pu_uchar_array_init(&service->build);
}

// The string fields are not freed one by one: after packing they point into the packed block. The
// entry is initialised again at the end, so it can be reused or freed once more.
void pupnp_dvcdsc_service_free(pupnp_dvcdsc_service *service) {
    pu_str_array_free(&service->params);
    pu_array_free(&service->build);
    pu_alloc_free(service->packed);
    pupnp_dvcdsc_service_init(service);
}

pu_bool pupnp_dvcdsc_service_set_service_type(pupnp_dvcdsc_service *service, const char *text) {
    return set_string(service, PUPNP_DVCDSC_SERVICE_STR_SERVICE_TYPE, text);
}

pu_bool pupnp_dvcdsc_service_set_service_id(pupnp_dvcdsc_service *service, const char *text) {
    return set_string(service, PUPNP_DVCDSC_SERVICE_STR_SERVICE_ID, text);
}

// The type is not part of the packed strings, so packing does not lock it. An unknown type is
// refused and the old one kept.
pu_bool pupnp_dvcdsc_service_set_type(pupnp_dvcdsc_service *service, uint32_t type) {
    if (type != PUPNP_DVCDSC_SERVICE_TYPE_HTTP && type != PUPNP_DVCDSC_SERVICE_TYPE_UPNP) {
        return false;
    }
    service->type = type;
    return true;
}

pu_bool pupnp_dvcdsc_service_set_http_url_path(pupnp_dvcdsc_service *service, const char *text) {
    return set_string(service, PUPNP_DVCDSC_SERVICE_STR_HTTP_URL_PATH, text);
}

pu_bool pupnp_dvcdsc_service_set_upnp_control_url_path(pupnp_dvcdsc_service *service,
                                                       const char *text) {
    return set_string(service, PUPNP_DVCDSC_SERVICE_STR_CONTROL_URL_PATH, text);
}

pu_bool pupnp_dvcdsc_service_set_upnp_event_sub_url_path(pupnp_dvcdsc_service *service,
                                                         const char *text) {
    return set_string(service, PUPNP_DVCDSC_SERVICE_STR_EVENT_SUB_URL_PATH, text);
}

pu_bool pupnp_dvcdsc_service_set_upnp_scpd_url_path(pupnp_dvcdsc_service *service,
                                                    const char *text) {
    return set_string(service, PUPNP_DVCDSC_SERVICE_STR_SCPD_URL_PATH, text);
}

// Shares its slot with the HTTP URL path, so after packing the value is found in http_url_path. Of
// the two setters, the one called last wins.
pu_bool pupnp_dvcdsc_service_set_desc_path(pupnp_dvcdsc_service *service, const char *text) {
    return set_string(service, PUPNP_DVCDSC_SERVICE_STR_HTTP_URL_PATH, text);
}

// Turns the gathered strings into one block and points the string fields into it. Before this call
// the fields are null and the texts exist only in the build buffer. An entry can be packed only
// once, and not after an append has failed.
pu_bool pupnp_dvcdsc_service_pack(pupnp_dvcdsc_service *service) {
    if (service->packed != nullptr || service->build.failed) return false;
    uint32_t bytes = pu_array_bytes(&service->build);
    char *block = nullptr;
    if (bytes != 0) {
        block = static_cast<char *>(pu_alloc(bytes));
        // Nothing has been changed yet, so the entry still holds its build buffer and
        // pupnp_dvcdsc_service_free cleans up as usual.
        if (block == nullptr) return false;
        pu_byte_copy(block, bytes, service->build.data);
    }
    // The order must match the PUPNP_DVCDSC_SERVICE_STR slots, because the index i selects both
    // the position and the field.
    const char **fields[PUPNP_DVCDSC_SERVICE_STR_COUNT] = {
        &service->service_type,
        &service->service_id,
        &service->http_url_path,
        &service->upnp_control_url_path,
        &service->upnp_event_sub_url_path,
        &service->upnp_scpd_url_path,
    };
    for (int i = 0; i < PUPNP_DVCDSC_SERVICE_STR_COUNT; ++i) {
        // Undoes the plus one of set_string: position 1 is the start of the block, 0 an unset
        // string. With no strings at all the block is null, but then every position is 0 and no
        // pointer is formed from it.
        uint32_t pos = service->build_pos[i];
        *fields[i] = pos == 0 ? nullptr : block + (pos - 1);
    }
    service->packed = block;
    pu_array_free(&service->build);
    return true;
}

uint32_t pupnp_dvcdsc_service_array_find_service_type(const pu_array *services, const char *urn) {
    return find_service(
        services, [urn](const pupnp_dvcdsc_service *s) { return equal(s->service_type, urn); });
}

uint32_t pupnp_dvcdsc_service_array_find_service_type_le(const pu_array *services,
                                                         const char *urn) {
    // Takes the first entry that passes the version test, not the one with the closest version.
    // Entries without a type are passed over.
    return find_service(services, [urn](const pupnp_dvcdsc_service *s) {
        return s->service_type != nullptr && pupnp_urn_version_le(s->service_type, urn);
    });
}

uint32_t pupnp_dvcdsc_service_array_find_service_type_ge(const pu_array *services,
                                                         const char *urn) {
    return find_service(services, [urn](const pupnp_dvcdsc_service *s) {
        return s->service_type != nullptr && pupnp_urn_version_ge(s->service_type, urn);
    });
}

uint32_t pupnp_dvcdsc_service_array_find_url_path(const pu_array *services, const char *path) {
    return find_service(services, [path](const pupnp_dvcdsc_service *s) {
        // Only HTTP entries are compared by http_url_path: in a UPnP entry that field holds the
        // description file name, which is not a URL. For UPnP entries the event and control paths
        // count, the SCPD path does not.
        if (s->type == PUPNP_DVCDSC_SERVICE_TYPE_HTTP) return equal(s->http_url_path, path);
        return equal(s->upnp_event_sub_url_path, path) || equal(s->upnp_control_url_path, path);
    });
}

// Frees the entries from count on and then shortens the array. With five entries and a count of 2,
// entries 2, 3 and 4 are freed. A count beyond the length is refused and changes nothing.
pu_bool pupnp_dvcdsc_service_array_truncate_length_object(pu_array *services, uint32_t count) {
    uint32_t n = pu_array_count(services);
    if (count > n) return false;
    for (uint32_t i = count; i < n; ++i) pupnp_dvcdsc_service_free(service_at(services, i));
    return pu_array_truncate_length(services, count);
}

pu_bool pupnp_dvcdsc_service_array_truncate_object(pu_array *services) {
    return pupnp_dvcdsc_service_array_truncate_length_object(services, 0);
}

// The entries own memory of their own, so they are freed before the array's storage is released.
void pupnp_dvcdsc_service_array_free_object(pu_array *services) {
    pupnp_dvcdsc_service_array_truncate_object(services);
    pu_array_free(services);
}

pu_bool pupnp_dvcdsc_service_array_remove_object(pu_array *services, uint32_t index) {
    if (index >= pu_array_count(services)) return false;
    // Must come before the removal, while the slot at this index still holds the entry.
    pupnp_dvcdsc_service_free(service_at(services, index));
    return pu_array_remove(services, index);
}

// --- Devices --------------------------------------------------------------------------------

void pupnp_dvcdsc_device_init(pupnp_dvcdsc_device *device) {
    pu_byte_zero(device, sizeof(*device));
    pu_array_init(&device->services, sizeof(pupnp_dvcdsc_service));
    pu_str_array_init(&device->params);
}

// Frees the device with all its services and leaves it initialised, so a second call does no harm.
void pupnp_dvcdsc_device_free(pupnp_dvcdsc_device *device) {
    pu_alloc_free(device->udn);
    pu_alloc_free(device->device_type);
    pupnp_dvcdsc_service_array_free_object(&device->services);
    pu_str_array_free(&device->params);
    pupnp_dvcdsc_device_init(device);
}

// Works once per device, as set_owned refuses a field that already has a value.
pu_bool pupnp_dvcdsc_device_set_udn(pupnp_dvcdsc_device *device, const char *udn) {
    return set_owned(&device->udn, udn);
}

pu_bool pupnp_dvcdsc_device_set_device_type(pupnp_dvcdsc_device *device, const char *type) {
    return set_owned(&device->device_type, type);
}

// Returns the device count when nothing matches. Devices still without a UDN do not match, and
// neither does a null udn.
uint32_t pupnp_dvcdsc_device_array_find_udn(const pu_array *devices, const char *udn) {
    uint32_t n = pu_array_count(devices);
    for (uint32_t i = 0; i < n; ++i) {
        if (equal(device_at(devices, i)->udn, udn)) return i;
    }
    return n;
}

pu_bool pupnp_dvcdsc_device_array_truncate_length_object(pu_array *devices, uint32_t count) {
    uint32_t n = pu_array_count(devices);
    if (count > n) return false;
    // Each device frees its own services, so the array is shortened only after the whole tail has
    // been released.
    for (uint32_t i = count; i < n; ++i) pupnp_dvcdsc_device_free(device_at(devices, i));
    return pu_array_truncate_length(devices, count);
}

pu_bool pupnp_dvcdsc_device_array_truncate_object(pu_array *devices) {
    return pupnp_dvcdsc_device_array_truncate_length_object(devices, 0);
}

void pupnp_dvcdsc_device_array_free_object(pu_array *devices) {
    pupnp_dvcdsc_device_array_truncate_object(devices);
    pu_array_free(devices);
}

pu_bool pupnp_dvcdsc_device_array_remove_object(pu_array *devices, uint32_t index) {
    if (index >= pu_array_count(devices)) return false;
    pupnp_dvcdsc_device_free(device_at(devices, index));
    return pu_array_remove(devices, index);
}

// --- Descriptions ---------------------------------------------------------------------------

void pupnp_dvcdsc_init(pupnp_dvcdsc *desc) {
    pu_byte_zero(desc, sizeof(*desc));
    pu_array_init(&desc->devices, sizeof(pupnp_dvcdsc_device));
}

void pupnp_dvcdsc_free(pupnp_dvcdsc *desc) {
    pu_alloc_free(desc->location);
    pu_alloc_free(desc->path);
    pu_alloc_free(desc->url_base_path);
    pupnp_dvcdsc_device_array_free_object(&desc->devices);
    pupnp_dvcdsc_init(desc);
}

// The copy is made before the old value is freed, so a failed call leaves the description as it
// was. Unlike the device setters, this one replaces an existing value; the two setters below work
// the same way.
pu_bool pupnp_dvcdsc_set_url_base_path(pupnp_dvcdsc *desc, const char *path) {
    char *copy = nullptr;
    if (path == nullptr || !pu_str_clone(path, &copy)) return false;
    pu_alloc_free(desc->url_base_path);
    desc->url_base_path = copy;
    return true;
}

pu_bool pupnp_dvcdsc_set_location(pupnp_dvcdsc *desc, const char *location) {
    // The leading slash is a rule the parser relies on: the location then has a last slash, and
    // its directory can serve as the default URL base.
    if (location == nullptr || location[0] != '/') return false;
    char *copy = nullptr;
    if (!pu_str_clone(location, &copy)) return false;
    pu_alloc_free(desc->location);
    desc->location = copy;
    return true;
}

pu_bool pupnp_dvcdsc_set_path(pupnp_dvcdsc *desc, const char *path) {
    char *copy = nullptr;
    if (path == nullptr || !pu_str_clone(path, &copy)) return false;
    pu_alloc_free(desc->path);
    desc->path = copy;
    return true;
}

// Loads the description and makes sure that each of its devices has a UDN. This can change the
// file at path, through the UDN rewriter.
pu_bool pupnp_dvcdsc_parse(pupnp_dvcdsc *desc, const char *location, const char *path,
                           const pu_param *placeholders) {
    if (!pupnp_dvcdsc_set_location(desc, location) || !pupnp_dvcdsc_set_path(desc, path)) {
        return false;
    }
    // At most two reads, with one rewrite between them, so a file that cannot be repaired ends in
    // failure and not in an endless loop. Each read empties the devices first, so the second does
    // not add to the first.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!pupnp_dvcdsc_parser_parse(desc, placeholders)) return false;
        uint32_t n = pu_array_count(&desc->devices);
        bool complete = true;
        for (uint32_t i = 0; i < n; ++i) {
            if (device_at(&desc->devices, i)->udn == nullptr) complete = false;
        }
        if (complete) return true;
        // A device without a usable UDN cannot be announced; give every such device a new
        // one in the file and read it again. A device that has no UDN element at all stays
        // without one, which fails the load.
        if (attempt == 0 && !pupnp_dvcdsc_rewriter_rewrite_udn(path)) return false;
    }
    return false;
}

// Fills the list for one address. Without an address only the host name is set, and texts keep
// their [[IP]] and [[IP2]] as they are. On failure the list is left empty, not half filled.
pu_bool pupnp_dvcdsc_set_translate_param(const char *address, pu_param *list) {
    pu_str_array_truncate(list);
    bool ok = true;
    if (address != nullptr) {
        pu_uchar_array bracketed;
        pu_uchar_array_init(&bracketed);
        bool v6 = pu_str_contain(address, ':');
        if (v6) pu_uchar_array_cato(&bracketed, '[');
        pu_uchar_array_cats(&bracketed, address);
        if (v6) pu_uchar_array_cato(&bracketed, ']');
        ok = pu_uchar_array_cat0(&bracketed) && pu_param_set(list, kIpKey, address) &&
             pu_param_set(list, kIp2Key, pu_uchar_array_str(&bracketed));
        pu_array_free(&bracketed);
    }
    char *host = ok ? pupnp_dvcdsc_get_hostname() : nullptr;
    // host is also null when an earlier step failed, so this does not turn that failure into
    // success.
    ok = host != nullptr && pu_param_set(list, kHostNameKey, host);
    pu_alloc_free(host);
    if (!ok) pu_str_array_truncate(list);
    return ok;
}

// Returns a copy that the caller frees with pu_alloc_free, or null on failure.
char *pupnp_dvcdsc_get_hostname(void) {
    char buffer[PU_HOSTNAME_SIZE];
    char *copy = nullptr;
    if (!pu_hostname_get(buffer) || !pu_str_clone(buffer, &copy)) return nullptr;
    return copy;
}

// Reads the file at desc->path in two steps: the callbacks fill the devices and gather the
// entries, then the entries are built against the final URL base. On failure the devices are left
// empty, while location and path are kept.
pu_bool pupnp_dvcdsc_parser_parse(pupnp_dvcdsc *desc, const pu_param *placeholders) {
    if (desc->location == nullptr || desc->path == nullptr) return false;
    pupnp_dvcdsc_device_array_truncate_object(&desc->devices);
    dsc_parser p;
    pu_byte_zero(&p, sizeof(p));
    p.desc = desc;
    p.placeholders = placeholders;
    pu_uint32_array_init(&p.kinds);
    pu_uint32_array_init(&p.devices);
    pu_uint32_array_init(&p.device_type_counts);
    pu_uint32_array_init(&p.udn_counts);
    pupnp_xml_text_init(&p.text);
    pu_uchar_array_init(&p.value);
    pu_uchar_array_init(&p.base);
    pu_array_init(&p.entries, sizeof(raw_entry));
    // The default URL base: the location's directory.
    size_t slash = pu_str_rchr(desc->location, '/');
    // For "/dev/desc.xml" the last slash is at 4, so the five characters "/dev/" become the base.
    pu_uchar_array_catn0(&p.base, desc->location, static_cast<uint32_t>(slash + 1));

    p.xml = pu_xml_expat_create(nullptr, kPupnpXmlNsSeparator);
    bool ok = p.xml != nullptr;
    if (ok) {
        XML_SetUserData(p.xml, &p);
        XML_SetElementHandler(p.xml, on_start, on_end);
        XML_SetCharacterDataHandler(p.xml, on_text);
        // p.invalid covers errors in the content of the description, p.base.failed a base that
        // could not be stored.
        ok = pupnp_xml_parse_file(p.xml, desc->path) && !p.invalid && !p.base.failed;
        XML_ParserFree(p.xml);
    }
    // True only when the parse stopped inside a service; that entry is not in p.entries and would
    // otherwise be lost.
    if (p.in_entry) raw_entry_free(&p.entry);
    uint32_t n = pu_array_count(&p.entries);
    for (uint32_t i = 0; i < n; ++i) {
        raw_entry *e = static_cast<raw_entry *>(pu_array_get_pos(&p.entries, i));
        // After the first failure no more entries are built, but the loop goes on because every
        // raw entry has to be freed.
        if (ok && !build_entry(&p, e)) ok = false;
        raw_entry_free(e);
    }
    ok = ok && pupnp_dvcdsc_set_url_base_path(desc, pu_uchar_array_str(&p.base));
    pu_array_free(&p.entries);
    pu_alloc_free(p.param_name);
    pu_array_free(&p.kinds);
    pu_array_free(&p.devices);
    pu_array_free(&p.device_type_counts);
    pu_array_free(&p.udn_counts);
    pupnp_xml_text_free(&p.text);
    pu_array_free(&p.value);
    pu_array_free(&p.base);
    if (!ok) pupnp_dvcdsc_device_array_truncate_object(&desc->devices);
    return ok;
}

pu_bool pupnp_dvcdsc_parser_translate_placeholders(const char *text, pu_uchar_array *out,
                                                   const pu_param *list) {
    // out is emptied before text is read, so text must not lie in out's own storage.
    pu_array_truncate(out);
    if (text == nullptr) return false;
    return translate(text, out, list);
}

pu_bool pupnp_dvcdsc_parser_get_element(const char *path, const char *udn, const char *name,
                                        pu_uchar_array *out, const pu_param *list) {
    if (path == nullptr || udn == nullptr || name == nullptr) return false;
    element_reader r;
    pu_byte_zero(&r, sizeof(r));
    r.udn = udn;
    r.name = name;
    pu_uint32_array_init(&r.devices);
    pupnp_xml_text_init(&r.text);
    r.xml = pu_xml_expat_create(nullptr, 0);
    bool ok = false;
    if (r.xml != nullptr) {
        XML_SetUserData(r.xml, &r);
        XML_SetElementHandler(r.xml, reader_start, reader_end);
        XML_SetCharacterDataHandler(r.xml, reader_text);
        // Stopping at the element ends the feed early; that is the success case.
        pupnp_xml_parse_file(r.xml, path);
        const char *text = r.found && !r.failed ? pupnp_xml_text_get(&r.text) : nullptr;
        // out is written only when the element was found; otherwise it keeps its old content.
        ok = text != nullptr && pupnp_dvcdsc_parser_translate_placeholders(text, out, list);
        XML_ParserFree(r.xml);
    }
    pu_array_free(&r.devices);
    pupnp_xml_text_free(&r.text);
    return ok;
}

// --- Description arrays ---------------------------------------------------------------------

uint32_t pupnp_dvcdsc_array_find_udn(const pu_array *descs, const char *udn) {
    uint32_t n = pu_array_count(descs);
    for (uint32_t i = 0; i < n; ++i) {
        const pu_array *devices = &desc_at(descs, i)->devices;
        // The inner search returns the device count for "not found", so any smaller result is a
        // match.
        if (pupnp_dvcdsc_device_array_find_udn(devices, udn) < pu_array_count(devices)) return i;
    }
    return n;
}

pu_bool pupnp_dvcdsc_array_truncate_length_object(pu_array *descs, uint32_t count) {
    uint32_t n = pu_array_count(descs);
    if (count > n) return false;
    // Each description frees its strings and its devices, which in turn free their services,
    // before the array forgets them.
    for (uint32_t i = count; i < n; ++i) pupnp_dvcdsc_free(desc_at(descs, i));
    return pu_array_truncate_length(descs, count);
}

pu_bool pupnp_dvcdsc_array_truncate_object(pu_array *descs) {
    return pupnp_dvcdsc_array_truncate_length_object(descs, 0);
}

void pupnp_dvcdsc_array_free_object(pu_array *descs) {
    pupnp_dvcdsc_array_truncate_object(descs);
    pu_array_free(descs);
}

pu_bool pupnp_dvcdsc_array_remove_object(pu_array *descs, uint32_t index) {
    if (index >= pu_array_count(descs)) return false;
    pupnp_dvcdsc_free(desc_at(descs, index));
    return pu_array_remove(descs, index);
}
