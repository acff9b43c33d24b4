// The media server's populators (see server/app/dms_populators.h).
#include "server/app/dms_populators.h"

#include <string.h>

#include "metadata/pmetadata_albumart_populator.h"
#include "metadata/pmetadata_audio_populators.h"
#include "metadata/pmetadata_common_populator.h"
#include "metadata/pmetadata_container_populators.h"
#include "metadata/pmetadata_didl_populator.h"
#include "metadata/pmetadata_image_populators.h"
#include "metadata/pmetadata_lpcm_populator.h"
#include "metadata/pmetadata_mp4_populator.h"
#include "metadata/pmetadata_mpeg_populator.h"
#include "metadata/pmetadata_thm_populator.h"
#include "metadata/pmetadata_wm_populator.h"
#include "server/app/cds_setup.h"
#include "server/app/dms_cache_store.h"
#include "transport/dtcp/dtcp_base_populator.h"
#include "transport/dtcp/dtcp_transporter.h"
#include "transport/dtcp/dtcp_transporter_populator.h"
#include "transport/pmsd_file_transporter_populator.h"
#include "transport/pmsd_jpeg_transporter_populator.h"
#include "transport/pmsd_lpcm_file_transporter_populator.h"
#include "transport/pmsd_lpcm_transporter_populator.h"
#include "transport/pmsd_mp4_transporter_populator.h"
#include "transport/pmsd_mpeg_file_transporter_populator.h"
#include "transport/pmsd_thumbnail_transporter_populator.h"
#include "transport/pmsd_thumbnailer_cache_file_populator.h"
#include "transport/pmsd_wm_file_transporter_populator.h"
#include "util/pu_log.h"

