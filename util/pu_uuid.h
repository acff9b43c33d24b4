// Version 1 (time-based) UUIDs of RFC 4122 that name devices, objects, sessions and
// temporary files, and their 36-character text form.
#pragma once

#include "util/pu_types.h"

#define PU_UUID_SIZE 16
#define PU_UUID_TEXT_LENGTH 36

// A new UUID in network byte order. Creations are serialised: the clock sequence advances
// with every UUID, so two UUIDs of the same microsecond still differ.
pu_bool pu_uuid_create(uint8_t uuid[PU_UUID_SIZE]);
// Lower-case hex in groups of 8, 4, 4, 4 and 12 joined by "-"; no NUL. Returns 36.
size_t pu_uuid_fmt(char *buf, const uint8_t uuid[PU_UUID_SIZE]);
