// The media server's configuration readers (see server/app/dms_conf.h).
#include "server/app/dms_conf.h"

#include <string>
#include <string_view>

#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_urn.h"
#include "util/pu_caltime.h"
#include "util/pu_csv.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_str_array.h"
#include "util/pu_time.h"

namespace {

// Fetches the media server's settings and turns them into text, numbers or a synchronisation plan.
// Most readers go through dms_conf_get_value, which finds the device's parameter list and copies
// one value; the first-line and directory readers then treat that value as the name of a file to
// read. The private data path and the AKE port take other routes, through a service's parameters
// and a device placeholder. Nothing is cached between calls, so each call looks its setting up
// again. Results go to the caller's buffer or variable, and the return value tells whether they
// may be used.
constexpr const char *kTag = "dms_conf";
constexpr const char *kMediaServerType = "urn:schemas-upnp-org:device:MediaServer:1";
constexpr const char *kHttpMediaTransportId = "urn:harlok-com:serviceId:HttpMediaTransport";
constexpr int32_t kDaySeconds = 86400;

// Copies by length, because a string_view need not end in NUL. A caller passing a plain C string
// must have checked it for null first, since the view measures it.
pu_bool set_text(pu_uchar_array *out, std::string_view text) {
    return pu_uchar_array_copyn0(out, text.data(), static_cast<uint32_t>(text.size()));
}

// The first line of the file that the parameter names, read in one read of size bytes.
pu_bool get_first_line(pupnp *device, const char *key, size_t size, std::string *line) {
    // Holds the name of the file, not the setting. It is set up before the lookup and freed on
    // every route, whether or not the lookup filled it.
    pu_uchar_array path;
    pu_uchar_array_init(&path);
    pu_bool ok = dms_conf_get_value(device, key, &path);
    if (ok) {
        std::string buffer(size, '\0');
        ok = pu_file_get_first_line(pu_uchar_array_str(&path), buffer.data(), size);
        if (ok) {
            // The buffer has the full read size, so the text is taken only up to its first NUL;
            // otherwise the padding would become part of the line. On failure *line stays as it
            // was.
            line->assign(buffer.c_str());
        } else {
            pu_log_wv(kTag, "cannot read the first line of %s (%s)", pu_uchar_array_str(&path),
                      key);
        }
    }
    pu_array_free(&path);
    return ok;
}

// The parameter is looked up first, and the file is opened only when that worked, so a missing key
// never leads to a read with an empty file name.
pu_bool get_dir_line(pupnp *device, const char *conf_path, const char *key, pu_uchar_array *out) {
    pu_uchar_array file;
    pu_uchar_array_init(&file);
    pu_bool ok = dms_conf_get_value(device, key, &file) &&
                 dms_conf_get_path_from_file(conf_path, pu_uchar_array_str(&file), out);
    pu_array_free(&file);
    return ok;
}

// A whole text of decimal digits; pu_str_scan_* stop at the first other character.
template <typename T, size_t (*Scan)(const char *, T *)>
pu_bool scan_whole(const char *text, T *value) {
    if (!text || !*text) return false;
    // For "120" the scan uses 3 characters and text[3] is the NUL, so the text passes; for "12a"
    // it uses 2 and finds 'a', so it fails. Use *value only after true, because the scan writes
    // straight to it.
    size_t used = Scan(text, value);
    return used > 0 && text[used] == '\0';
}

}  // namespace

pu_bool dms_conf_get_device_conf_path(const char *conf_path, pu_uchar_array *out) {
    if (!conf_path) return false;
    const char sep = pu_file_separator();
    // With '/' as separator, "/conf" becomes "/conf/dms/device_conf.xml". The separator is always
    // added, so conf_path is expected without one at its end.
    std::string path(conf_path);
    path += sep;
    path += "dms";
    path += sep;
    path += "device_conf.xml";
    return set_text(out, path);
}

// The result points into the device's own description: it must not be freed, and it is of use only
// while that description exists.
const pu_param *dms_conf_get_param_list(pupnp *device) {
    pu_array *descs = device ? pupnp_dvc_get_desc_array(device) : nullptr;
    // Position 0 is read next, so an empty array has to be turned away here.
    if (!descs || pu_array_count(descs) == 0) return nullptr;
    auto *desc = static_cast<pupnp_dvcdsc *>(pu_array_get_pos(descs, 0));
    for (uint32_t i = 0; i < pu_array_count(&desc->devices); ++i) {
        auto *d = static_cast<pupnp_dvcdsc_device *>(pu_array_get_pos(&desc->devices, i));
        // The test accepts later versions too, so a description that declares MediaServer:2 still
        // matches. A device without a type is skipped before the comparison.
        if (d->device_type && pupnp_urn_version_ge(d->device_type, kMediaServerType)) {
            return &d->params;
        }
    }
    return nullptr;
}

