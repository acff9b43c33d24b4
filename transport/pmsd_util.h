// Operating-system utilities shared by the media server's modules: starting an outside program
// with pipes on its standard input and output, waiting for it (with a time limit after which it
// is killed), and the two path operations that the crawler and the category tree use to form
// folder paths and default titles.
//
// Decisions a reader would not guess:
// - The pipes are made close-on-exec, so a program started by one thread never inherits the
//   pipe ends of a program that another thread starts at the same moment (an inherited write
//   end would keep the other program's input open for ever); the child's own standard input
//   and output are the only ends it keeps.
// - These functions report failure by their result only and log nothing.
#pragma once

#include <sys/types.h>

#include "util/pu_array.h"
#include "util/pu_types.h"

// Forks and executes program with argv and envp (both NULL-terminated) in working_dir (NULL:
// the current one). *out_stdout receives the read end of the child's standard output,
// *out_stdin the write end of its standard input; a NULL out pointer closes that end at once.
// The parent ignores SIGPIPE from then on; the child restores its default action. A child that
// cannot change its folder or execute the program ends with status 1. False, with every
// descriptor closed, when a pipe or the fork fails.
pu_bool pmsd_util_spawn(pid_t *out_pid, int *out_stdout, int *out_stdin, const char *program,
                        char *const argv[], char *const envp[], const char *working_dir);
// Waits for the child, retrying after interruptions by signals; false on any other error.
pu_bool pmsd_util_wait(pid_t pid);
// Polls the child without blocking every 100 ms and is true once it has ended and been reaped.
// When more than timeout_ms milliseconds (monotonic clock) have passed since the call began,
// SIGKILL is sent before every further poll until the child is reaped. False on a wait error
// other than an interruption.
pu_bool pmsd_util_wait_or_kill(pid_t pid, uint32_t timeout_ms);
// The same, with the child's wait status (as waitpid gives it) in *status when it was reaped,
// so that a caller can tell a program that succeeded from one that failed or was killed.
pu_bool pmsd_util_wait_or_kill_status(pid_t pid, uint32_t timeout_ms, int *status);

// out := path, with "/" appended unless path already ends with it.
pu_bool pmsd_util_make_dir_path(const char *path, pu_uchar_array *out);
// The default title of a path into out. A folder (is_dir, the path ends with "/"): its last
// segment without the "/". A file: the name after the last "/" up to its last "."; the whole
// name when the path has no "." at all. No title (false) for a file path without any "/" and
// for one whose last "." lies in a folder name while the file name has none. An empty title
// (a name that begins with its only dot) is a valid result.
pu_bool pmsd_util_get_title_from_path(const char *path, pu_uchar_array *out, pu_bool is_dir);
