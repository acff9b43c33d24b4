// The daemon's start-up loop: the stop signals, the media server object and the management
// device, and the wait until a signal asks the daemon to stop or the management device fails.
//
// The process-wide stop flag goes from 0 to 1 once, set only by the SIGTERM and SIGINT
// handler; the media server's start reads it too and starts nothing once it is set. The
// handler does nothing but set the flag and remember the signal: the loop reports the signal
// and shuts down within about 200 ms.
#pragma once

#include "util/pu_types.h"

// Installs the stack's parts (HTTP, SSDP, built-in services, eventing, the control point's
// SSDP and GENA) once, before the first UPnP device is created.
void dms_install_stack_parts(void);
// 1 after a stop by signal, 0 on any failure.
int dms_run(const char *conf_path);
// Forks: the parent ends at once with status 0; the child becomes a session leader in
// program_path and runs dms_run (0 when it cannot).
int dms_run_detached(const char *conf_path, const char *program_path);
void dms_signal_handler(int signal);
pu_bool dms_stop_requested(void);
// Extension hooks: before the management device is created and after the media server's
// first initialisation; both true in this system.
pu_bool dms_pre_start_hook(void);
pu_bool dms_post_init_hook(void);
// The daemon's whole command line: usage check, SIGPIPE, DMSP_LOG_PATH, then dms_run or
// dms_run_detached; the exit status (0 after a signal stop, 1 otherwise).
int dms_main(int argc, char **argv);