pu_bool dms_conf_get_value(pupnp *device, const char *key, pu_uchar_array *out) {
    const pu_param *params = dms_conf_get_param_list(device);
    if (!params) {
        pu_log_wv(kTag, "no media server device for %s", key);
        return false;
    }
    // The value still belongs to the parameter list; set_text copies it, so the caller's buffer
    // does not depend on the list afterwards.
    const char *value = pu_param_get_value_by_name(params, key);
    if (!value) {
        pu_log_wv(kTag, "%s is not set", key);
        return false;
    }
    pu_log_dv(kTag, "%s=%s", key, value);
    return set_text(out, value);
}

pu_bool dms_conf_get_path_from_file(const char *conf_path, const char *file, pu_uchar_array *out) {
    std::string line(DMS_CONF_DIR_LINE_SIZE, '\0');
    // The null checks come first in the condition, so the file is read only with both arguments
    // present.
    if (!conf_path || !file || !pu_file_get_first_line(file, line.data(), line.size())) {
        pu_log_wv(kTag, "cannot read a directory from %s", file ? file : "(null)");
        return false;
    }
    // Cuts the NUL padding off the buffer. Without this the line would never be empty, and a path
    // built from it would carry thousands of NUL bytes.
    line.resize(pu_str_len(line.c_str()));
    if (line.empty()) {
        pu_log_ev(kTag, "%s names no directory", file);
        return false;
    }
    // With conf_path "/conf", the line "cache" gives "/conf/cache", while "/mnt/cache" is returned
    // unchanged.
    if (pu_file_is_absolute_path(line.c_str())) return set_text(out, line);
    std::string path(conf_path);
    path += pu_file_separator();
    path += line;
    return set_text(out, path);
}

pu_bool dms_conf_get_dms_db_path(pupnp *device, pu_uchar_array *out) {
    return dms_conf_get_value(device, "dms_db_path", out);
}
pu_bool dms_conf_get_dms_lite_db_path(pupnp *device, pu_uchar_array *out) {
    return dms_conf_get_value(device, "dms_lite_db_path", out);
}
pu_bool dms_conf_get_metadata_xml_path(pupnp *device, pu_uchar_array *out) {
    return dms_conf_get_value(device, "metadata_xml_path", out);
}
pu_bool dms_conf_get_cache_db_path(pupnp *device, pu_uchar_array *out) {
    return dms_conf_get_value(device, "cache_db_path", out);
}
pu_bool dms_conf_get_upload_dir_conf_path(pupnp *device, pu_uchar_array *out) {
    return dms_conf_get_value(device, "upload_dir_conf_path", out);
}
pu_bool dms_conf_get_resource_xml_path(pupnp *device, pu_uchar_array *out) {
    return dms_conf_get_value(device, "resource_xml_path", out);
}
pu_bool dms_conf_get_cds_language_conf_path(pupnp *device, pu_uchar_array *out) {
    return dms_conf_get_value(device, "cds_language_conf_path", out);
}

pu_bool dms_conf_get_cache_dir_conf_path(pupnp *device, const char *conf_path,
                                         pu_uchar_array *out) {
    return get_dir_line(device, conf_path, "cache_dir_conf_path", out);
}
pu_bool dms_conf_get_cache_temp_dir_conf_path(pupnp *device, const char *conf_path,
                                              pu_uchar_array *out) {
    return get_dir_line(device, conf_path, "cache_temp_dir_conf_path", out);
}
pu_bool dms_conf_get_temp_dir_conf_path(pupnp *device, const char *conf_path, pu_uchar_array *out) {
    return get_dir_line(device, conf_path, "temp_dir_conf_path", out);
}

pu_bool dms_conf_get_locale_conf_path(pupnp *device, pu_uchar_array *out) {
    // Unlike the directory readers, this one does not itself reject an empty line.
    std::string line;
    return get_first_line(device, "locale_conf_path", DMS_CONF_LINE_SIZE, &line) &&
           set_text(out, line);
}

pu_bool dms_conf_get_max_heap_size_conf_path(pupnp *device, uint32_t *size) {
    std::string line;
    if (!get_first_line(device, "max_heap_size_conf_path", DMS_CONF_HEAP_SIZE_LINE_SIZE, &line)) {
        return false;
    }
    // Digits alone are accepted, so "4096" passes while "4096k" fails at the 'k'. The caller
    // should keep its own default when this returns false.
    if (!scan_whole<uint32_t, pu_str_scan_uint32>(line.c_str(), size)) {
        pu_log_wv(kTag, "max_heap_size is not a number: %s", line.c_str());
        return false;
    }
    return true;
}

