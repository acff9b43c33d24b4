// The populator manager and the calling protocol of population.
#include "metadata/pmetadata_populator_manager.h"

#include "av/pav_didl_writer.h"
#include "av/pav_xml.h"
#include "util/pu_log.h"

namespace {

const char kTag[] = "pmetadata_populator_manager";

uint32_t count(const pmetadata_populator_manager *manager) {
    return pu_array_count(&manager->populators);
}

pmetadata_populator *at(const pmetadata_populator_manager *manager, uint32_t i) {
    return static_cast<pmetadata_populator *>(pu_ptr_array_get_pos(&manager->populators, i));
}

bool is_decided(int32_t answer) {
    return answer == pmetadata_check_update_update || answer == pmetadata_check_update_reparse;
}

xmlDoc *make_document(const pav_didl_object *object) {
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    xmlDoc *doc =
        pav_didl_object_make_xml(object, &text)
            ? pav_xml_parse_memory(static_cast<const char *>(text.data), pu_array_bytes(&text))
            : nullptr;
    pu_array_free(&text);
    return doc;
}

}  // namespace

pu_bool pmetadata_populator_manager_init(pmetadata_populator_manager *manager) {
    pu_ptr_array_init(&manager->populators);
    manager->url_base = nullptr;
    return true;
}

void pmetadata_populator_manager_set_resource_url_base(
    pmetadata_populator_manager *manager, const pmetadata_resource_url_base *url_base) {
    manager->url_base = url_base;
}

pu_bool pmetadata_populator_manager_add_populator(pmetadata_populator_manager *manager,
                                                  pmetadata_populator *populator) {
    if (populator == nullptr) return false;
    if (manager->url_base != nullptr) {
        populator->set_resource_url_base(populator, manager->url_base);
    }
    if (!pu_ptr_array_cato(&manager->populators, populator)) {
        pu_log_e(kTag, "cannot add a populator");
        return false;
    }
    return true;
}

int32_t pmetadata_populator_manager_for_each(pmetadata_populator_manager *manager,
                                             pmetadata_populator_visitor visitor, void *user) {
    int32_t result = 0;
    for (uint32_t i = 0; i < count(manager); ++i) {
        result = visitor(at(manager, i), user);
        if (result == 0) break;
    }
    return result;
}

void pmetadata_populator_manager_free(pmetadata_populator_manager *manager) {
    for (uint32_t i = 0; i < count(manager); ++i) {
        pmetadata_populator *p = at(manager, i);
        p->destroy(p);
    }
    pu_array_free(&manager->populators);
    manager->url_base = nullptr;
}

pu_bool pmetadata_populator_manager_get_protocol_info_list(pmetadata_populator_manager *manager,
                                                           const char *mime_type,
                                                           pu_str_array *list) {
    for (uint32_t i = 0; i < count(manager); ++i) {
        pmetadata_populator *p = at(manager, i);
        if (p->is_mime_type_supported(p, mime_type) &&
            !p->get_protocol_info_list(p, mime_type, list)) {
            return false;
        }
    }
    return true;
}

pu_bool pmetadata_populator_manager_get_upload_profile_list(pmetadata_populator_manager *manager,
                                                            const char *mime_type,
                                                            pu_str_array *list) {
    for (uint32_t i = 0; i < count(manager); ++i) {
        pmetadata_populator *p = at(manager, i);
        if (p->is_upload_mime_type_supported(p, mime_type) &&
            !p->get_upload_profile_list(p, mime_type, list)) {
            return false;
        }
    }
    return true;
}

void pmetadata_populator_manager_populate_new(pmetadata_populator_manager *manager,
                                              pmedia_metadata *metadata, xmlDoc *doc) {
    for (uint32_t i = 0; i < count(manager); ++i) {
        pmetadata_populator *p = at(manager, i);
        if (p->is_target(p, metadata->source, metadata->mime_type, doc) &&
            p->check_update(p, metadata->source, metadata->mime_type, doc, 0) !=
                pmetadata_check_update_none &&
            !p->populate(p, metadata, doc)) {
            pu_log_dv(kTag, "populator %s could not complete a new object", p->id);
        }
    }
}

void pmetadata_populator_manager_update(pmetadata_populator_manager *manager,
                                        pmedia_metadata *metadata, xmlDoc *doc, pu_bool *changed,
                                        pu_bool *reparse) {
    *changed = false;
    *reparse = false;
    for (uint32_t i = 0; i < count(manager); ++i) {
        pmetadata_populator *p = at(manager, i);
        if (!p->is_target(p, metadata->source, metadata->mime_type, doc)) continue;
        const int32_t answer = p->check_update(p, metadata->source, metadata->mime_type, doc, 1);
        if (answer == pmetadata_check_update_reparse) {
            *reparse = true;
            return;
        }
        if (answer != pmetadata_check_update_update) continue;
        if (p->populate(p, metadata, doc)) {
            *changed = true;
        } else {
            pu_log_wv(kTag, "populator %s could not update an object; the others go on", p->id);
        }
    }
}

int32_t pmetadata_populator_manager_check_update(pmetadata_populator_manager *manager,
                                                 pmedia_source *source, const char *mime_type,
                                                 xmlDoc *doc) {
    for (uint32_t i = 0; i < count(manager); ++i) {
        pmetadata_populator *p = at(manager, i);
        if (!p->is_target(p, source, mime_type, doc)) continue;
        const int32_t answer = p->check_update(p, source, mime_type, doc, 1);
        if (is_decided(answer)) return answer;
    }
    return pmetadata_check_update_none;
}

pu_bool pmetadata_populator_manager_check_stored_object(pmetadata_populator_manager *manager,
                                                        pmedia_source *source,
                                                        const char *mime_type,
                                                        const pav_didl_object *object, xmlDoc **doc,
                                                        int32_t *answer) {
    *doc = nullptr;
    *answer = pmetadata_check_update_none;
    for (uint32_t i = 0; i < count(manager); ++i) {
        pmetadata_populator *p = at(manager, i);
        int32_t a = pmetadata_check_update_none;
        if (p->check_stored_object != nullptr) {
            a = p->check_stored_object(p, source, mime_type, object);
        } else {
            if (*doc == nullptr && (*doc = make_document(object)) == nullptr) {
                pu_log_wv(kTag, "a stored object cannot be made a document");
                return false;
            }
            if (p->is_target(p, source, mime_type, *doc)) {
                a = p->check_update(p, source, mime_type, *doc, 1);
            }
        }
        if (is_decided(a)) {
            *answer = a;
            return true;
        }
    }
    return true;
}
