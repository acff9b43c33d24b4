// The source-type settings file and what it declares: the condition groups that identify a
// source server, the copy-count detectors and the chapter getter choice.
#include "automation/ads_sourcetype.h"

#include <libxml/parser.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "av/pav_didl_name.h"
#include "av/pav_dlna.h"
#include "av/pav_urn.h"
#include "server/recorder/dmspu_soap_client.h"
#include "upnp/pupnp_boolean.h"
#include "util/http/pu_http_client.h"
#include "util/http/pu_uri.h"
#include "util/pu_alloc.h"
#include "util/pu_csv.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_str_array.h"
#include "util/pu_time.h"
#include "util/pu_xml_dom.h"

namespace pemra::dmsp::ads {

namespace {

constexpr const char *kTag = "ads:sourcetype";
constexpr const char *kNs = ADS_SETTINGS_NAMESPACE;
constexpr const char *kDeviceNs = "urn:schemas-upnp-org:device-1-0";
// No network, no DTD and no entity substitution: the file is data, never a fetcher.
constexpr int kParseOptions = XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS |
                              XML_PARSE_NONET | XML_PARSE_NSCLEAN;

// A source-type file the box holds that cannot be used: what is wrong with it, then false.
#define ADS_FAIL_STEP(what) pu_log_wv(kTag, "source types not loaded: %s", what)

// The node type is tested first because the sibling lists walked with this helper can also hold
// comment and text nodes. The parsers skip an element outside the settings namespace instead of
// failing on it.
bool is_ads(const xmlNode *n, const char *name) {
    return n->type == XML_ELEMENT_NODE && pu_xml_dom_element_equal_name(n, kNs, name);
}

// An attribute that is present but empty counts as absent.
bool attr(xmlNode *element, const char *name, std::string *out) {
    pu_uchar_array buf;
    pu_uchar_array_init(&buf);
    const char *v = pu_xml_dom_element_get_attr_str(element, nullptr, name, &buf);
    // On an absent or empty attribute the function returns false and leaves *out untouched, so
    // callers with an optional attribute can ignore the result and keep the empty string they
    // started with. The value is copied out before buf is freed.
    bool present = v != nullptr && *v != '\0';
    if (present) out->assign(v);
    pu_array_free(&buf);
    return present;
}

// Follows the same rule as attr(): empty text counts as missing and leaves *out unchanged.
bool text_of(xmlNode *element, std::string *out) {
    pu_uchar_array buf;
    pu_uchar_array_init(&buf);
    const char *v = pu_xml_dom_element_get_text_str(element, &buf);
    bool present = v != nullptr && *v != '\0';
    if (present) out->assign(v);
    pu_array_free(&buf);
    return present;
}

// Appends the fields to *out. When the split fails the loop is gated off by ok, so a false return
// has added nothing.
bool csv(const std::string &text, std::vector<std::string> *out) {
    pu_str_array a;
    pu_str_array_init(&a);
    bool ok = pu_csv_split(text.c_str(), &a);
    for (uint32_t i = 0; ok && i < pu_array_count(&a.list); ++i)
        out->emplace_back(pu_str_array_get_pos(&a, i));
    pu_str_array_free(&a);
    return ok;
}

// The length test comes first so that a text shorter than the value is refused. An empty value
// matches here, as it does in ends_case and contains_case.
bool begins_case(const std::string &t, const std::string &v) {
    return t.size() >= v.size() && strncasecmp(t.c_str(), v.c_str(), v.size()) == 0;
}

// Compares the tail of t: with 7 characters in t and 3 in v the comparison starts at offset 4. The
// size test keeps that subtraction from wrapping below zero.
bool ends_case(const std::string &t, const std::string &v) {
    return t.size() >= v.size() && strcasecmp(t.c_str() + (t.size() - v.size()), v.c_str()) == 0;
}

bool contains_case(const std::string &t, const std::string &v) {
    if (v.empty()) return true;
    // The bound is written as i + v.size() rather than t.size() - v.size(), which would wrap for a
    // value longer than the text. For "abcd" and "cd" the offsets 0 to 2 are tried and 2 matches.
    for (size_t i = 0; i + v.size() <= t.size(); ++i)
        if (strncasecmp(t.c_str() + i, v.c_str(), v.size()) == 0) return true;
    return false;
}

// One switch for the whole process, shared by both exportable conditions. It is atomic because
// match() reads it without taking a lock.
std::atomic<bool> g_probes_enabled{true};

}  // namespace

// Both documents this module reads come from outside (the settings file, a recorder's SCPD):
// one reader parses them without network and entity substitution, and refuses any document
// type declaration, so that no entity defined there can grow or redirect the text.
xmlDoc *read_outside_xml(const char *bytes, size_t length, const char *name, int options) {
    // The size is checked before the length is narrowed to int for libxml2. An oversized text
    // gives NULL, the same result as a parse failure, so callers need only one check. On success
    // the caller owns the document and must free it.
    if (length > ads_sourcetype_max_file_bytes) return nullptr;
    // The mask wins over whatever the caller passes: network access is forced off, and entity
    // substitution and DTD loading are cleared even if they were requested.
    xmlDoc *doc =
        xmlReadMemory(bytes, static_cast<int>(length), name, nullptr,
                      (options | XML_PARSE_NONET) & ~(XML_PARSE_NOENT | XML_PARSE_DTDLOAD));
    // libxml2 attaches an internal subset for a DOCTYPE declaration, so its presence is the test.
    // The document has already been built by then and must be freed before the refusal.
    if (doc != nullptr && doc->intSubset != nullptr) {
        pu_log_wv(kTag, "%s declares a document type; refused", name);
        xmlFreeDoc(doc);
        return nullptr;
    }
    return doc;
}

// --- conditions ---

int32_t sourcetypecond_tag::code_of(const char *text) {
    // The order of this table is part of the contract with the condition codes: a name's code is
    // its index plus one, so "equal" gives 1, "!contain" at index 3 gives 4 and "any" gives 9.
    // Reordering or inserting a name shifts the codes that match() switches on.
    static const char *const kNames[] = {"equal",    "!equal",    "contain",
                                         "!contain", "startWith", "!startWith",
                                         "endWith",  "!endWith",  "any"};
    // Case is ignored. A misspelt condition does not fail the load: it becomes invalid, and the
    // tag then logs an error and refuses the device when it is matched.
    for (int32_t i = 0; i < 9; ++i)
        if (strcasecmp(text, kNames[i]) == 0) return i + 1;
    return invalid;
}

bool sourcetypecond_tag::match(const device_probe_target &target) {
    if (target.device == nullptr) return false;
    pu_uchar_array buf;
    pu_uchar_array_init(&buf);
    // The text is copied into a string before buf is freed, as the comparisons below still need
    // it.
    const char *t =
        pu_xml_dom_find_element_text_str(target.device->children, ns_.c_str(), name_.c_str(), &buf);
    std::string text = t != nullptr ? t : "";
    pu_array_free(&buf);
    if (text.empty()) return false;  // absence never matches, whatever the code
    // The comparisons ignore case. The text is known to be non-empty here, so with an empty value
    // equal fails and not_equal holds, while contain, start_with and end_with hold and their
    // negations fail.
    switch (code_) {
        case equal:
            return strcasecmp(text.c_str(), value_.c_str()) == 0;
        case not_equal:
            return strcasecmp(text.c_str(), value_.c_str()) != 0;
        case contain:
            return contains_case(text, value_);
        case not_contain:
            return !contains_case(text, value_);
        case start_with:
            return begins_case(text, value_);
        case not_start_with:
            return !begins_case(text, value_);
        case end_with:
            return ends_case(text, value_);
        case not_end_with:
            return !ends_case(text, value_);
        case any:
            return true;
        default:
            pu_log_ev(kTag, "tag %s of %s has no known condition", name_.c_str(), ns_.c_str());
            return false;
    }
}

void sourcetypecond_tag::dump() const {
    pu_log_dv(kTag, "sourcetypecond_tag: ns[%s] name[%s] value[%s] cond[%d]", ns_.c_str(),
              name_.c_str(), value_.c_str(), static_cast<int>(code_));
}

// The mutex guards cache_, which can be used from the stack's task thread and from the worker that
// runs the probes.
sourcetypecond_exportable::sourcetypecond_exportable() {
    pu_mutex_create(&mutex_);
}

sourcetypecond_exportable::~sourcetypecond_exportable() {
    pu_mutex_free(&mutex_);
}

void sourcetypecond_exportable::set_probes_enabled(bool on) {
    g_probes_enabled = on;
}

bool sourcetypecond_exportable::match(const device_probe_target &target) {
    // With probes switched off the answer is no even for a location that has a cached yes, and
    // probe_needed is not raised, so the caller gets no reason to queue a probe.
    if (!g_probes_enabled) return false;
    {
        // The block ends the lock before the probe. Answers are keyed by description location, and
        // a cached yes or no is returned without looking at the device again.
        pu_mutex_guard guard(&mutex_);
        auto it = cache_.find(target.location);
        if (it != cache_.end()) return it->second;
    }
    // The caller may not wait on the network. The flag is only ever raised here, never cleared, so
    // one flag can be shared by several conditions and must be reset by whoever owns it.
    if (!target.probe) {
        if (target.probe_needed != nullptr) *target.probe_needed = true;
        return false;
    }
    // The lock is not held while the device is asked: a cache lookup of another device (on
    // the stack's task thread) must not wait for a slow probe.
    probe_result r = probe(target);
    // A network failure is not an answer about the device. Leaving it out of the cache makes the
    // next probing call ask again, whereas a stored no would refuse the location for as long as
    // this condition lives.
    if (r == probe_failed) return false;
    // The lock is taken afresh, so two threads may have probed the same location in the meantime;
    // the later store simply replaces the earlier one.
    pu_mutex_guard guard(&mutex_);
    cache_[target.location] = r == probe_yes;
    return r == probe_yes;
}

void sourcetypecond_exportablediga::dump() const {
    pu_log_dv(kTag, "sourcetypecond_exportablediga:");
}

void sourcetypecond_exportablebdz::dump() const {
    pu_log_dv(kTag, "sourcetypecond_exportablebdz:");
}

// Takes ownership of the condition. The order of calls is the order of evaluation in match().
void sourcetypeconds::add(std::unique_ptr<isourcetypecond> c) {
    pu_log_dv(kTag, "sourcetypeconds::add() id:%08x", id_);
    c->dump();
    conds_.push_back(std::move(c));
}

bool sourcetypeconds::match(const device_probe_target &target) {
    // The conditions are joined by AND and the first failure ends the walk. A tag listed before an
    // exportable condition therefore spares a device that fails the tag both the probe and the
    // probe_needed flag. A group without conditions matches.
    for (auto &c : conds_)
        if (!c->match(target)) return false;
    return true;
}

// --- copy counts ---

int icopycountdetector::read_flags(const pav_didl_object_property *res, int32_t *out) {
    // Three results steer the callers: -1 means the resource says nothing usable and *out is
    // untouched, 0 means *out holds a count of 0 that a subclass may refine, and 1 means *out
    // holds the final count of -1.
    if (res == nullptr) return -1;
    const char *pi = pav_didl_object_attribute_array_get_value(
        res->attributes, pav_didl_get_attribute_name("protocolInfo"));
    if (pi == nullptr) return -1;
    pav_protocol_info info;
    pav_protocol_info_init(&info);
    pav_dlna_params params;
    pav_dlna_params_init(&params);
    int result = -1;
    const char *fourth = nullptr;
    // The steps depend on one another: the DLNA parameters are parsed from the additional info of
    // a successfully parsed protocolInfo. If one step fails, result stays -1.
    if (pav_protocol_info_parse(&info, pi) &&
        (fourth = pav_protocol_info_get_additional_info(&info)) != nullptr &&
        pav_dlna_params_parse(&params, fourth)) {
        const char *flags =
            pu_param_get_value_by_name(pav_dlna_params_get_param(&params), pav_dlna_org_flags());
        if (flags != nullptr) {
            // Flag 12 is tested first and so decides when both flags are set. With neither set the
            // result stays -1.
            if (pav_dlna_flags_is_set(flags, 12)) {
                *out = 0;
                result = 0;
            } else if (pav_dlna_flags_is_set(flags, 13)) {
                *out = -1;
                result = 1;
            }
        }
    }
    // Freed only after the flags text has been read, since it comes out of params. The failed
    // parses above also pass through here.
    pav_dlna_params_free(&params);
    pav_protocol_info_free(&info);
    return result;
}

// The default detector, used by a source type that declares no copyCount. It reports 0 or -1
// straight from the flags and leaves *out unchanged when it returns false.
bool icopycountdetector::get_copy_count(const pav_didl_object *,
                                        const pav_didl_object_property *res, int32_t *out) const {
    int32_t count = 0;
    int r = read_flags(res, &count);
    if (r < 0) return false;
    *out = count;
    return true;
}

// Turns one copyCount entry into a lookup table and makes its qualified name known to the DIDL
// library, where get_copy_count() later looks it up. With prefix "p" and prop "c" the name is
// "p:c"; without a prefix it is just "c".
copycountdetector_common::copycountdetector_common(const std::string &prefix, const std::string &ns,
                                                   const std::string &prop, bool element,
                                                   copy_count_on_empty on_empty,
                                                   const std::vector<std::string> &values)
    : qname_(prefix.empty() ? prop : prefix + ":" + prop), element_(element), on_empty_(on_empty) {
    // The position in the list is the copy count, so the first value stands for 0 and the tenth
    // for 9. If a value is listed twice, the later position overwrites the earlier one.
    for (size_t i = 0; i < values.size() && i < 10; ++i)
        values_[values[i]] = static_cast<int32_t>(i);
    if (!prefix.empty() && !ns.empty() && !pav_didl_register_namespace(prefix.c_str(), ns.c_str()))
        pu_log_wv(kTag, "cannot register the namespace prefix %s for %s", prefix.c_str(),
                  ns.c_str());
    bool ok = element
                  ? pav_didl_register_element_name(qname_.c_str(), PAV_DIDL_VALUE_TYPE_STRING)
                  : pav_didl_register_attribute_name(qname_.c_str(), PAV_DIDL_VALUE_TYPE_STRING);
    // A failed registration is only logged and the detector is still built. If the later name
    // lookup gives NULL, the property is treated as missing and on_empty decides.
    if (!ok) pu_log_wv(kTag, "cannot register the copy-count name %s", qname_.c_str());
}

// The DLNA flags are consulted first, and the declared element or attribute refines the count only
// when they gave result 0. False means the resource could not be judged, and *out is then
// unchanged.
bool copycountdetector_common::get_copy_count(const pav_didl_object *object,
                                              const pav_didl_object_property *res,
                                              int32_t *out) const {
    int32_t count = 0;
    int r = read_flags(res, &count);
    if (r < 0) return false;
    // The flags already settled the count at -1, so the declared property is not looked at.
    if (r == 1) {
        *out = count;
        return true;
    }
    // The two branches differ when the property is missing and onEmpty is "auto": the element
    // branch keeps the 0 that came from the flags, while the attribute branch gives -1.
    if (element_) {
        // The array search takes the library's own name pointer rather than the text of qname_.
        // NULL means the name is not registered and counts as a missing element.
        const char *name = pav_didl_get_element_name(qname_.c_str());
        const pav_didl_object_property *p =
            name != nullptr && object != nullptr
                ? pav_didl_object_property_array_find(object->properties, name, 0)
                : nullptr;
        if (p != nullptr) {
            // Element values are compared whole. A NULL value is looked up as an empty string, and
            // a value that is not in the list gives -1, not the on_empty result.
            auto it = values_.find(p->value != nullptr ? p->value : "");
            count = it != values_.end() ? it->second : -1;
        } else if (on_empty_ == copy_count_on_empty_copy) {
            count = -1;
        } else if (on_empty_ == copy_count_on_empty_move) {
            count = 0;
        }
    } else {
        // The count starts at -1, which also covers a text that matches no listed value and an
        // absent attribute under "copy" or "auto".
        count = -1;
        const char *name = pav_didl_get_attribute_name(qname_.c_str());
        // res cannot be NULL here, because read_flags() returns -1 for a NULL resource and the
        // method has then already left.
        const char *v = name != nullptr
                            ? pav_didl_object_attribute_array_get_value(res->attributes, name)
                            : nullptr;
        if (v != nullptr) {
            std::string text = v;
            for (const auto &[value, n] : values_) {
                // The listed value has to sit at the end of the attribute text. With the value
                // "n3" and the text "xx_n3" it is found at 3, and 3 + 2 equals the length 5, so
                // the position of "n3" in the list becomes the count.
                size_t at = text.find(value);
                if (at != std::string::npos && at + value.size() == text.size()) {
                    count = n;
                    break;
                }
            }
        } else if (on_empty_ == copy_count_on_empty_move) {
            count = 0;
        }
    }
    *out = count;
    return true;
}

// --- source types ---

isourcetype::isourcetype(std::string id)
    : detector(std::make_unique<icopycountdetector>()), id_(std::move(id)) {}

// The groups, one per format element, are alternatives: the first that matches is enough, and a
// type without a format matches no device.
bool isourcetype::is_target(const device_probe_target &target) {
    for (auto &g : groups)
        if (g->match(target)) return true;
    return false;
}

bool isourcetype::get_copy_count(const pav_didl_object *object, const pav_didl_object_property *res,
                                 int32_t *out) const {
    // The detector exists from construction on and is replaced only by another complete one, so no
    // NULL check is needed.
    return detector->get_copy_count(object, res, out);
}

// --- the file ---

bool sourcetypemgr::parse_format(isourcetype *type, xmlNode *format) {
    // The random id only ties together the log lines of one group; matching does not use it.
    auto group = std::make_unique<sourcetypeconds>(static_cast<uint32_t>(rand()));
    for (xmlNode *n = format->children; n != nullptr; n = n->next) {
        if (is_ads(n, "tag")) {
            std::string ns, name, value, condition;
            if (!attr(n, "ns", &ns) || !attr(n, "name", &name) ||
                !attr(n, "condition", &condition)) {
                ADS_FAIL_STEP("a tag lacks its ns, name or condition");
                return false;
            }
            // The value is optional, since a condition such as "any" ignores it. When absent it
            // stays empty.
            attr(n, "value", &value);
            group->add(std::make_unique<sourcetypecond_tag>(
                ns, name, value, sourcetypecond_tag::code_of(condition.c_str())));
        } else if (is_ads(n, "exportableDiga")) {
            group->add(std::make_unique<sourcetypecond_exportablediga>());
        } else if (is_ads(n, "exportableBdz")) {
            group->add(std::make_unique<sourcetypecond_exportablebdz>());
        }
    }
    pu_log_dv(kTag, "isourcetype::add_cond() type[%s] cond_id[%08x]", type->get_id().c_str(),
              group->id());
    type->groups.push_back(std::move(group));
    return true;
}

// Builds one source type from its element. Several format elements add up as alternatives and
// several allowedWriteStatus lists are joined, while for copyCount, chapter and periodicSync the
// last entry replaces the earlier ones. Elements with other names are skipped.
bool sourcetypemgr::parse_source(xmlNode *source) {
    std::string id;
    if (!attr(source, "type", &id)) {
        ADS_FAIL_STEP("a source has no type");
        return false;
    }
    auto type = std::make_unique<isourcetype>(id);
    for (xmlNode *n = source->children; n != nullptr; n = n->next) {
        if (is_ads(n, "format")) {
            if (!parse_format(type.get(), n)) return false;
        } else if (is_ads(n, "copyCount")) {
            std::string ns, prefix, prop, kind, on_empty, content;
            attr(n, "ns", &ns);
            attr(n, "prefix", &prefix);
            if (!attr(n, "prop", &prop) || !attr(n, "type", &kind)) {
                ADS_FAIL_STEP("a copy count lacks its prop or type");
                return false;
            }
            // A missing onEmpty means "auto", but an unknown word fails the load instead of
            // falling back to it.
            copy_count_on_empty mode = copy_count_on_empty_auto;
            if (attr(n, "onEmpty", &on_empty)) {
                if (strcasecmp(on_empty.c_str(), "auto") == 0)
                    mode = copy_count_on_empty_auto;
                else if (strcasecmp(on_empty.c_str(), "copy") == 0)
                    mode = copy_count_on_empty_copy;
                else if (strcasecmp(on_empty.c_str(), "move") == 0)
                    mode = copy_count_on_empty_move;
                else {
                    ADS_FAIL_STEP("a copy count's onEmpty is neither copy nor move");
                    return false;
                }
            }
            std::vector<std::string> values;
            // Exactly ten values are required because the detector reads a value's position as a
            // count from 0 to 9.
            if (!text_of(n, &content) || !csv(content, &values) || values.size() != 10) {
                ADS_FAIL_STEP("a copy count does not list ten values");
                return false;
            }
            // This replaces the default detector made by the constructor. A type beginning with
            // "elem", in lower case, selects an element; another non-empty word selects an
            // attribute.
            type->detector = std::make_unique<copycountdetector_common>(
                prefix, ns, prop, kind.compare(0, 4, "elem") == 0, mode, values);
        } else if (is_ads(n, "chapter")) {
            if (!attr(n, "type", &type->chapter_type)) {
                ADS_FAIL_STEP("a chapter entry has no type");
                return false;
            }
        } else if (is_ads(n, "allowedWriteStatus")) {
            std::string content;
            std::vector<std::string> values;
            if (!text_of(n, &content) || !csv(content, &values)) {
                ADS_FAIL_STEP("allowedWriteStatus is not a comma-separated list");
                return false;
            }
            for (auto &v : values) {
                pu_log_dv(kTag, "isourcetype::set_allowed_write_status(): %s", v.c_str());
                type->allowed_write_statuses.push_back(v);
            }
        } else if (is_ads(n, "periodicSync")) {
            std::string interval, forcibility;
            uint32_t seconds = 0;
            pu_bool force = false;
            // Both attributes are mandatory and are checked before either field is set, so a bad
            // entry never leaves an interval without its forcibility.
            if (!attr(n, "interval", &interval) || !attr(n, "forcibility", &forcibility) ||
                pu_str_scan_uint32(interval.c_str(), &seconds) == 0 ||
                !pupnp_boolean_scan(forcibility.c_str(), &force)) {
                ADS_FAIL_STEP("a periodicSync entry lacks a valid interval or forcibility");
                return false;
            }
            type->periodic_sync_interval = seconds;
            type->periodic_sync_forcibility = force;
        }
    }
    // The type joins the list only once its whole element has been accepted. The order of this
    // list matters, because identify() and find() take the first hit.
    types_.push_back(std::move(type));
    return true;
}

// Loading is all or nothing: one bad source discards the manager and returns NULL. A document
// whose root is "ads" but which declares no sources gives an empty manager, not a failure. The
// name is used for the parser and the log.
std::unique_ptr<sourcetypemgr> sourcetypemgr::read_memory(const char *bytes, size_t length,
                                                          const char *name) {
    // read_outside_xml() refuses the same size, but only with NULL; testing here as well lets the
    // log say why.
    if (length > ads_sourcetype_max_file_bytes) {
        pu_log_ev(kTag, "%s is larger than %u bytes", name, ads_sourcetype_max_file_bytes);
        pu_log_ev(kTag, "fail to parse %s", name);
        return nullptr;
    }
    xmlDoc *doc = read_outside_xml(bytes, length, name, kParseOptions);
    xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    std::unique_ptr<sourcetypemgr> m;
    if (root != nullptr && is_ads(root, "ads")) {
        m.reset(new sourcetypemgr);
        // m is tested on each pass because a failed source resets it. The break below leaves only
        // the inner loop, and without the test the next sources element would be parsed through a
        // null manager.
        for (xmlNode *s = root->children; m && s != nullptr; s = s->next) {
            if (!is_ads(s, "sources")) continue;
            for (xmlNode *src = s->children; src != nullptr; src = src->next) {
                if (!is_ads(src, "source")) continue;
                if (!m->parse_source(src)) {
                    m.reset();
                    break;
                }
            }
        }
    }
    // The document goes away on success too, so a source type must hold copies of its settings and
    // never a node or a pointer into the document.
    if (doc != nullptr) xmlFreeDoc(doc);
    if (!m) pu_log_ev(kTag, "fail to parse %s", name);
    return m;
}

std::unique_ptr<sourcetypemgr> sourcetypemgr::read_file(const char *path) {
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        pu_log_ev(kTag, "cannot open %s", path);
        pu_log_ev(kTag, "fail to parse %s", path);
        return nullptr;
    }
    std::string bytes;
    char chunk[4096];
    size_t n;
    // Reading stops once the limit is passed, so a huge file costs at most the limit plus one
    // chunk of memory. The excess is kept on purpose: it makes read_memory() see a size above the
    // limit and refuse the file rather than parse a cut one.
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0 &&
           bytes.size() <= ads_sourcetype_max_file_bytes)
        bytes.append(chunk, n);
    fclose(f);
    return read_memory(bytes.data(), bytes.size(), path);
}

