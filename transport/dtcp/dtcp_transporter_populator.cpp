// The DTCP transporter populator.
#include "transport/dtcp/dtcp_transporter_populator.h"

#include <string.h>

#include <vector>

#include "av/pav_xml.h"
#include "metadata/pmetadata_format_support.h"
#include "platform/drm/pdrm_media.h"
#include "transport/dtcp/dtcp_transporter.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"

namespace {

const char kTag[] = "dtcp_transporter_populator";
const char kId[] = "43de178a-7f49-4401-ae55-d046758b3839";
// Bound on the res elements one item may have.
const int kMaxResources = 1000;

// The cast relies on head being the first member of dtcp_transporter_populator, so both pointers
// hold the same address. Pass only populators made by dtcp_transporter_populator_create.
dtcp_transporter_populator *self(pmetadata_populator *p) {
    return reinterpret_cast<dtcp_transporter_populator *>(p);
}

// The first three fields and the fourth; false with fewer than four fields.
bool split_fields(const std::string &value, std::string fields[4]) {
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        size_t end = value.find(':', start);
        // A value with too few colons fails here, after the fields found so far have been written,
        // so callers must not read fields after a false.
        if (end == std::string::npos) return false;
        fields[i] = value.substr(start, end - start);
        start = end + 1;
    }
    // Everything after the third colon belongs to the fourth field, further colons included:
    // "a:b:c:d:e" gives "a", "b", "c" and "d:e".
    fields[3] = value.substr(start);
    return true;
}