namespace {

// Builds the media server's ordered chain of metadata populators from a table and configures those
// that need server objects. Before the setup, dms_populators_provide may fill or replace rows and
// dms_populators_set_max_heap_size may store the heap limit, since the setup reads both. The setup
// creates and adds the rows in table order, then walks the manager once per concern, with a small
// visitor that picks its populator by id and reports back through a struct on the stack. The table
// is shared by the whole process, while the manager and the URL base belong to one dms_populators.
const char kTag[] = "metadata_populator_manager";

// Every later populator sees what the earlier ones wrote; the rows without a create function
// are filled in as their populators join the build, or by dms_populators_provide.
dms_populator_creator kCreators[] = {
    {"LPCM", pmetadata_lpcm_populator_create},
    {"JPEG base", pmetadata_jpeg_base_populator_create},
    {"MPEG", pmetadata_mpeg_populator_create},
    {"MP3", pmetadata_mp3_populator_create},
    {"AIFF", pmetadata_aiff_populator_create},
    {"Matroska", pmetadata_matroska_populator_create},
    {"FLV", pmetadata_flv_populator_create},
    {"PNG", pmetadata_png_populator_create},
    {"WM (ASF)", pmetadata_wm_populator_create},
    {"WAV", pmetadata_wav_populator_create},
    {"AVI", pmetadata_avi_populator_create},
    {"GIF", pmetadata_gif_populator_create},
    {"MP4 base", pmetadata_mp4_base_populator_create},
    {"BMP", pmetadata_bmp_populator_create},
    {"TIFF", pmetadata_tiff_populator_create},
    {"Ogg", pmetadata_ogg_populator_create},
    {"FLAC", pmetadata_flac_populator_create},
    {"ADTS", pmetadata_adts_populator_create},
    {"AC-3", pmetadata_ac3_populator_create},
    {"DTCP base", dtcp_base_populator_create},
    {"common", pmetadata_common_populator_create},
    {"album art", pmetadata_albumart_populator_create},
    {"thumbnail side file", pmetadata_thm_populator_create},
    {"DIDL side file", pmetadata_didl_populator_create},
    {"broadcast recording", nullptr},
    {"LPCM file transporter", pmsd_lpcm_file_transporter_populator_create},
    {"MPEG file transporter", pmsd_mpeg_file_transporter_populator_create},
    {"WM file transporter", pmsd_wm_file_transporter_populator_create},
    {"MP4 transporter", pmsd_mp4_transporter_populator_create},
    {"JPEG transporter", pmsd_jpeg_transporter_populator_create},
    {"LPCM transporter", pmsd_lpcm_transporter_populator_create},
    {"thumbnail transporter", pmsd_thumbnail_transporter_populator_create},
    {"thumbnailer cache file", pmsd_thumbnailer_cache_file_populator_create},
    {"file transporter", pmsd_file_transporter_populator_create},
    {"DTCP transporter", dtcp_transporter_populator_create},
    {"chapter populator for Sony recorders", nullptr},
    {"chapter populator for Panasonic recorders", nullptr},
    {"chapter populator for Sharp recorders", nullptr},
    {"WM internal resource", pmetadata_wm_internal_resource_populator_create},
};

// Taken from the table, so that kChecks keeps one slot per row when rows are added. The two arrays
// are matched by index alone.
constexpr size_t kRows = sizeof kCreators / sizeof kCreators[0];
// The check of each row that was handed in with one.
dms_populator_check_enabled_function kChecks[kRows] = {};

// Compares the text of the ids, not their addresses. A populator without an id matches nothing.
bool is(const pmetadata_populator *p, const char *id) {
    return p->id != nullptr && strcmp(p->id, id) == 0;
}

// Sets up one populator by its id; a failure sets *failed and stops the visit.
int32_t configure(pmetadata_populator *p, void *user) {
    // In these visitors 1 means go on to the next populator and 0 ends the walk.
    if (!is(p, pmetadata_common_populator_get_id())) return 1;
    // The hook is added only after the filter was accepted. It runs
    // cds_fill_unknown_properties_hook after the common populator has done its work.
    if (!p->set_parameter(p, pmetadata_common_populator_parameter_name_filter(), "*") ||
        !p->add_hook(p, pmetadata_populator_hook_type_post_populate(),
                     cds_fill_unknown_properties_hook, nullptr)) {
        pu_log_e(kTag, "cannot configure the common populator");
        *static_cast<bool *>(user) = true;
        return 0;
    }
    return 1;
}

// ok starts as true at the caller, so a chain without the LPCM transporter populator does not
// count as a failure.
struct selector_visit {
    pmedia_audio_codec_factory_list *selector;
    bool ok;
};

// The LPCM transporter populator decodes with the server's audio codecs.
int32_t set_audio_decoder_selector(pmetadata_populator *p, void *user) {
    auto *visit = static_cast<selector_visit *>(user);
    if (!is(p, pmsd_lpcm_transporter_populator_get_id())) return 1;
    // What is passed is the address of the field holding the selector, not the selector pointer
    // itself. The image and cacher settings below follow the same convention.
    visit->ok =
        p->set_parameter(p, pmsd_lpcm_transporter_populator_parameter_name_audio_decoder_selector(),
                         &visit->selector);
    if (!visit->ok) pu_log_e(kTag, "cannot configure the LPCM transporter populator");
    // Ends the walk on failure, so that a later populator with the same id cannot overwrite ok
    // with true.
    return visit->ok ? 1 : 0;
}

// The DTCP transporter populator writes the AKE port into its resources.
int32_t set_ake_port(pmetadata_populator *p, void *user) {
    if (!is(p, dtcp_transporter_populator_get_id())) return 1;
    dtcp_transporter_populator_set_ake_port(p, *static_cast<const uint16_t *>(user));
    return 0;
}

// Carries both settings of the JPEG transporter populator, so that one walk applies them together
// and ok covers the pair.
struct image_visit {
    pmedia_image_decoder_factory_list *selector;
    uint32_t heap_limit;
    bool ok;
};

// The JPEG transporter populator reads pictures with the server's image decoders and keeps
// under the configured heap size.
int32_t set_image_decoder_selector(pmetadata_populator *p, void *user) {
    auto *visit = static_cast<image_visit *>(user);
    if (!is(p, pmsd_jpeg_transporter_populator_get_id())) return 1;
    // The heap limit is set only once the selector was accepted. It is passed on as it stands,
    // including the 0 that dms_populators_init leaves when no limit was configured.
    visit->ok = p->set_parameter(p, pmsd_jpeg_populator_parameter_name_image_decoder_selector(),
                                 &visit->selector) &&
                p->set_parameter(p, pmsd_jpeg_populator_parameter_name_limit_used_heap_size(),
                                 &visit->heap_limit);
    if (!visit->ok) pu_log_e(kTag, "cannot configure the JPEG transporter populator");
    return visit->ok ? 1 : 0;
}

struct thumbnailer_visit {
    pmsd_cacher *cacher;
    pmedia_image_decoder_factory_list *selector;
    bool ok;
};

// The thumbnailer cache-file populator finds the external thumbnailer's pictures in the
// server's cache (without an enabled cache it adds nothing) and makes their JPEG_TN reduction
// with the server's image decoders.
int32_t set_thumbnailer_settings(pmetadata_populator *p, void *user) {
    if (!is(p, pmsd_thumbnailer_cache_file_populator_get_id())) return 1;
    auto *visit = static_cast<thumbnailer_visit *>(user);
    // The cacher is set even when it is null, which is how a disabled cache reaches the populator.
    // A null selector, by contrast, is left out and does not make the step fail.
    visit->ok = p->set_parameter(p, pmsd_thumbnailer_cache_file_populator_parameter_name_cacher(),
                                 &visit->cacher) &&
                (visit->selector == nullptr ||
                 p->set_parameter(p, pmsd_jpeg_populator_parameter_name_image_decoder_selector(),
                                  &visit->selector));
    if (!visit->ok) pu_log_e(kTag, "cannot configure the thumbnailer cache-file populator");
    return 0;
}

// Keeps found apart from ok, because here a missing populator is an error, unlike in the setup's
// visits.
struct restricted_visit {
    uint8_t value;
    bool found;
    bool ok;
};

int32_t set_restricted(pmetadata_populator *p, void *user) {
    auto *visit = static_cast<restricted_visit *>(user);
    if (!is(p, pmetadata_common_populator_get_id())) return 1;
    visit->found = true;
    visit->ok =
        p->set_parameter(p, pmetadata_common_populator_parameter_name_restricted(), &visit->value);
    return 0;
}

}  // namespace

