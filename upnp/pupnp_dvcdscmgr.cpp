// The description manager (see the header).
#include "upnp/pupnp_dvcdscmgr.h"

#include "upnp/pupnp_urn.h"
#include "util/pu_log.h"

namespace {

pupnp_dvcdsc *desc_at(const pu_array *descs, uint32_t i) {
    return static_cast<pupnp_dvcdsc *>(pu_array_get_pos(descs, i));
}

pupnp_dvcdsc_device *device_at(const pu_array *devices, uint32_t i) {
    return static_cast<pupnp_dvcdsc_device *>(pu_array_get_pos(devices, i));
}

// The entry of the built-in description service, which serves the description under its
// location and the SCPD files of its UPnP services.
bool add_description_entry(pupnp_dvcdsc *desc) {
    // The entry hangs on the first device, so a description without devices cannot take one and
    // its registration fails here.
    if (pu_array_count(&desc->devices) == 0) return false;
    pupnp_dvcdsc_device *root = device_at(&desc->devices, 0);
    pupnp_dvcdsc_service entry;
    pupnp_dvcdsc_service_init(&entry);
    // The chain stops at the first step that fails, and the append comes last, so a half-filled
    // entry never reaches the service list.
    bool ok =
        pupnp_dvcdsc_service_set_service_id(&entry, PUPNP_DVCDSC_DESCRIPTION_SERVICE_ID) &&
        pupnp_dvcdsc_service_set_service_type(&entry, pupnp_urn_harlok_service_description1()) &&
        pupnp_dvcdsc_service_set_type(&entry, PUPNP_DVCDSC_SERVICE_TYPE_HTTP) &&
        pupnp_dvcdsc_service_set_http_url_path(&entry, desc->location) &&
        pu_param_set(&entry.params, PUPNP_DVCDSC_DESC_PATH_PARAM, desc->path) &&
        pupnp_dvcdsc_service_pack(&entry) && pu_array_catn(&root->services, &entry, 1);
    // After a successful append the listed element holds the entry's texts and params, so the
    // local entry is released only when the chain failed.
    if (!ok) pupnp_dvcdsc_service_free(&entry);
    return ok;
}

}  // namespace

pu_bool pupnp_dvcdscmgr_init(pupnp_dvcdscmgr *manager, pupnp_impl *state) {
    manager->state = state;
    // The array holds the descriptions themselves, not pointers to them.
    pu_array_init(&manager->descs, sizeof(pupnp_dvcdsc));
    return true;
}

void pupnp_dvcdscmgr_free(pupnp_dvcdscmgr *manager) {
    pupnp_dvcdsc_array_free_object(&manager->descs);
}

// Descriptions are loaded by registration, so starting has nothing to do and cannot fail.
pu_bool pupnp_dvcdscmgr_start(pupnp_dvcdscmgr *) {
    return true;
}

pu_bool pupnp_dvcdscmgr_stop(pupnp_dvcdscmgr *) {
    return true;
}

pu_bool pupnp_dvcdscmgr_register_dvcdsc(pupnp_dvcdscmgr *manager, const char *location,
                                        const char *path, const pu_param *placeholders) {
    pupnp_dvcdsc desc;
    pupnp_dvcdsc_init(&desc);
    // The order matters: the added entry needs the first device, the location and the path that
    // the parse fills in, and the append comes last so that a failure in either earlier step
    // leaves the array untouched.
    if (!pupnp_dvcdsc_parse(&desc, location, path, placeholders) || !add_description_entry(&desc) ||
        !pu_array_catn(&manager->descs, &desc, 1)) {
        pupnp_dvcdsc_free(&desc);
        return false;
    }
    // The local description is not freed here, because its contents now belong to the array
    // element.
    return true;
}

void pupnp_dvcdscmgr_clear_dvcdsc_array(pupnp_dvcdscmgr *manager) {
    pupnp_dvcdsc_array_truncate_object(&manager->descs);
}

// The walk goes depth first. With one description whose two devices hold 3 and 2 entries there are
// up to five calls, and a false from the fourth skips the fifth. With nothing registered the
// visitor is not called and the result is true.
pu_bool pupnp_dvcdscmgr_visit_service_desc(pupnp_dvcdscmgr *manager,
                                           pupnp_dvcdscmgr_service_visitor visitor,
                                           void *argument) {
    for (uint32_t d = 0; d < pu_array_count(&manager->descs); ++d) {
        pupnp_dvcdsc *desc = desc_at(&manager->descs, d);
        for (uint32_t v = 0; v < pu_array_count(&desc->devices); ++v) {
            pupnp_dvcdsc_device *device = device_at(&desc->devices, v);
            for (uint32_t s = 0; s < pu_array_count(&device->services); ++s) {
                auto *entry =
                    static_cast<pupnp_dvcdsc_service *>(pu_array_get_pos(&device->services, s));
                // The visitor gets pointers into the arrays, not copies, so what it changes stays
                // changed in the manager.
                if (!visitor(entry, desc, device, argument)) return false;
            }
        }
    }
    return true;
}

pu_bool pupnp_dvcdscmgr_visit_device_desc(pupnp_dvcdscmgr *manager,
                                          pupnp_dvcdscmgr_device_visitor visitor, void *argument) {
    for (uint32_t d = 0; d < pu_array_count(&manager->descs); ++d) {
        pupnp_dvcdsc *desc = desc_at(&manager->descs, d);
        for (uint32_t v = 0; v < pu_array_count(&desc->devices); ++v) {
            // A device without service entries is reported here, while the walk over services
            // passes it by.
            if (!visitor(device_at(&desc->devices, v), desc, argument)) return false;
        }
    }
    return true;
}

pu_bool pupnp_dvcdscmgr_write_element(pupnp_dvcdscmgr *manager, const char *udn, const char *name,
                                      const char *value) {
    // A file that does not hold the device is left untouched by the rewriter, so trying the
    // files in order finds the right one.
    for (uint32_t d = 0; d < pu_array_count(&manager->descs); ++d) {
        const char *path = desc_at(&manager->descs, d)->path;
        // A false does not tell a missing device from a failed write. The next file is tried in
        // both cases, and the final false covers both.
        if (pupnp_dvcdsc_rewriter_rewrite_element(path, udn, name, value)) return true;
    }
    return false;
}

// The text comes from the files and not from the loaded model, so a value stored by
// pupnp_dvcdscmgr_write_element is seen here.
pu_bool pupnp_dvcdscmgr_read_element(pupnp_dvcdscmgr *manager, const char *udn, const char *name,
                                     pu_uchar_array *out) {
    pu_param list;
    pu_str_array_init(&list);
    // The replacement list is built once and serves each file tried. If building it fails, ok
    // keeps the loop from reading any file.
    bool ok = pupnp_dvcdsc_set_translate_param(nullptr, &list);
    bool found = false;
    // The loop ends at the first file that yields the element, so later files cannot touch out.
    for (uint32_t d = 0; ok && !found && d < pu_array_count(&manager->descs); ++d) {
        const char *path = desc_at(&manager->descs, d)->path;
        found = pupnp_dvcdsc_parser_get_element(path, udn, name, out, &list);
    }
    pu_str_array_free(&list);
    return ok && found;
}
