// The ResourceMonitor: a UPnP service without actions or HTTP whose one function tells the
// automatic downloader how busy the processor is, as the fraction of processor time that was
// not idle since the previous reading of the "cpu" line of /proc/stat. The figure is a busy
// fraction in [0, 1], not the kernel's run-queue load average, whatever the interface name
// says. A reading is reused for 8 seconds of the monotonic clock.
#pragma once

#include <stdint.h>

#include "upnp/pupnp_dvc_service.h"
#include "util/pu_mutex.h"
#include "util/pu_types.h"

#define RMS_SERVICE_ID "urn:harlok-com:serviceId:ResourceMonitor"

typedef struct digital_media_server digital_media_server;

// The function behind "rms_interface_name_get_load_average"; service is the service's state.
typedef pu_bool (*rms_get_load_average_function)(void *service, double *out);

pu_bool rms_register_service(digital_media_server *server);
pupnp_function rms_service_query_interface(const char *name);
const char *rms_interface_name_get_load_average(void);  // "rms_interface_name_get_load_average"

pu_bool rms_service_init(pupnp_dvc_service_instance *instance);
void rms_service_free(pupnp_dvc_service_instance *instance);
pu_bool rms_service_start(pupnp_dvc_service_instance *instance);
pu_bool rms_service_stop(pupnp_dvc_service_instance *instance);
pu_bool rms_service_http(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                         pupnp_dvc_service_http_request *request);
pu_bool rms_get_load_average(void *service, double *out);

namespace pemra::dmsp::rms {

class iloadmonitor {
public:
    virtual bool get_load(double *out) = 0;
    virtual ~iloadmonitor() = default;
};

class loadmonitor : public iloadmonitor {
public:
    // stat_path: the file to read; tests hand their own, the service "/proc/stat".
    explicit loadmonitor(const char *stat_path = "/proc/stat");
    ~loadmonitor() override;
    loadmonitor(const loadmonitor &) = delete;
    loadmonitor &operator=(const loadmonitor &) = delete;

    bool get_load(double *out) override;

private:
    // The kernel's counters are 64-bit on every machine; a box up for long enough passes 2^32
    // in the idle counter, so they are read and subtracted in 64 bits.
    uint64_t user_ = 0, nice_ = 0, system_ = 0, idle_ = 0, iowait_ = 0;
    double load_ = 0.0;
    int64_t time_ = 0;  // monotonic seconds of the last reading, 0 before the first
    pu_mutex mutex_;
    char path_[256];
};

}  // namespace pemra::dmsp::rms