// Hands out the live table, so a row changed later through dms_populators_provide shows up in it.
// Rows may have a null create function, which the reader must check before calling.
const dms_populator_creator *dms_populators_get_creator_table(uint32_t *count) {
    *count = sizeof kCreators / sizeof kCreators[0];
    return kCreators;
}

// Replaces a row's create function while keeping its place in the order, for example for
// "broadcast recording", which starts out null. It must run before dms_populators_setup;
// populators already created are not affected.
pu_bool dms_populators_provide(const char *row_name, pmetadata_populator_create_function create,
                               dms_populator_check_enabled_function check_enabled) {
    if (row_name == nullptr || create == nullptr) return false;
    for (size_t i = 0; i < kRows; ++i) {
        // The name has to match the table's text exactly, including case and spaces.
        if (strcmp(kCreators[i].name, row_name) == 0) {
            kCreators[i].create = create;
            // Stored even when null, so handing in a row again without a check also removes an
            // earlier one.
            kChecks[i] = check_enabled;
            return true;
        }
    }
    pu_log_ev(kTag, "no populator row is named %s; it is not added", row_name);
    return false;
}

// On failure nothing is left to free: if the URL base cannot be initialised, the manager made just
// before is released here.
pu_bool dms_populators_init(dms_populators *populators) {
    populators->max_heap_size = 0;
    if (!pmetadata_populator_manager_init(&populators->manager)) return false;
    if (!pmetadata_resource_url_base_init(&populators->url_base)) {
        pmetadata_populator_manager_free(&populators->manager);
        return false;
    }
    return true;
}

