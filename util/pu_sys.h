// Platform services: environment variables, the operating system's name and release, and
// signal dispositions. Handlers are installed with an empty blocking mask and no flags, so a
// caught signal interrupts blocking system calls instead of restarting them.
#pragma once

#include "util/pu_types.h"

typedef void (*pu_signal_handler)(int signal);

// The environment's value, or NULL.
const char *pu_env_get(const char *name);
// Fills buffer (128 bytes) with the system's name (bytes 0-63) and release (bytes 64-127),
// each NUL-terminated; false when the query fails or either text has 64 or more characters.
pu_bool pu_os_get_version(char *buffer);

// 0 on success, -1 on failure.
int pu_signal_set_handler(int signal, pu_signal_handler handler);
int pu_signal_ignore(int signal);
int pu_signal_set_default(int signal);
// Sends the signal to the calling process.
pu_bool pu_signal_raise(int signal);

int pu_signal_sigalrm(void);
int pu_signal_sigchld(void);
int pu_signal_sigcont(void);
int pu_signal_sighup(void);
int pu_signal_sigint(void);
int pu_signal_sigpipe(void);
int pu_signal_sigterm(void);
