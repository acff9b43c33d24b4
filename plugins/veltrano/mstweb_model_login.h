// The web password, the sessions and the rating lock of the web administration plug-in, all
// files under the configuration directory (<dir> below):
//
//   <dir>/login/password    the web password as an argon2id string (PHC form), mode 0600
//   <dir>/session/<id>      one file per session (mode 0600, folder 0700); its modification
//                           time is the login, its content the session's CSRF token
//   <dir>/rating/password   the rating password, stored as the web password
//   <dir>/rating/enable     rating switch: absent off, empty on, 4 bytes on for one run
//   <dir>/run               read only: its first 4 bytes name the current run
//
// Passwords are hashed with argon2id (m=19456 KiB, t=2, p=1, a 16-byte salt from the strong
// random source) and written through a ".tmp" file and a rename. A 20-byte password file is
// the unsalted SHA-1 digest that earlier versions stored: it is only read (compared in
// constant time) and is replaced by an argon2id string at the first good login. One hash runs
// at a time, which bounds the memory the hashes take on the box.
//
// Session ids are 128 random bits in the text form of a version-4 UUID; any other text is no
// session. A session ends 3600 seconds after its login, at its logout, or when its file goes.
//
// After five failed logins from one address, that address waits before its next check, from
// 1 s doubling to 5 min; 256 addresses are kept, the oldest dropped first.
#pragma once

#include <stdint.h>

#include "util/pu_array.h"
#include "util/pu_types.h"

#define MSTWEB_SESSION_LIFETIME_SEC 3600
#define MSTWEB_SESSION_ID_LENGTH 36
#define MSTWEB_CSRF_TOKEN_LENGTH 32
#define MSTWEB_FREE_PASS "free-pass"
#define MSTWEB_PASSWORD_MIN 8u
#define MSTWEB_PASSWORD_MAX 128u
#define MSTWEB_ARGON2_M_KIB 19456u
#define MSTWEB_ARGON2_T 2u
#define MSTWEB_ARGON2_P 1u
#define MSTWEB_LOGIN_FREE_FAILURES 5u
#define MSTWEB_LOGIN_WAIT_FIRST_MSEC 1000u
#define MSTWEB_LOGIN_WAIT_MAX_MSEC (300u * 1000u)
#define MSTWEB_LOGIN_ADDRESSES 256u

// Makes <dir>, <dir>/login and <dir>/rating (mode 0700) where they are missing, so that a
// fresh configuration can store its first password.
pu_bool mstweb_model_login_prepare_dir(const char *dir);

// Web password.
pu_bool mstweb_model_login_set_password(const char *dir, const char *password);
// False when the check cannot be made (no or unreadable password file, no password given);
// otherwise true with *match set when the password is right.
pu_bool mstweb_model_login_check_password(const char *dir, const char *password, pu_bool *match);
// A password file exists.
pu_bool mstweb_model_login_has_password(const char *dir);
// 8 to 128 characters, each a letter or a digit of ASCII.
pu_bool mstweb_model_login_password_is_acceptable(const char *password);

// Sessions. *id is allocated (pu_alloc_free).
pu_bool mstweb_model_session_generate(const char *dir, char **id);
pu_bool mstweb_model_session_is_valid(const char *dir, const char *id);
pu_bool mstweb_model_session_remove(const char *dir, const char *id);
pu_bool mstweb_model_session_remove_expired(const char *dir);
// The text form of a version-4 UUID in lower case.
pu_bool mstweb_model_session_id_is_well_formed(const char *id);
// The session's CSRF token (the free pass has one per process); false when there is none.
pu_bool mstweb_model_session_get_csrf_token(const char *dir, const char *id, pu_uchar_array *out);
// Equal in constant time for texts of the same length.
pu_bool mstweb_model_token_equal(const char *a, const char *b);

// Failed-login waits, by the peer's address text; now is monotonic milliseconds.
pu_bool mstweb_model_login_throttle_allows(const char *address, uint64_t now_msec);
void mstweb_model_login_throttle_record(const char *address, pu_bool success, uint64_t now_msec);
void mstweb_model_login_throttle_clear(void);

// Rating lock; no page calls these.
pu_bool mstweb_model_rating_set_password(const char *dir, const char *password);
pu_bool mstweb_model_rating_check_password(const char *dir, const char *password, pu_bool *match);
pu_bool mstweb_model_rating_enable(const char *dir, pu_bool on, pu_bool persistent);
pu_bool mstweb_model_rating_is_enabled(const char *dir, pu_bool *enabled, pu_bool *persistent);