std::vector<std::string> split_params(const std::string &field) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < field.size()) {
        size_t end = field.find(';', start);
        if (end == std::string::npos) end = field.size();
        // Empty parameters are dropped, so "a;;b;" gives just "a" and "b", and joining them again
        // cannot produce doubled or trailing semicolons.
        if (end > start) out.push_back(field.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool starts_with(const std::string &s, const char *prefix) {
    // compare stops at the end of s, so a string shorter than the prefix is simply unequal and
    // needs no length check.
    return s.compare(0, strlen(prefix), prefix) == 0;
}

std::string protocol_info_of(xmlNode *res, bool *present) {
    pu_uchar_array buffer;
    pu_uchar_array_init(&buffer);
    const char *text = pav_xml_get_attribute_value2(res, "protocolInfo", &buffer);
    *present = text != nullptr;
    // The text is copied before the buffer is freed, so the result does not depend on where the
    // attribute text was stored. A missing attribute gives an empty string, and present tells it
    // apart from an attribute that is really empty.
    std::string out = text != nullptr ? text : "";
    pu_array_free(&buffer);
    return out;
}

// Removes the item's res elements whose protocol is "internal"; false when a res has no
// protocolInfo that parses.
bool remove_internal_res(xmlNode *item) {
    // The nodes to remove are collected first and freed after the loop, because freeing one inside
    // the loop would take away the n->next the loop steps through. It also means that a false
    // return has removed nothing.
    std::vector<xmlNode *> gone;
    int seen = 0;
    for (xmlNode *n = item->children; n != nullptr && seen < kMaxResources; n = n->next) {
        if (n->type != XML_ELEMENT_NODE || !pav_xml_element_name_equal(n, "res")) continue;
        ++seen;
        bool present = false;
        std::string fields[4];
        // protocol_info_of has to run before present is read; the left-to-right evaluation of ||
        // guarantees it.
        if (!split_fields(protocol_info_of(n, &present), fields) || !present) return false;
        if (fields[0] == "internal") gone.push_back(n);
    }
    for (xmlNode *n : gone) {
        // xmlFreeNode does not detach a node from its parent and siblings, so it has to be
        // unlinked first or the tree would keep pointers to freed memory.
        xmlUnlinkNode(n);
        xmlFreeNode(n);
    }
    return true;
}

// Rewrites the first res in place: protocolInfo first, then the transporter attribute, then the
// removal of internal res elements, and last the hooks. Any failing step ends the call with false,
// and changes already made to doc are not undone.
pu_bool populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    dtcp_transporter_populator *p = self(populator);
    xmlNode *item = pmetadata_find_item(doc);
    xmlNode *res = item != nullptr ? pav_xml_find_element(item->children, "res") : nullptr;
    pmedia_source *source = metadata != nullptr ? metadata->source : nullptr;
    // The type is compared before the path is read, since the path getter is meant for file
    // sources. Any other source leaves path NULL and is refused below.
    const char *path = source != nullptr && source->type_id == pmedia_file_source_get_type_id()
                           ? pmedia_file_source_get_path(source)
                           : nullptr;
    if (res == nullptr || path == nullptr) {
        pu_log_e(kTag, "the item has no res or the metadata no container path");
        return false;
    }
    bool present = false;
    std::string modified;
    // The port is passed by address and is never NULL here, so an AKE address is always demanded.
    // While ake_port is still 0 the call fails, so dtcp_transporter_populator_set_ake_port has to
    // come before the first populate.
    if (!dtcp_transporter_populator_modify_protocol_info(protocol_info_of(res, &present), path,
                                                         &p->ake_port, &modified) ||
        !present || !pav_xml_set_attribute(res, "protocolInfo", modified.c_str())) {
        pu_log_ev(kTag, "cannot make the DTCP protocolInfo of %s", path);
        return false;
    }
    if (!pav_xml_set_attribute(res, "pemra:transporter", "dtcp")) return false;
    if (!remove_internal_res(item)) {
        pu_log_ev(kTag, "cannot remove the internal res of %s", path);
        return false;
    }
    // The hooks run last so that they see the finished document, and a refusing hook makes the
    // whole populate fail.
    if (!p->post_populate_hooks->invoke(p->post_populate_hooks, populator, metadata, doc,
                                        nullptr)) {
        pu_log_ev(kTag, "the hooks after populating %s failed", path);
        return false;
    }
    return true;
}

pu_bool is_mime_type_supported(pmetadata_populator *, const char *mime_type) {
    return mime_type != nullptr && media_dtcp_is_mime_type_supported(mime_type) != 0;
}

// The tests run from cheap to costly and guard each other: source is checked for NULL before
// type_id is read, and only a file source reaches the existence check.
pu_bool is_target(pmetadata_populator *p, pmedia_source *source, const char *mime_type, xmlDoc *) {
    return is_mime_type_supported(p, mime_type) && source != nullptr &&
           source->type_id == pmedia_file_source_get_type_id() &&
           pmetadata_is_existing_file_source(source);
}

int32_t check_update(pmetadata_populator *, pmedia_source *, const char *, xmlDoc *,
                     int32_t existing) {
    // Only existing decides: 0 asks for an update, any other value for none. The source, MIME type
    // and document are not looked at.
    return existing == 0 ? pmetadata_check_update_update : pmetadata_check_update_none;
}

void destroy(pmetadata_populator *populator) {
    dtcp_transporter_populator *p = self(populator);
    // The list may be NULL, because create calls destroy when making the list failed.
    if (p->post_populate_hooks != nullptr) p->post_populate_hooks->destroy(p->post_populate_hooks);
    pu_alloc_free(p);
}

pu_bool add_hook(pmetadata_populator *populator, const char *hook_type,
                 pmetadata_populator_hook hook, void *user) {
    pmetadata_populator_hook_list *list = self(populator)->post_populate_hooks;
    // A hook type other than post-populate gives false and leaves the list untouched.
    return pmetadata_is_post_populate(hook_type) && list->add(list, hook, user);
}

pu_bool remove_hook(pmetadata_populator *populator, const char *hook_type,
                    pmetadata_populator_hook hook, void *user) {
    pmetadata_populator_hook_list *list = self(populator)->post_populate_hooks;
    return pmetadata_is_post_populate(hook_type) && list->remove(list, hook, user);
}

// Works in two stages so that a bad entry cannot leave a half-rewritten list: all entries are
// rewritten into a vector, then gathered in a fresh array, and only then copied over list. One
// NULL entry, or one with fewer than four fields, fails the whole call.
pu_bool get_protocol_info_list(pmetadata_populator *, const char *, pu_str_array *list) {
    std::vector<std::string> rewritten;
    const uint32_t count = pu_array_count(&list->list);
    for (uint32_t i = 0; i < count; ++i) {
        const char *entry = pu_str_array_get_pos(list, i);
        std::string out;
        if (entry == nullptr ||
            !dtcp_transporter_populator_modify_protocol_info(entry, nullptr, nullptr, &out)) {
            return false;
        }
        rewritten.push_back(out);
    }
    pu_str_array fresh;
    pu_str_array_init(&fresh);
    for (const std::string &s : rewritten) {
        if (!pu_str_array_cato(&fresh, s.c_str())) {
            pu_str_array_free(&fresh);
            return false;
        }
    }
    const bool ok = pu_str_array_copy(list, &fresh);
    // fresh is released whether or not the copy succeeded; list is filled by a copy and does not
    // take it over.
    pu_str_array_free(&fresh);
    return ok;
}

pu_bool refuse_upload_mime(pmetadata_populator *, const char *) {
    return false;
}

pu_bool refuse_upload_profiles(pmetadata_populator *, const char *, pu_str_array *) {
    return false;
}

pu_bool set_parameter(pmetadata_populator *, const char *, const void *) {
    return false;
}

pu_bool get_parameter(pmetadata_populator *, const char *, const void **) {
    return false;
}

}  // namespace

