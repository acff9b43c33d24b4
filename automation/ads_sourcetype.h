// Source types of the automatic downloader, read from its XML settings file (namespace
// "urn:schemas-harlok-com:ads-1-0"): which media servers may be sources (condition groups over
// the device description), how a recording's copy count is found, which chapter getter fits,
// the periodic synchronisation and the upnp:writeStatus values that allow a download.
//
// The file is parsed without network, DTD loading or entity substitution and within
// ads_sourcetype_max_file_bytes; any error fails the whole file. The manager is read-only once
// built, except for the exportable conditions' caches, which have their own locks.
#pragma once

#include <libxml/tree.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "automation/downloader/chapter_getter.h"
#include "av/pav_didl_object.h"
#include "util/net/pu_ip.h"
#include "util/pu_mutex.h"

constexpr uint32_t ads_sourcetype_max_file_bytes = 1000000;
#define ADS_SETTINGS_NAMESPACE "urn:schemas-harlok-com:ads-1-0"

namespace pemra::dmsp::ads {

// The device being identified: its description's device element, the description's URL and
// the address the control point heard it from (probes go to that address only).
struct device_probe_target {
    xmlNode *device = nullptr;
    const char *location = "";
    const pu_ip *sender = nullptr;
    // False: a condition that would have to ask the device answers from its cache only, and
    // without a cached answer sets *probe_needed (when given) and does not match.
    bool probe = true;
    bool *probe_needed = nullptr;
};

class isourcetypecond {
public:
    virtual bool match(const device_probe_target &target) = 0;
    virtual void dump() const = 0;
    virtual ~isourcetypecond() = default;
};

class sourcetypecond_tag : public isourcetypecond {
public:
    // Condition codes of the condition attribute.
    enum code : int32_t {
        invalid = 0,
        equal = 1,
        not_equal,
        contain,
        not_contain,
        start_with,
        not_start_with,
        end_with,
        not_end_with,
        any,
    };
    sourcetypecond_tag(std::string ns, std::string name, std::string value, int32_t code)
        : ns_(std::move(ns)), name_(std::move(name)), value_(std::move(value)), code_(code) {}
    // The code of a condition text, ignoring ASCII case; 0 for any other text.
    static int32_t code_of(const char *text);
    bool match(const device_probe_target &target) override;
    void dump() const override;

private:
    std::string ns_, name_, value_;
    int32_t code_;
};

// The two probes of a server's abilities, cached per location. Only a definite answer is
// cached: a probe that failed on the network is asked again next time.
class sourcetypecond_exportable : public isourcetypecond {
public:
    sourcetypecond_exportable();
    ~sourcetypecond_exportable() override;
    bool match(const device_probe_target &target) override;
    // Probes are switched off process-wide (tools and fuzzers): the answer is then false and
    // nothing is cached.
    static void set_probes_enabled(bool on);

protected:
    enum probe_result { probe_no, probe_yes, probe_failed };
    virtual probe_result probe(const device_probe_target &target) = 0;

private:
    std::map<std::string, bool> cache_;
    pu_mutex mutex_;
};

class sourcetypecond_exportablediga : public sourcetypecond_exportable {
public:
    void dump() const override;

protected:
    probe_result probe(const device_probe_target &target) override;
};

class sourcetypecond_exportablebdz : public sourcetypecond_exportable {
public:
    void dump() const override;

protected:
    probe_result probe(const device_probe_target &target) override;
};

class sourcetypeconds {
public:
    explicit sourcetypeconds(uint32_t id) : id_(id) {}
    void add(std::unique_ptr<isourcetypecond> c);
    bool match(const device_probe_target &target);
    uint32_t id() const { return id_; }

private:
    uint32_t id_;
    std::vector<std::unique_ptr<isourcetypecond>> conds_;
};

enum copy_count_on_empty {
    copy_count_on_empty_auto = 0,
    copy_count_on_empty_copy,
    copy_count_on_empty_move
};

// -1 copying is free; 0 moving takes the last copy away; 1..9 copies left.
class icopycountdetector {
public:
    virtual ~icopycountdetector() = default;
    // The DLNA flags of the res decide a move resource (bit 12: 0 so far) or a copy resource
    // (bit 13: -1, final); without either the count is unknown.
    virtual bool get_copy_count(const pav_didl_object *object, const pav_didl_object_property *res,
                                int32_t *out) const;

protected:
    // 1: final answer in *out; 0: a move resource, go on; -1: unknown.
    static int read_flags(const pav_didl_object_property *res, int32_t *out);
};

class copycountdetector_common : public icopycountdetector {
public:
    // values: exactly 10 texts mapping to 0..9; registers the names with the DIDL-Lite parser.
    copycountdetector_common(const std::string &prefix, const std::string &ns,
                             const std::string &prop, bool element, copy_count_on_empty on_empty,
                             const std::vector<std::string> &values);
    bool get_copy_count(const pav_didl_object *object, const pav_didl_object_property *res,
                        int32_t *out) const override;

private:
    std::string qname_;
    bool element_;
    copy_count_on_empty on_empty_;
    std::map<std::string, int32_t> values_;
};

class isourcetype {
public:
    explicit isourcetype(std::string id);
    virtual ~isourcetype() = default;
    virtual bool is_target(const device_probe_target &target);
    virtual const std::string &get_id() const { return id_; }
    virtual bool get_copy_count(const pav_didl_object *object, const pav_didl_object_property *res,
                                int32_t *out) const;

