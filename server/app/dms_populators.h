// The media server's populators: the populator manager with its resource URL base, filled once
// from the fixed creator table in the order of population and configured by populator id,
// and the heap-size limit handed to the picture populators.
//
// Decisions a reader would not guess:
// - The creator table has a row for every populator of the system, in the order of
//   population; the rows of populators whose formats or transporters are not part of this
//   build yet have no create function and are skipped, so the order of the others never
//   changes when one is added.
// - The URL base is "http", "[[IP]]:[[PORT]]" and the media transport's base path; the
//   placeholders are filled when results are built for a request.
#pragma once

#include "media/pmedia_registry.h"
#include "metadata/pmetadata_populator_manager.h"
#include "metadata/pmetadata_resource_url.h"
#include "upnp/pupnp.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

struct dms_cache_store;

typedef struct dms_populators {
    pmetadata_populator_manager manager;
    pmetadata_resource_url_base url_base;
    uint32_t max_heap_size;  // bytes; 0: not set
} dms_populators;

// What setup hands on to the populators that take settings.
typedef struct dms_populators_config {
    pmedia_image_decoder_factory_list *image_decoders;  // may be NULL
    pmedia_audio_codec_factory_list *audio_codecs;      // may be NULL
    const char *base_path;                              // the media transport's base path
    struct dms_cache_store *cache_store;                // may be NULL
    const char *conf_path;
    pupnp *device;
    const pu_param *parameters;  // the media server description's parameter list
    uint16_t ake_port;
} dms_populators_config;

// One row of the creator table.
typedef struct dms_populator_creator {
    const char *name;
    pmetadata_populator_create_function create;  // NULL: not part of this build
} dms_populator_creator;

// The table in the order of population and its row count.
const dms_populator_creator *dms_populators_get_creator_table(uint32_t *count);

// Fills the row of that name with the create function of a populator that lives in a library
// above the server ("broadcast recording"); the program calls it before the media server's
// first initialisation. False for an unknown name.
pu_bool dms_populators_provide(const char *name, pmetadata_populator_create_function create);

pu_bool dms_populators_init(dms_populators *populators);
// Sets the URL base, creates and adds every populator of the table and configures them; false
// at the first failure (a populator that could not be added is destroyed).
pu_bool dms_populators_setup(dms_populators *populators, const dms_populators_config *config);
// The common populator's restricted parameter (0 or 1).
pu_bool dms_populators_set_restricted(dms_populators *populators, uint8_t value);
// Must come before setup, which hands it on.
void dms_populators_set_max_heap_size(dms_populators *populators, uint32_t size);
// Destroys every populator, then frees the URL base.
void dms_populators_free(dms_populators *populators);