bool dtcp_transporter_populator_modify_protocol_info(const std::string &value, const char *path,
                                                     const uint16_t *ake_port, std::string *out) {
    std::string fields[4];
    if (!split_fields(value, fields)) return false;
    std::string result = fields[0] + ":" + fields[1] + ":";
    if (ake_port != nullptr) {
        // Port 0 means that no port was set, and an address without a usable port must not be
        // published.
        if (*ake_port == 0) return false;
        const size_t semi = fields[2].find(';');
        // The address goes right after the MIME type, ahead of its other parameters. With port
        // 8000, "application/x-dtcp1;A=b" becomes
        // "application/x-dtcp1;DTCP1HOST=[[IP2]];DTCP1PORT=8000;A=b", and a bare
        // "application/x-dtcp1" ends after the port without a semicolon.
        const std::string first =
            semi == std::string::npos ? fields[2] + ";" : fields[2].substr(0, semi + 1);
        const std::string rest = semi == std::string::npos ? "" : fields[2].substr(semi + 1);
        std::string address = "DTCP1HOST=[[IP2]];DTCP1PORT=" + std::to_string(*ake_port);
        if (!rest.empty()) address += ";";
        result += first + address + rest + ":";
    } else {
        result += fields[2] + ":";
    }
    // An entry of the protocol-info list names no container: the flags of a copyable one.
    std::string op = "10";
    std::string flags = "01713000000000000000000000000000";
    if (path != nullptr) get_additional_info(path, &op, &flags);
    // The parameters are walked once in the order PN, OP, CI, FLAGS, and i moves on only when the
    // expected one is there. Old OP and FLAGS values are skipped and new ones written in their
    // place. With the defaults, "DLNA.ORG_PN=X;DLNA.ORG_CI=0" becomes
    // "DLNA.ORG_PN=X;DLNA.ORG_OP=10;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=" and the flags.
    const std::vector<std::string> params = split_params(fields[3]);
    size_t i = 0;
    if (i < params.size() && starts_with(params[i], "DLNA.ORG_PN=")) result += params[i++] + ";";
    if (i < params.size() && starts_with(params[i], "DLNA.ORG_OP=")) ++i;
    result += "DLNA.ORG_OP=" + op + ";";
    if (i < params.size() && starts_with(params[i], "DLNA.ORG_CI=")) result += params[i++] + ";";
    if (i < params.size() && starts_with(params[i], "DLNA.ORG_FLAGS=")) ++i;
    result += "DLNA.ORG_FLAGS=" + flags;
    // Whatever is left follows the flags in its old order, so parameters unknown here survive the
    // rewrite.
    for (; i < params.size(); ++i) result += ";" + params[i];
    *out = result;
    return true;
}

pmetadata_populator *dtcp_transporter_populator_create(void) {
    // The zeroed memory matters: ake_port starts as 0, which means not set, and
    // post_populate_hooks as NULL, which destroy accepts.
    auto *p = static_cast<dtcp_transporter_populator *>(
        pu_alloc_zero(sizeof(dtcp_transporter_populator)));
    if (p == nullptr) {
        pu_log_e(kTag, "out of memory for the DTCP transporter populator");
        return nullptr;
    }
    pmetadata_populator_head_init(&p->head, kId);
    pmetadata_populator_set_external_resource_enabled(&p->head, true);
    pmetadata_populator_set_internal_resource_enabled(&p->head, false);
    p->head.destroy = destroy;
    p->head.is_target = is_target;
    p->head.check_update = check_update;
    p->head.check_stored_object = pmetadata_check_stored_object_none;
    p->head.populate = populate;
    p->head.add_hook = add_hook;
    p->head.remove_hook = remove_hook;
    p->head.is_mime_type_supported = is_mime_type_supported;
    p->head.get_protocol_info_list = get_protocol_info_list;
    p->head.is_upload_mime_type_supported = refuse_upload_mime;
    p->head.get_upload_profile_list = refuse_upload_profiles;
    p->head.set_parameter = set_parameter;
    p->head.get_parameter = get_parameter;
    p->post_populate_hooks = pmetadata_populator_hook_list_create();
    if (p->post_populate_hooks == nullptr) {
        // destroy frees the half-built object here, so the failure path and the normal end share
        // one clean-up.
        destroy(&p->head);
        return nullptr;
    }
    // The caller gets the embedded head and gives the whole object back through head.destroy.
    return &p->head;
}

const char *dtcp_transporter_populator_get_id(void) {
    return kId;
}

void dtcp_transporter_populator_set_ake_port(pmetadata_populator *populator, uint16_t port) {
    // The port is stored unchecked; a 0 shows up later as a failing populate.
    if (populator != nullptr) self(populator)->ake_port = port;
}
