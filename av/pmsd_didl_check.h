// The checks of DIDL-Lite objects that clients create through uploads into the file-system
// content component: which properties are class properties, required, multi-valued or valid,
// whether a container admits a class, whether a whole new object may be created, and the
// create classes a new container offers by default (uploads and CreateObject alike).
//
// They follow the ContentDirectory entity's own checks with three differences: desc is
// multi-valued and may have an empty value, includeDerived is read as a UPnP boolean, and a
// dc:title holds at most PMSD_DIDL_TITLE_MAX bytes. Property names are compared as text, so
// interned names and plain strings both work.
#pragma once

#include <stddef.h>

#include "av/pav_didl_object.h"
#include "util/pu_types.h"

#define PMSD_DIDL_TITLE_MAX 1024u

// upnp:class, upnp:createClass, upnp:searchClass.
pu_bool pmsd_didl_is_class_property(const char *name);
// dc:title and upnp:class, and the storage properties the storage classes need.
pu_bool pmsd_didl_is_required_property(const char *name, const char *class_name);
pu_bool pmsd_didl_is_multi_valued_property(const char *name);
// Whether the container admits an object of the class; false for an item.
pu_bool pmsd_didl_is_creatable_class(const pav_didl_object *container, const char *class_name);
pu_bool pmsd_didl_is_valid_property(const pav_didl_object_property *property);
pu_bool pmsd_didl_is_valid_new_object(const pav_didl_object *object);
// The create classes a new container of the exact class offers by default, count of them in
// count; items and containers for a class without its own list.
const char *const *pmsd_didl_default_create_classes(const char *class_name, size_t *count);
