// The ResourceMonitor service and its load monitor. The monitor reads the first five counters
// of the "cpu" line (user, nice, system, idle, iowait) and reports the share of their growth
// that was neither idle nor iowait. The automatic downloader's monitor threads call it, so the
// reading and its cached figure sit under one lock.
#include "automation/rms_service.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>
#include <new>

#include "server/app/digital_media_server.h"
#include "server/services/pmsd_soap_service.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_svcmgr.h"
#include "util/pu_log.h"
#include "util/pu_time.h"

namespace {

constexpr const char *kTag = "rms";
constexpr int64_t kReuseSeconds = 8;

// One decimal counter token; anything else (sign, letters, overflow) is refused.
bool scan_counter(const char *token, uint64_t *out) {
    if (token[0] < '0' || token[0] > '9') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(token, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

// The five counters of the "cpu" line; false when the file cannot be read or lacks them.
bool read_cpu_line(const char *path, uint64_t counters[5]) {
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        pu_log_wv(kTag, "cannot open %s: %s", path, strerror(errno));
        return false;
    }
    char buffer[512];
    setvbuf(f, buffer, _IOFBF, sizeof buffer);
    char token[512];
    bool found = false;
    // The "cpu" line is the first of the file; a bounded number of tokens keeps a file
    // that lacks it from being read to its end.
    for (int n = 0; n < 4096 && fscanf(f, "%511s", token) == 1; ++n) {
        if (strcmp(token, "cpu") == 0) {
            found = true;
            break;
        }
    }
    bool ok = found;
    for (int i = 0; ok && i < 5; ++i)
        ok = fscanf(f, "%511s", token) == 1 && scan_counter(token, &counters[i]);
    fclose(f);
    if (!ok) pu_log_wv(kTag, "no readable \"cpu\" line in %s", path);
    return ok;
}

pemra::dmsp::rms::iloadmonitor *monitor_of(void *service) {
    return static_cast<pemra::dmsp::rms::iloadmonitor *>(service);
}

}  // namespace

namespace pemra::dmsp::rms {

loadmonitor::loadmonitor(const char *stat_path) {
    pu_mutex_create(&mutex_);
    snprintf(path_, sizeof path_, "%s", stat_path);
}

loadmonitor::~loadmonitor() {
    pu_mutex_free(&mutex_);
}

bool loadmonitor::get_load(double *out) {
    pu_mutex_guard guard(&mutex_);
    int64_t t = pu_time_monotonic_sec(nullptr);
    if (time_ != 0 && t - time_ <= kReuseSeconds) {
        *out = load_;
        return true;
    }
    uint64_t c[5];
    if (!read_cpu_line(path_, c)) return false;
    // A counter that went down (iowait does, on some kernels) adds nothing rather than
    // wrapping into a huge difference.
    auto delta = [](uint64_t now, uint64_t old) { return now > old ? now - old : 0; };
    uint64_t d_idle = delta(c[3], idle_) + delta(c[4], iowait_);
    uint64_t sum = delta(c[0], user_) + delta(c[1], nice_) + delta(c[2], system_) + d_idle;
    double load = sum == 0 ? 0.0 : 1.0 - static_cast<double>(d_idle) / static_cast<double>(sum);
    if (load < 0.0) load = 0.0;
    if (load > 1.0) load = 1.0;
    user_ = c[0];
    nice_ = c[1];
    system_ = c[2];
    idle_ = c[3];
    iowait_ = c[4];
    load_ = load;
    time_ = t;
    *out = load;
    return true;
}

}  // namespace pemra::dmsp::rms

const char *rms_interface_name_get_load_average(void) {
    return "rms_interface_name_get_load_average";
}

pu_bool rms_service_init(pupnp_dvc_service_instance *instance) {
    if (instance == nullptr) return false;
    auto *m = new (std::nothrow) pemra::dmsp::rms::loadmonitor();
    if (m == nullptr) {
        pu_log_e(kTag, "!!! rms_service_init");
        return false;
    }
    double unused;
    m->get_load(&unused);  // the first reading covers the time since boot
    instance->private_data = static_cast<pemra::dmsp::rms::iloadmonitor *>(m);
    return true;
}

void rms_service_free(pupnp_dvc_service_instance *instance) {
    if (instance == nullptr) return;
    delete monitor_of(instance->private_data);
    instance->private_data = nullptr;
}

pu_bool rms_service_start(pupnp_dvc_service_instance *) {
    return true;
}

pu_bool rms_service_stop(pupnp_dvc_service_instance *) {
    return true;
}

pu_bool rms_service_http(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                         pupnp_dvc_service_http_request *) {
    return false;
}

pu_bool rms_get_load_average(void *service, double *out) {
    if (service == nullptr || out == nullptr) return false;
    double load;
    if (!monitor_of(service)->get_load(&load)) return false;
    *out = load;
    return true;
}

pupnp_function rms_service_query_interface(const char *name) {
    static const pmsd_soap_service_interface kTable[] = {
        {pupnp_dvc_service_interface_name_init, pmsd_soap_service_function(rms_service_init)},
        {pupnp_dvc_service_interface_name_free, pmsd_soap_service_function(rms_service_free)},
        {pupnp_dvc_service_interface_name_start, pmsd_soap_service_function(rms_service_start)},
        {pupnp_dvc_service_interface_name_stop, pmsd_soap_service_function(rms_service_stop)},
        {pupnp_dvc_service_interface_name_http, pmsd_soap_service_function(rms_service_http)},
        {rms_interface_name_get_load_average, pmsd_soap_service_function(rms_get_load_average)},
    };
    return pmsd_soap_service_find_interface(kTable, std::size(kTable), name);
}

pu_bool rms_register_service(digital_media_server *server) {
    pupnp *device = dms_get_device(server);
    if (!pupnp_dvc_declares_service(device, RMS_SERVICE_ID)) {
        pu_log_iv(kTag, "no description declares %s; the service is left out", RMS_SERVICE_ID);
        return true;
    }
    static const pupnp_dvc_service_interface service = {RMS_SERVICE_ID,
                                                        rms_service_query_interface};
    if (!pupnp_dvc_register_service(device, &service)) {
        pu_log_ev(kTag, "cannot register %s", RMS_SERVICE_ID);
        return false;
    }
    return true;
}