    std::vector<std::unique_ptr<sourcetypeconds>> groups;
    std::unique_ptr<icopycountdetector> detector;
    std::string chapter_type;
    uint32_t periodic_sync_interval = 0;
    bool periodic_sync_forcibility = false;
    std::vector<std::string> allowed_write_statuses;

private:
    std::string id_;
};

// The chapter getter kinds, handed in by whoever links the chapter modules: each kind's id
// and its constructor (control_url is NULL for the kinds that do not call the server).
struct chapter_getter_kind {
    const char *(*get_id)(void) = nullptr;
    chapter_getter *(*create)(const char *control_url) = nullptr;
    bool takes_control_url = false;
};

class sourcetypemgr {
public:
    // The manager read from the file, or NULL ("fail to parse %s" logged).
    static std::unique_ptr<sourcetypemgr> read_file(const char *path);
    // The same from bytes in memory; name is used in logs.
    static std::unique_ptr<sourcetypemgr> read_memory(const char *bytes, size_t length,
                                                      const char *name);

    // The id of the first type, in file order, that accepts the device; empty when none.
    void identify(std::string *out, const device_probe_target &target) const;
    // The type whose id equals id exactly, or NULL.
    isourcetype *find(const std::string &id) const;
    // In order tshr, sony, panasonic, toshiba.
    void set_chapter_getter_kinds(const std::vector<chapter_getter_kind> &kinds) { kinds_ = kinds; }
    // The getter of the type's chapter kind for a source with that ContentDirectory control URL,
    // its source_address set to the source's sender; *out NULL when the type names no kind.
    // False only when the chosen getter cannot be created.
    bool make_chapter_getter(const std::string &type_id, const char *control_url,
                             const pu_ip *sender, chapter_getter **out) const;

    const std::vector<std::unique_ptr<isourcetype>> &types() const { return types_; }

private:
    bool parse_source(xmlNode *source);
    bool parse_format(isourcetype *type, xmlNode *format);

    std::vector<std::unique_ptr<isourcetype>> types_;
    std::vector<chapter_getter_kind> kinds_;
};

// An XML document from outside, at most ads_sourcetype_max_file_bytes, parsed without network
// or entity substitution; NULL when it does not parse or declares a document type.
xmlDoc *read_outside_xml(const char *bytes, size_t length, const char *name, int options);

// The first ContentDirectory (version 1 or higher) service of the device element: the text of
// its element (e.g. "SCPDURL", "controlURL") resolved against the location; empty when absent.
std::string get_service_url(xmlNode *device, const char *location, const char *element);

}  // namespace pemra::dmsp::ads
