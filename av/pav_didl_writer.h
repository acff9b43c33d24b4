// DIDL-Lite writing: the "DIDL-Lite" root with its namespace declarations and one object as
// XML text in a byte buffer (no NUL). Every writing operation empties the buffer first (except
// pav_didl_lite_end, which appends) and succeeds unless the buffer has failed.
//
// Decisions a reader would not guess:
// - dc:title properties come first (several titles in reverse order of the object), all other
//   properties keep their order.
// - Values and attribute values are XML-escaped, with one exception: a "desc" property that
//   carries pemra:noNeedToEscape (set by the parser on the raw XML of a kept desc) is written
//   as it is. pemra:noNeedToEscape is never written, and on any other property it is ignored.
// - The output is always well-formed: characters that XML cannot carry and bytes that are not
//   valid UTF-8 are written as U+FFFD, CR as "&#13;" (and tab and LF as references inside
//   attribute values).
#pragma once

#include "av/pav_didl_object.h"
#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

// Empties the buffer and writes "<DIDL-Lite" with every registered namespace, ">" and CRLF.
pu_bool pav_didl_lite_start(pu_uchar_array *buffer);
// The same with the given prefix/URI list; NULL means the registry's list.
pu_bool pav_didl_lite_start2(const pu_param *namespaces, pu_uchar_array *buffer);
// Appends "</DIDL-Lite>" and CRLF.
pu_bool pav_didl_lite_end(pu_uchar_array *buffer);

// One object wrapped in a root that declares every registered namespace.
pu_bool pav_didl_object_make_xml(const pav_didl_object *object, pu_uchar_array *buffer);
// The object alone (wrap false) or wrapped as above.
pu_bool pav_didl_object_make_xml2(const pav_didl_object *object, pu_bool wrap,
                                  pu_uchar_array *buffer);
// With used_only, the root declares only the default namespace and the namespaces whose
// prefixes the object's names use, in the order of first use; an object that carries the raw
// XML of a kept desc also gets every other registered namespace after those, since that XML
// may use any of them.
pu_bool pav_didl_object_make_xml3(const pav_didl_object *object, pu_bool wrap, pu_bool used_only,
                                  pu_uchar_array *buffer);
pu_bool pav_didl_object_make_xml_impl(const pav_didl_object *object, pu_bool wrap,
                                      pu_bool used_only, pu_uchar_array *buffer);