// The first type in file order that accepts the device wins, so a narrow type has to be listed
// before a broad one. *out is empty when none accepts, which includes the case where a needed
// probe has not been answered yet.
void sourcetypemgr::identify(std::string *out, const device_probe_target &target) const {
    out->clear();
    for (auto &t : types_) {
        if (t->is_target(target)) {
            *out = t->get_id();
            return;
        }
    }
}

// The manager keeps ownership, so the pointer is valid only as long as the manager. NULL means the
// id is unknown.
isourcetype *sourcetypemgr::find(const std::string &id) const {
    for (auto &t : types_)
        if (t->get_id() == id) return t.get();
    return nullptr;
}

// True with *out NULL means there is no getter to use: the type is unknown, names no chapter type,
// or names one without a registered kind. False is returned only when a matching kind could not
// create its getter. On success the getter is handed to the caller.
bool sourcetypemgr::make_chapter_getter(const std::string &type_id, const char *control_url,
                                        const pu_ip *sender, chapter_getter **out) const {
    *out = nullptr;
    isourcetype *t = find(type_id);
    if (t == nullptr || t->chapter_type.empty()) return true;
    for (const chapter_getter_kind &k : kinds_) {
        if (k.get_id == nullptr || k.create == nullptr || t->chapter_type != k.get_id()) continue;
        // The control URL is passed only to a kind that asks for it; another kind gets NULL even
        // when the caller supplied a URL.
        chapter_getter *g = k.create(k.takes_control_url ? control_url : nullptr);
        if (g == nullptr) {
            pu_log_wv(kTag, "cannot create the chapter getter %s for %s", t->chapter_type.c_str(),
                      control_url != nullptr ? control_url : "");
            return false;
        }
        if (sender != nullptr) g->source_address = *sender;
        *out = g;
        return true;
    }
    return true;
}

