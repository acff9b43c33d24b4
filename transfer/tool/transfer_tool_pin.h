// The TransferTool's PIN code and age limit: the parental lock that hides the titles of rated
// recordings from the web interface unless the request presents the PIN code.
//
// The code and the stored age value live in a small file ("code,age" with CSV escaping and
// one zero byte, no line end). A file that cannot be loaded is restored from its ".bak" copy,
// which comes with the system.
//
// Decisions a reader would not guess:
// - The code and the age are read and replaced under one lock, so a request never sees a new
//   code with an old age or a code half-way through a reload.
// - The file is written to a 0600 sibling that is renamed over it, so a crash leaves the old or
//   the new file, never a truncated one.
// - Codes are compared in constant time. After TRANSFER_TOOL_PIN_FAILURES_MAX wrong codes
//   (from any endpoint, also a list's "pin_code") every comparison fails for a while, the
//   first time 30 s, doubling with each lockout up to 15 min; a right code resets the doubling.
// - No log line holds a code.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>

#include "util/pu_types.h"

// The age limit of a request that presented the PIN code: nothing is masked.
#define TRANSFER_TOOL_AGE_UNLIMITED 0xFFFFFFFFu
// The highest "age_limit" the setter takes; a value v is stored as v + 3 (0 stays 0).
#define TRANSFER_TOOL_AGE_LIMIT_MAX 17u
#define TRANSFER_TOOL_AGE_OFFSET 3u
// A new code: 1 to 64 bytes, no control characters.
#define TRANSFER_TOOL_PIN_CODE_MAX 64u
// Only the first line of the file is read, at most this many bytes of it.
#define TRANSFER_TOOL_PIN_LINE_MAX 1024u
#define TRANSFER_TOOL_PIN_FAILURES_MAX 5u
#define TRANSFER_TOOL_PIN_LOCKOUT_FIRST_MSEC 30000u
#define TRANSFER_TOOL_PIN_LOCKOUT_MAX_MSEC 900000u

typedef struct transfer_tool_pin {
    std::mutex lock;
    bool loaded = false;  // false: there is no code and every comparison fails
    std::string code;
    uint32_t age = 0;  // the stored age value
    // The lockout, on the monotonic clock.
    uint32_t failures = 0;
    uint64_t locked_until_msec = 0;
    uint32_t lockout_msec = 0;  // the next lockout's length; 0: the first one
    uint32_t lockout_first_msec = TRANSFER_TOOL_PIN_LOCKOUT_FIRST_MSEC;
    uint32_t lockout_max_msec = TRANSFER_TOOL_PIN_LOCKOUT_MAX_MSEC;
} transfer_tool_pin;

// Loads the file; on failure restores it from path + ".bak" and loads again. False when the
// second load fails too.
pu_bool transfer_tool_pin_open(transfer_tool_pin *pin, const char *path);
// Drops the code and the age, then reads the file; false (no code, age 0) when the path is not
// a regular file or its first line is not exactly two fields with a decimal 32-bit age.
pu_bool transfer_tool_load_pin_code(transfer_tool_pin *pin, const char *path);
// Copies path + ".bak" over path (through a 0600 sibling); false, with path removed, when the
// copy fails.
pu_bool transfer_tool_restore_pin_code(const char *path);

// The age limit of a request: TRANSFER_TOOL_AGE_UNLIMITED when code (may be NULL: absent)
// matches, else the stored age. A wrong code counts as a failure and is otherwise ignored.
uint32_t transfer_tool_pin_age_limit(transfer_tool_pin *pin, const char *code);
// Whether code is the PIN code (false during a lockout, for NULL and without a code).
pu_bool transfer_tool_pin_match(transfer_tool_pin *pin, const char *code);
// As match, and gives the code and the stored age read under the same lock.
pu_bool transfer_tool_pin_get(transfer_tool_pin *pin, const char *code, std::string *code_out,
                              uint32_t *age_out);
// Replaces code and age limit: code must match; code_new 1 to 64 bytes without control
// characters; age_limit decimal, at most 17. The file at path must exist as a regular file.
// False on any refusal or failure (the caller answers 400); a failed reload leaves no code.
pu_bool transfer_tool_pin_set(transfer_tool_pin *pin, const char *path, const char *code,
                              const char *code_new, const char *age_limit);
// The lockout lengths (for tests, which cannot wait 30 s).
void transfer_tool_pin_set_lockout(transfer_tool_pin *pin, uint32_t first_msec, uint32_t max_msec);
