// The daemon's entry and start-up loop.
#include "server/app/dms_main.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "server/app/device_manager.h"
#include "server/app/digital_media_server.h"
#include "upnp/pupnp_cp_gena.h"
#include "upnp/pupnp_cp_ssdp.h"
#include "upnp/pupnp_dvc_evtmgr.h"
#include "upnp/pupnp_dvc_service_desc.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_ssdp.h"
#include "util/pu_log.h"
#include "util/pu_sys.h"
#include "util/pu_thread.h"

namespace {

// Runs the daemon from its command line to its exit status. dms_main prepares the process and
// picks the foreground or the detached way, and both end in dms_run, which builds the media
// server, then the management device on top of it, and polls. The signal handler and the loop
// share only two atomics. Teardown runs the other way round, the management device before the
// server it was given.
constexpr const char *kTag = "mediaserverd";
constexpr uint32_t kLoopMsec = 200;

// Lock-free atomics are safe to write from a signal handler.
std::atomic<int> g_stop{0};
// Written before g_stop, so a loop that sees the stop flag also finds the signal number to report.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

void dms_install_stack_parts(void) {
    // A function-local static is initialised once, even with several callers at the same time, so
    // repeated calls do not install the parts again.
    static const bool installed = [] {
        pupnp_http_install();
        pupnp_ssdp_part_install();
        pupnp_dvc_service_builtin_install();
        pupnp_dvc_evtmgr_install();
        // The access-control service's control point finds renderers and printers.
        pupnp_ssdp_cp_install();
        pupnp_gena_cp_install();
        return true;
    }();
    (void)installed;
}

void dms_signal_handler(int signal) {
    g_signal.store(signal);
    g_stop.store(1);
}

pu_bool dms_stop_requested(void) {
    return g_stop.load() != 0;
}

pu_bool dms_pre_start_hook(void) {
    return true;
}

pu_bool dms_post_init_hook(void) {
    return true;
}

int dms_run(const char *conf_path) {
    // The handlers go in first, so that a signal arriving during the long start-up is remembered
    // and acted on at the loop's first check.
    pu_signal_set_handler(SIGTERM, dms_signal_handler);
    pu_signal_set_handler(SIGINT, dms_signal_handler);
    dms_install_stack_parts();
    // The unique_ptr gives back only the object's memory; its contents are released by the
    // explicit free calls on the way out.
    auto server = std::make_unique<digital_media_server>();
    if (!digital_media_server_create(server.get(), conf_path)) {
        pu_log_ev(kTag, "cannot create the media server for %s", conf_path);
        return 0;
    }
    auto dm = std::make_unique<device_manager>();
    if (!dms_pre_start_hook() || !device_manager_init(dm.get(), server.get(), conf_path) ||
        !device_manager_start(dm.get())) {
        pu_log_ev(kTag, "cannot start the management device from %s", conf_path);
        device_manager_free(dm.get());
        digital_media_server_free(server.get());
        return 0;
    }
    puts("start");
    // Standard output is usually block-buffered when it is a pipe or a file, so without the flush
    // a waiting parent process would not see the line.
    fflush(stdout);
    for (;;) {
        if (dms_stop_requested()) {
            printf("received signal (%d)\n", g_signal.load());
            fflush(stdout);
            device_manager_stop(dm.get());
            device_manager_free(dm.get());
            digital_media_server_free(server.get());
            return 1;
        }
        pu_thread_sleep(kLoopMsec);
        // A failure is looked at right after the sleep, before the stop flag. If both happen in
        // one interval, the run counts as failed and returns 0.
        if (device_manager_has_failed(dm.get())) break;
    }
    pu_log_ev(kTag, "the management device failed");
    device_manager_stop(dm.get());
    device_manager_free(dm.get());
    digital_media_server_free(server.get());
    return 0;
}

int dms_run_detached(const char *conf_path, const char *program_path) {
    const pid_t pid = fork();
    if (pid < 0) return 0;
    // _exit skips the exit handlers and the stdio flush, so output buffered before the fork is not
    // written twice.
    if (pid > 0) _exit(0);
    // setsid works because a forked child is not a process group leader. After the chdir, a
    // relative conf_path is resolved against program_path, not against the directory the daemon
    // was started from.
    if (setsid() < 0 || chdir(program_path) != 0) return 0;
    return dms_run(conf_path);
}

int dms_main(int argc, char **argv) {
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "Usage: %s conf_path [program_path]\n", argc > 0 ? argv[0] : "");
        return 1;
    }
    // Without this, writing to a connection that the peer has closed would end the whole process.
    pu_signal_ignore(SIGPIPE);
    const char *log_path = getenv("DMSP_LOG_PATH");
    if (log_path != nullptr) pu_log_set_path(log_path);
    const int result = argc == 3 ? dms_run_detached(argv[1], argv[2]) : dms_run(argv[1]);
    // Turns the run's result into an exit status: 1, a stop by signal, becomes 0, and 0, a
    // failure, becomes 1.
    return (result & 0xff) ^ 1;
}
