// The reading half shared by the action codecs of the recorder-facing services (scheduled
// recordings, tags, recorder links and container ids). Their bodies are written with the
// ContentDirectory codecs' writer; reading differs from those codecs in one point: a request
// may carry arguments the action does not have (peers add their own), which are ignored, and
// one action wants an exact argument count.
#pragma once

#include <stddef.h>

#include <initializer_list>

#include "av/pav_cds_action_private.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

// How many arguments a request must carry.
enum class dmspu_action_count { at_least, exactly };

// Parses the body as a request (response false) or response envelope into arguments and hands
// each argument of the row, found by name, to its target in order. A request must have at
// least (or exactly) the row's least arguments. Fails when the envelope does not parse, the
// count is wrong, an argument is missing or a number is malformed.
pu_bool dmspu_action_parse(const char *body, size_t length, pu_param *arguments,
                           const pav_action_spec &spec, bool response, dmspu_action_count count,
                           std::initializer_list<pav_action_target> targets);
