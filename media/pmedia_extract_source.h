// The extract source: a pmedia_source whose bytes are a picture taken out of a media file (an
// embedded cover, an Exif thumbnail), chosen by the "file" request parameter and pulled out by
// the first extractor of the registry that supports that file type. Extraction happens on
// open; reads, seeks and the size go to a memory source over the picture.
#pragma once

#include "media/pmedia_registry.h"
#include "media/pmedia_source.h"
#include "util/pu_param.h"

const char *pmedia_extract_source_get_type_id(void);

// extractors and parameters are borrowed and must outlive the source (and its clones); the
// path (a file path or a "file://" URI) is copied. NULL when memory runs out.
pmedia_source *pmedia_extract_source_create(const pmedia_extractor_list *extractors,
                                            const pu_param *parameters, const char *path);