// Parses into a local result and copies it to *info only when the whole line is valid, so a bad
// line leaves the caller's settings untouched. The fields array is freed on both outcomes.
pu_bool dms_conf_sync_info_scan(const char *line, int32_t now, dms_conf_sync_info *info) {
    pu_str_array fields;
    pu_str_array_init(&fields);
    pu_bool ok = line && pu_csv_split(line, &fields) && pu_array_count(&fields.list) > 0;
    dms_conf_sync_info result = {DMS_CONF_SYNC_MODE_MANUAL, 0, 0};
    if (ok) {
        std::string_view mode = pu_str_array_get_pos(&fields, 0);
        // The second field may be absent. "interval" and "fixed_time" need it; the other two modes
        // work without it.
        const char *arg =
            pu_array_count(&fields.list) > 1 ? pu_str_array_get_pos(&fields, 1) : nullptr;
        // The comparison is exact, so "Auto" is not accepted as "auto".
        if (mode == "auto") {
            result.mode = DMS_CONF_SYNC_MODE_AUTO;
        } else if (mode == "manual") {
            result.mode = DMS_CONF_SYNC_MODE_MANUAL;
        } else if (mode == "interval") {
            result.mode = DMS_CONF_SYNC_MODE_PERIODIC;
            // "interval,3600" gives a periodic run with interval 3600, and first_due_time stays 0.
            // A missing or non-numeric count makes the line invalid.
            ok = arg && scan_whole<uint32_t, pu_str_scan_uint32>(arg, &result.interval);
        } else if (mode == "fixed_time") {
            result.mode = DMS_CONF_SYNC_MODE_PERIODIC;
            result.interval = kDaySeconds;
            std::string_view at = arg ? arg : "";
            size_t colon = at.find(':');
            // The two parts are copied into strings because the scan needs NUL-terminated text,
            // which a piece of a string_view does not provide. For "3:30:00" the minute part is
            // "30:00", which the whole-number check refuses.
            std::string hour(at.substr(0, colon));
            std::string minute(colon == std::string_view::npos ? "" : at.substr(colon + 1));
            uint32_t h = 0, m = 0;
            pu_caltime cal;
            ok = colon != std::string_view::npos &&
                 scan_whole<uint32_t, pu_str_scan_uint32>(hour.c_str(), &h) &&
                 scan_whole<uint32_t, pu_str_scan_uint32>(minute.c_str(), &m) && h < 24 && m < 60;
            if (ok) {
                // Starts from the local date of now and replaces only the time of day, so the
                // result is today's occurrence in local time.
                pu_caltime_local_from_time(&cal, now);
                cal.hour = static_cast<int32_t>(h);
                cal.minute = static_cast<int32_t>(m);
                cal.second = 0;
                ok = pu_caltime_local_to_time(&cal, &result.first_due_time);
            }
            // With "fixed_time,3:30" at 10:00, today's 3:30 has passed and 86400 seconds are
            // added; at 2:00 it stays today. A time equal to now is kept, as the test is strictly
            // less.
            if (ok && result.first_due_time < now) result.first_due_time += kDaySeconds;
        } else {
            ok = false;
        }
    }
    if (ok) {
        *info = result;
    } else {
        pu_log_ev(kTag, "invalid sync settings: %s", line ? line : "(null)");
    }
    pu_str_array_free(&fields);
    return ok;
}

pu_bool dms_conf_get_sync_info(pupnp *device, dms_conf_sync_info *info) {
    std::string line;
    // The current time is read only after the line was, and it goes in as an argument, so the scan
    // itself does not depend on the clock.
    return get_first_line(device, "sync_info_conf_path", DMS_CONF_LINE_SIZE, &line) &&
           dms_conf_sync_info_scan(line.c_str(), pu_time_sec(nullptr), info);
}

pu_bool dms_conf_get_private_data_home_path(pupnp *device, pu_uchar_array *out) {
    pu_array infos;
    pu_array_init(&infos, sizeof(pupnp_dvc_service_instance));
    // Stays null when the service is not found, has no instance, has no service behind the
    // instance or lacks the parameter; those cases share the warning below.
    const char *value = nullptr;
    if (device && pupnp_dvc_get_service_info(device, kHttpMediaTransportId, &infos) &&
        pu_array_count(&infos) > 0) {
        auto *instance = static_cast<pupnp_dvc_service_instance *>(pu_array_get_pos(&infos, 0));
        if (instance->service) {
            value =
                pu_param_get_value_by_name(&instance->service->params, "private_data_home_path");
        }
    }
    pu_bool ok = value != nullptr;
    if (ok) {
        pu_log_dv(kTag, "%s:%s=%s", kHttpMediaTransportId, "private_data_home_path", value);
        // Copied before the array of instances is released, so the caller's buffer stands on its
        // own.
        ok = set_text(out, value);
    } else {
        pu_log_wv(kTag, "%s:private_data_home_path is not set", kHttpMediaTransportId);
    }
    pu_array_free(&infos);
    return ok;
}

pu_bool dms_conf_get_ake_port(pupnp *device, uint16_t *port) {
    const char *value = device ? pupnp_dvc_get_dvcdsc_placeholder(device, "[[AKE_PORT]]") : nullptr;
    if (!value) {
        pu_log_wv(kTag, "[[AKE_PORT]] is not set");
        return false;
    }
    pu_log_dv(kTag, "ake_port=%s", value);
    // A missing placeholder gives a warning above, while one that is present but not a whole
    // 16-bit number is logged as an error. Both return false.
    if (!scan_whole<uint16_t, pu_str_scan_uint16>(value, port)) {
        pu_log_ev(kTag, "invalid ake_port: %s", value);
        return false;
    }
    return true;
}
