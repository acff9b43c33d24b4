// Basic types shared by every module of the utility library and above.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The truth type of all interfaces: an operation that can fail returns it, true on success.
typedef bool pu_bool;
