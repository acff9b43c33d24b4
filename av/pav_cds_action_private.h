// The machinery behind the ContentDirectory and ConnectionManager action codecs: one table row
// per action (argument names in their fixed order and the least number of request arguments),
// one writer of request and response bodies, and one reader that looks the arguments up by
// name. Every public maker and parser of both services is a call of these two with its row.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <span>

#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

struct pav_action_spec {
    const char *name;
    std::span<const char *const> in;
    uint32_t least;  // a request with fewer arguments than this is refused
    std::span<const char *const> out;
};

// One argument value to write: a text (NULL writes an empty element) or a number, formatted
// when the element is written so that the value may be copied freely.
class pav_action_value {
public:
    pav_action_value(const char *text) : text_(text) {}
    pav_action_value(uint32_t number) : kind_(kind::u32), u32_(number) {}
    pav_action_value(int32_t number) : kind_(kind::i32), i32_(number) {}
    // Writes the value in decimal (numbers) or as it is into out, which holds 12 bytes; the
    // text to write.
    const char *text(char *out) const;

private:
    enum class kind { text, u32, i32 };
    kind kind_ = kind::text;
    const char *text_ = nullptr;
    uint32_t u32_ = 0;
    int32_t i32_ = 0;
};

// Where one parsed argument goes: a text pointer into the argument list, or a number that the
// argument's text must spell completely. A NULL destination only checks the argument.
class pav_action_target {
public:
    pav_action_target(const char **text) : text_(text) {}
    pav_action_target(uint32_t *number) : kind_(kind::u32), u32_(number) {}
    pav_action_target(int32_t *number) : kind_(kind::i32), i32_(number) {}
    bool take(const char *value) const;

private:
    enum class kind { text, u32, i32 };
    kind kind_ = kind::text;
    const char **text_ = nullptr;
    uint32_t *u32_ = nullptr;
    int32_t *i32_ = nullptr;
};

// Empties the buffer and writes the request (response false) or response envelope of the
// action in the service type, one element per argument of the row in order; the buffer's
// text, NUL-terminated without the NUL counted in used, or NULL when the service type is NULL
// (an unknown version), the value count does not match the row, or the buffer failed.
const char *pav_action_make(pu_uchar_array *buffer, const char *service_type,
                            const pav_action_spec &spec, bool response,
                            std::initializer_list<pav_action_value> values);

// Parses the body as a request or response envelope into arguments and hands each argument of
// the row, found by name, to its target in order. Fails when the envelope does not parse, a
// request has fewer arguments than the row's least, an argument is missing or a number is
// malformed.
pu_bool pav_action_parse(const char *body, size_t length, pu_param *arguments,
                         const pav_action_spec &spec, bool response,
                         std::initializer_list<pav_action_target> targets);

// Strict number readers of the codecs: unsigned is one or more decimal digits that fit in 32
// bits; signed is an optional "+" or "-" followed by the same. Nothing else may follow.
bool pav_action_scan_u32(const char *text, uint32_t *out);
bool pav_action_scan_i32(const char *text, int32_t *out);

// The one constant text of each error code from 701 to 726 that both services use; NULL for
// other numbers.
const char *pav_action_error_code(unsigned code);
