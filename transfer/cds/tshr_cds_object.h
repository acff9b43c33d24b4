// What the tag service, the toshiba chapter action and the chapter list services share on the
// ContentDirectory side: binding the content database through the ContentDirectory entity of
// the device, fetching one object (one refID hop), the test for a protected video item, the
// recording's stored tag document, and the chapter formats the box publishes.
#pragma once

#include <atomic>

#include "av/pav_didl_object.h"
#include "cdsrdb/pcdsrdb.h"
#include "upnp/pupnp_dvc_service.h"
#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

#define TSHR_CDS_SERVICE_ID "urn:upnp-org:serviceId:ContentDirectory"
// The configuration parameter with the comma-separated list of published chapter formats.
#define TSHR_CDS_EXPORTABLE_FORMAT "tshr_exportable_chapter_format"

// The content database of the ContentDirectory entity on the instance's device; NULL when the
// service or its entity's hand-out cannot be found (logged under tag).
pcdsrdb *tshr_cds_find_database(pupnp_dvc_service_instance *instance, const char *tag);

// The format list of the parameters contains word: *listed. Missing parameter: true with
// *listed false; a list that cannot be split: false.
pu_bool tshr_cds_format_listed(const pu_param *params, const char *word, pu_bool *listed);

// One fetched object with the array that owns it.
class tshr_cds_object {
public:
    tshr_cds_object();
    ~tshr_cds_object();
    tshr_cds_object(const tshr_cds_object &) = delete;
    tshr_cds_object &operator=(const tshr_cds_object &) = delete;

    // Browses the metadata of object_id with filter; when the object carries refID and
    // follow_ref is set, the referenced object is fetched the same way, once. On failure
    // *code is "701" for an object that does not exist, else "501".
    bool fetch(pcdsrdb *db, const char *object_id, const char *filter, bool follow_ref,
               const char **code);
    const pav_didl_object *get() const { return object_; }

private:
    bool browse(pcdsrdb *db, const char *object_id, const char *filter, const char **code);
    pu_array objects_;
    const pav_didl_object *object_ = nullptr;
};

// An item of class object.item.videoItem (or derived) whose first res has the content format
// application/x-dtcp1.
pu_bool tshr_cds_is_protected_video(const pav_didl_object *object);
// The value of the object's property (first of the name); NULL when missing.
const char *tshr_cds_property(const pav_didl_object *object, const char *name);
// Ends text with a NUL unless its last byte is one already: the converters write bytes, and a
// SOAP Result is taken as a C string.
pu_bool tshr_cds_terminate_text(pu_uchar_array *text);
// The "TSHR" entry of the container named by the object's pemra:file, NUL-terminated in text;
// false when the container cannot be read or has none.
pu_bool tshr_cds_read_container_tags(const pav_didl_object *object, pu_uchar_array *text);
const char *tshr_cds_attribute(const pav_didl_object *object, const char *name);