// Returns the absolute form of a URL element, such as SCPDURL or controlURL, of the device's
// ContentDirectory service. An empty string covers every failure, from a NULL device to a
// reference that cannot be resolved, so callers test only for empty.
std::string get_service_url(xmlNode *device, const char *location, const char *element) {
    if (device == nullptr) return "";
    xmlNode *list = pu_xml_dom_find_element(device->children, kDeviceNs, "serviceList");
    if (list == nullptr) return "";
    pu_uchar_array buf;
    pu_uchar_array_init(&buf);
    std::string url;
    for (xmlNode *s = list->children; s != nullptr; s = s->next) {
        if (s->type != XML_ELEMENT_NODE || !pu_xml_dom_element_equal_name(s, kDeviceNs, "service"))
            continue;
        const char *type =
            pu_xml_dom_find_element_text_str(s->children, kDeviceNs, "serviceType", &buf);
        std::string st = type != nullptr ? type : "";
        const std::string base = "urn:schemas-upnp-org:service:ContentDirectory:";
        if (st.compare(0, base.size(), base) != 0) continue;
        uint32_t version = 0;
        // The number after the last colon must be at least 1, so "ContentDirectory:2" is accepted
        // and "ContentDirectory:0" is passed over in favour of a later service.
        if (pu_str_scan_uint32(st.c_str() + base.size(), &version) == 0 || version < 1) continue;
        const char *text = pu_xml_dom_find_element_text_str(s->children, kDeviceNs, element, &buf);
        // The first acceptable ContentDirectory decides: if it lacks the element the result is
        // empty, and later services are not tried.
        if (text == nullptr) break;
        std::string ref = text;
        pu_uchar_array resolved;
        pu_uchar_array_init(&resolved);
        // Relative references are resolved against the description's location. The copy is bounded
        // by the array's count, so it does not depend on the resolved bytes being terminated.
        if (pu_uri_resolve(location, ref.c_str(), &resolved) && pu_array_count(&resolved) > 0)
            url.assign(static_cast<const char *>(pu_array_get_pos(&resolved, 0)),
                       strnlen(static_cast<const char *>(pu_array_get_pos(&resolved, 0)),
                               pu_array_count(&resolved)));
        pu_array_free(&resolved);
        break;
    }
    pu_array_free(&buf);
    return url;
}

}  // namespace pemra::dmsp::ads

