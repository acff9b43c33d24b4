// The GENA vocabulary of the stack (header values, namespaces, default time-outs and rates,
// the limits that keep eventing from being turned against the box or others) and the property
// set that carries events, shared by the device side and the control point: its writer and its
// parser.
//
// A property set is written as "<e:propertyset ...>", one "<e:property>" per variable holding
// an element named after the variable with the XML-escaped value, and "</e:propertyset>". The
// parser reads any prefix of the event namespace, skips foreign elements with their contents,
// and condenses variable texts by the reader setting of pu_xml.h, so that what one side writes
// the other reads back unchanged.
#pragma once

#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// Header values.
#define PUPNP_GENA_NT_EVENT "upnp:event"
#define PUPNP_GENA_NTS_PROPCHANGE "upnp:propchange"
// The event namespace of property sets.
#define PUPNP_GENA_EVENT_NAMESPACE "urn:schemas-upnp-org:event-1-0"
// SIDs are "uuid:" and a random UUID.
#define PUPNP_GENA_SID_PREFIX "uuid:"
#define PUPNP_GENA_SID_SIZE 42u  // "uuid:", 36 characters and a NUL

// Subscription time-out and maximum event rate of a service, in seconds, when its
// description sets none.
#define PUPNP_GENA_DEFAULT_SUBSCRIPTION_TIMEOUT 300u
#define PUPNP_GENA_DEFAULT_MAXIMUM_RATE 1u
// How long one NOTIFY may take.
#define PUPNP_GENA_NOTIFY_TIMEOUT_MSEC 30000
// The initial event of a subscription follows its answer after this long.
#define PUPNP_GENA_INITIAL_EVENT_DELAY_MSEC 500u
// The notification task runs this often, in seconds.
#define PUPNP_GENA_NOTIFY_PERIOD 1
// Subscriptions one service holds at most; further SUBSCRIBEs are answered 500.
#define PUPNP_GENA_MAX_SUBSCRIPTIONS 64u
// Subscriptions of one service from one subscriber host.
#define PUPNP_GENA_MAX_SUBSCRIPTIONS_PER_HOST 8u
// Callback URLs kept from one CALLBACK header.
#define PUPNP_GENA_MAX_CALLBACK_URLS 8u
// A subscription whose events failed to arrive this many times in a row is dropped.
#define PUPNP_GENA_MAX_DELIVERY_FAILURES 3u

// Empties the buffer and writes the start of a property set.
pu_bool pupnp_gena_property_set_start(pu_uchar_array *buffer);
// One property: the variable's element with the escaped value.
pu_bool pupnp_gena_add_property(pu_uchar_array *buffer, const char *name, const char *value);
pu_bool pupnp_gena_property_set_end(pu_uchar_array *buffer);

// Reads a property set into pairs (name, value, name, value ...; emptied first). One trailing
// NUL byte of the body is ignored. True when the whole body was read as a property set.
pu_bool pupnp_gena_property_set_parse(pu_str_array *pairs, const void *body, uint32_t length);
// The value of the first pair with the name, or NULL.
const char *pupnp_gena_prop_array_get_value(const pu_str_array *pairs, const char *name);
