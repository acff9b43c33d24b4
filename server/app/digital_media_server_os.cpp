// The post-upload permission step of the media server.
#include "server/app/digital_media_server_os.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "av/pav_didl_object.h"
#include "util/pu_log.h"

namespace {

// Sets mode 0644 on the file that a finished upload left behind, taking its path from the uploaded
// object's attributes. The handler first sorts out the upload's result, then finds the path
// through file_of and ends with one chmod.
constexpr const char *kTag = "digital_media_server_os";

// The returned text belongs to the object's attribute array, so it is not freed here. With a
// duplicate attribute the first one wins; a missing object or array gives null.
const char *file_of(const pav_didl_object *object) {
    const pav_didl_object_attribute_array *a = object != nullptr ? object->attributes : nullptr;
    for (uint32_t i = 0; a != nullptr && i < a->count; ++i) {
        if (strcmp(a->attributes[i].name, "pemra:file") == 0) return a->attributes[i].value;
    }
    return nullptr;
}

}  // namespace

pu_bool dms_os_post_upload_handler(pmsd_file_transporter_upload_event *upload, void *) {
    if (upload == nullptr) return false;
    if (upload->result == PMSD_UPLOAD_RESULT_FAILED) return true;
    const char *file = file_of(upload->object);
    if (file == nullptr) {
        pu_log_e(kTag, "Cannot be found @pemra:file attribute.");
        return false;
    }
    std::string path = file;
    // For "/v/a.mpg" the chmod goes to "/v/a.mpg.ifo"; this call then leaves the mode of
    // "/v/a.mpg" as it is.
    if (upload->result == PMSD_UPLOAD_RESULT_SIDE_FILE) path += ".ifo";
    if (chmod(path.c_str(), 0644) != 0) {
        pu_log_ev(kTag, "Cannot change permission of the file: errno=%d, path=%s", errno,
                  path.c_str());
        return false;
    }
    return true;
}