// Expects dms_populators_init to have succeeded. When it returns false, populators added so far
// stay in the manager until dms_populators_free, so the caller still has to call that.
pu_bool dms_populators_setup(dms_populators *populators, const dms_populators_config *config) {
    pmetadata_resource_url_base *base = &populators->url_base;
    // The host and port go in as this literal text; no real address is put in at this point.
    if (!pmetadata_resource_url_base_set_scheme(base, "http") ||
        !pmetadata_resource_url_base_set_host_port(base, "[[IP]]:[[PORT]]") ||
        !pmetadata_resource_url_base_set_path(base, config->base_path)) {
        pu_log_e(kTag, "cannot set the resource URL base");
        return false;
    }
    pmetadata_populator_manager_set_resource_url_base(&populators->manager, base);
    for (size_t i = 0; i < kRows; ++i) {
        const dms_populator_creator &row = kCreators[i];
        // A row nobody has provided is skipped without a message, and the order of the others does
        // not change.
        if (row.create == nullptr) continue;
        pmetadata_populator *p = row.create();
        if (p == nullptr) {
            pu_log_ev(kTag, "cannot create the %s populator", row.name);
            return false;
        }
        // The check sees the new populator before it joins the manager, so a refused one never
        // takes part in the chain. Rows without a check are accepted as they are.
        if (kChecks[i] != nullptr && !kChecks[i](p, config->parameters)) {
            pu_log_ev(kTag, "the %s populator refuses the parameters", row.name);
            p->destroy(p);
            return false;
        }
        if (!pmetadata_populator_manager_add_populator(&populators->manager, p)) {
            pu_log_ev(kTag, "cannot add the %s populator", row.name);
            // The manager did not take the populator, so it is destroyed here; once added, it is
            // left to the manager.
            p->destroy(p);
            return false;
        }
    }
    // The visits start only after all rows are in, because they look for populators by id. They do
    // not depend on one another, and each one runs even if an earlier one failed.
    bool failed = false;
    pmetadata_populator_manager_for_each(&populators->manager, configure, &failed);
    selector_visit selector = {config->audio_codecs, true};
    pmetadata_populator_manager_for_each(&populators->manager, set_audio_decoder_selector,
                                         &selector);
    // A local copy, because the visit takes a plain void pointer to its data.
    uint16_t ake_port = config->ake_port;
    pmetadata_populator_manager_for_each(&populators->manager, set_ake_port, &ake_port);
    // Received recordings are described by this manager.
    dtcp_transporter_set_populator_manager(&populators->manager);
    // The limit is read at this moment, so a later dms_populators_set_max_heap_size does not reach
    // the JPEG transporter populator.
    image_visit image = {config->image_decoders, populators->max_heap_size, true};
    pmetadata_populator_manager_for_each(&populators->manager, set_image_decoder_selector, &image);
    const dms_cache_store *store = config->cache_store;
    // A store can be open and still disabled, when no cache folder is configured. Testing the
    // pointer alone would then hand on a cacher without folders, so the flag decides as well.
    thumbnailer_visit thumbnailer = {
        store != nullptr && store->enabled ? &config->cache_store->cacher : nullptr,
        config->image_decoders, true};
    pmetadata_populator_manager_for_each(&populators->manager, set_thumbnailer_settings,
                                         &thumbnailer);
    return !failed && selector.ok && image.ok && thumbnailer.ok;
}

// Works only after the setup has added the common populator. Before that the walk finds nothing,
// found stays false and the call returns false.
pu_bool dms_populators_set_restricted(dms_populators *populators, uint8_t value) {
    restricted_visit visit = {value, false, false};
    pmetadata_populator_manager_for_each(&populators->manager, set_restricted, &visit);
    if (!visit.found) pu_log_e(kTag, "no common populator to set restricted on");
    return visit.found && visit.ok;
}

// Only records the value; the setup hands it to the populator, so this belongs between
// dms_populators_init and dms_populators_setup.
void dms_populators_set_max_heap_size(dms_populators *populators, uint32_t size) {
    populators->max_heap_size = size;
    pu_log_dv(kTag, "max_heap_size: %u", size);
}

void dms_populators_free(dms_populators *populators) {
    // The setup registered this manager with the DTCP transporter, so the registration is cleared
    // before the manager goes away. The comparison keeps a manager registered by another instance
    // in place.
    if (dtcp_transporter_get_populator_manager() == &populators->manager) {
        dtcp_transporter_set_populator_manager(nullptr);
    }
    // The manager was given the URL base during the setup, so it is freed first and the base after
    // it.
    pmetadata_populator_manager_free(&populators->manager);
    pmetadata_resource_url_base_free(&populators->url_base);
}