// --- the probes ---

namespace pemra::dmsp::ads {

namespace {

constexpr uint32_t kScpdMaxBytes = 1000000;

// A probe goes only to the address the device was heard from: a description naming another
// host (or the box itself) must not steer the box's requests elsewhere.
bool url_is_senders(const std::string &url, const pu_ip *sender) {
    // Without a known sender there is nothing to compare with, so the URL is refused.
    if (sender == nullptr || sender->addrlen == 0) return false;
    pu_uri uri;
    pu_uri_init(&uri);
    bool ok = false;
    if (pu_uri_parse(&uri, url.c_str())) {
        const char *host = pu_uri_get_host(&uri);
        pu_ip ip;
        pu_ip_init(&ip);
        // The host has to convert to an address equal to the sender's. Loopback is refused even
        // when the sender itself is loopback, which keeps probes away from services on this
        // machine.
        ok = host != nullptr && pu_ip_set(&ip, host, 0) && pu_ip_addr_equal(&ip, sender) &&
             !pu_ip_is_loopback(&ip);
    }
    pu_uri_free(&uri);
    if (!ok)
        pu_log_wv(kTag, "probe of %s refused: not the address the device was heard from",
                  url.c_str());
    return ok;
}

bool has_action(xmlDoc *doc, const char *action_name) {
    constexpr const char *kServiceNs = "urn:schemas-upnp-org:service-1-0";
    xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    // A NULL document, as left by a failed or refused parse, simply has no action, so the caller
    // need not check for it.
    if (root == nullptr) return false;
    xmlNode *list = pu_xml_dom_find_element(root->children, kServiceNs, "actionList");
    if (list == nullptr) return false;
    pu_uchar_array buf;
    pu_uchar_array_init(&buf);
    bool found = false;
    for (xmlNode *a = list->children; !found && a != nullptr; a = a->next) {
        if (a->type != XML_ELEMENT_NODE || !pu_xml_dom_element_equal_name(a, kServiceNs, "action"))
            continue;
        const char *name = pu_xml_dom_find_element_text_str(a->children, kServiceNs, "name", &buf);
        // The action name is compared exactly, including case, unlike the tag conditions.
        found = name != nullptr && strcmp(name, action_name) == 0;
    }
    pu_array_free(&buf);
    return found;
}

// 1 the SCPD lists the action, 0 it does not (or is no XML, or too long), -1 network failure.
int scpd_has_get_container_ids(const std::string &url) {
    pu_http_client c;
    if (!pu_http_client_init(&c, 8192, 256)) return -1;
    pu_http_client_set_remote_only(&c, true);
    // Stays -1 unless a complete answer is judged below, so a failed request is reported as a
    // network failure and the probe will be repeated.
    int result = -1;
    char status[4] = {0};
    pu_str_array headers;
    pu_str_array_init(&headers);
    if (pu_http_client_set_uri(&c, url.c_str()) &&
        pu_http_client_request(&c, "GET", nullptr, nullptr, status, &headers, 10000, 10000,
                               30000)) {
        std::string body;
        char piece[256];
        bool ok = true;
        while (!pu_http_client_is_response_body_eos(&c)) {
            uint32_t got = 0;
            if (!pu_http_client_read_body(&c, piece, sizeof piece, 30000, &got)) {
                ok = false;
                break;
            }
            // A read that succeeds without data ends the loop rather than spinning; what has
            // arrived so far is then judged as the whole body.
            if (got == 0) break;
            body.append(piece, got);
            // The test follows the append, so the body can exceed the limit by at most one
            // 256-byte piece. The size is looked at again after the loop to tell an overlong body
            // from a complete one.
            if (body.size() > kScpdMaxBytes) break;
        }
        if (!ok) {
            result = -1;
        } else if (body.size() > kScpdMaxBytes) {
            pu_log_wv(kTag, "the SCPD at %s is longer than %u bytes", url.c_str(), kScpdMaxBytes);
            result = 0;
        } else {
            // This reader has its own size limit and refuses a DOCTYPE. In both cases it returns
            // NULL, which becomes the definite answer 0 and not a network failure.
            xmlDoc *doc = read_outside_xml(
                body.data(), body.size(), "service_description",
                XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS | XML_PARSE_NONET);
            result = has_action(doc, "X_p9E_GetContainerIDs") ? 1 : 0;
            if (doc != nullptr) xmlFreeDoc(doc);
        }
    } else {
        pu_log_wv(kTag, "cannot fetch the SCPD at %s", url.c_str());
    }
    pu_str_array_free(&headers);
    pu_http_client_free(&c);
    return result;
}

}  // namespace

// Asks in two stages: the SCPD must list the action, and then a real call must return a non-empty
// list. Definite answers come back as yes or no and are cached by match(); only network trouble
// gives probe_failed.
sourcetypecond_exportable::probe_result sourcetypecond_exportablediga::probe(
    const device_probe_target &target) {
    std::string scpd = get_service_url(target.device, target.location, "SCPDURL");
    std::string control = get_service_url(target.device, target.location, "controlURL");
    if (scpd.empty() || control.empty()) return probe_no;
    // Both URLs are checked before the first request, because the control URL is contacted later
    // and need not share the SCPD's host.
    if (!url_is_senders(scpd, target.sender) || !url_is_senders(control, target.sender))
        return probe_no;
    int listed = scpd_has_get_container_ids(scpd);
    if (listed < 0) return probe_failed;
    if (listed == 0) return probe_no;
    pu_elapse e;
    pu_elapse_start(&e);
    // Up to ten attempts with a 10 ms pause before all but the first, so the pauses add at most 90
    // ms to the time of the calls. The first successful call ends the loop, whatever it returned.
    for (uint32_t i = 0; i < 10; ++i) {
        if (i > 0) usleep(10000);
        pu_uchar_array ids;
        pu_uchar_array_init(&ids);
        char status[4] = {0};
        // Reset for each attempt, because both are freed after the call whether it succeeded or
        // not.
        char *code = nullptr, *description = nullptr;
        bool ok = dmspu_soap_client_cds_x_p9e_get_container_ids(control.c_str(), "VGA-TS", &ids,
                                                                status, &code, &description);
        pu_alloc_free(code);
        pu_alloc_free(description);
        // Worked out before ids is freed. The count is tested first so that the first byte is read
        // only when there is one; a leading zero byte means an empty string.
        bool empty = pu_array_count(&ids) == 0 || pu_uchar_array_get_pos(&ids, 0) == 0;
        pu_array_free(&ids);
        if (ok) {
            pu_log_dv(kTag, "is_diga_dn_supported: %u/%u (%u msec) [%s]", i, 10u,
                      static_cast<unsigned>(pu_elapse_total(&e)), control.c_str());
            return empty ? probe_no : probe_yes;
        }
    }
    // Ten failed calls are treated as a passing condition, so nothing is cached and a later probe
    // starts again.
    return probe_failed;
}

// Looks in the description first and contacts the device only when that does not settle the
// matter.
sourcetypecond_exportable::probe_result sourcetypecond_exportablebdz::probe(
    const device_probe_target &target) {
    if (target.device == nullptr) return probe_no;
    pu_uchar_array buf;
    pu_uchar_array_init(&buf);
    const char *sync = pu_xml_dom_find_element_text_str(
        target.device->children, "urn:schemas-sony-com:av", "videoAutoSyncContainer", &buf);
    // Only the presence of the text matters, so it is noted before the buffer is freed.
    bool has_sync = sync != nullptr;
    pu_array_free(&buf);
    if (has_sync) return probe_yes;
    std::string control = get_service_url(target.device, target.location, "controlURL");
    if (control.empty() || !url_is_senders(control, target.sender)) return probe_no;
    pu_elapse e;
    pu_elapse_start(&e);
    pu_uchar_array result;
    pu_uchar_array_init(&result);
    uint32_t returned = 0, total = 0, update = 0;
    // Must start out zeroed: the last line of this method reads a still empty status as no answer
    // from the server.
    char status[4] = {0};
    char *code = nullptr, *description = nullptr;
    // BrowseMetadata asks about the one object named, not its children, so a server that has it
    // reports exactly one returned entry.
    bool ok = dmspu_soap_client_cds_browse(control.c_str(), "AllVideoTakes", "BrowseMetadata", "",
                                           0, 0, "", &result, &returned, &total, &update, status,
                                           &code, &description);
    pu_alloc_free(code);
    pu_alloc_free(description);
    pu_array_free(&result);
    if (ok) {
        pu_log_dv(kTag, "is_bdz_dn_supported: (%u msec) [%s]",
                  static_cast<unsigned>(pu_elapse_total(&e)), control.c_str());
        // A successful call that reports any other number is a definite no, and match() caches it.
        return returned == 1 ? probe_yes : probe_no;
    }
    // A server that answered (with a fault or an HTTP error) gave a definite no; no answer at
    // all is a network failure, asked again next time.
    return status[0] != '\0' ? probe_no : probe_failed;
}

}  // namespace pemra::dmsp::ads
