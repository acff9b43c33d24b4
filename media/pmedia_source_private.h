// Internals that the kinds of pmedia_source across the media module share.
#pragma once

#include "media/pmedia_source.h"

// The source's type id equals type_id as a string (false for NULL on either side).
bool pmedia_source_is_kind(const pmedia_source *source, const char *type_id);
