// The download-source probe of a joined server, run after the join on a worker thread so that
// parsing a description never touches the network and the control point never waits for a
// slow recorder.
//
// For a record the parser did not already mark as a download source:
// - a "DMR-" recorder whose ContentDirectory SCPD lists X_p9E_GetContainerIDs is asked up to
//   10 times (10 ms apart after each failed attempt) for the containers of Format "VGA-TS";
//   a non-empty answer makes it a source;
// - a BDZ recorder of model year 2013 or later is a source when it carries
//   videoAutoSyncContainer, else when a BrowseMetadata of "AllVideoTakes" returns exactly one
//   object.
// The result goes to the caller's callback with the record's udn and the cds control URL it was
// computed on, so that the caller sets dn_source under its own lock and only on a device whose
// URLs are still those.
//
// Bounds: at most DVCDSC_DN_PROBER_QUEUE_MAX records wait (more are refused with a warning),
// and one probe ends by DVCDSC_DN_PROBER_DEADLINE_MS in all. Requests go to other devices only.
#pragma once

#include <stdint.h>

#include "transfer/remote/dvcdsc_device.h"
#include "util/pu_types.h"

#define DVCDSC_DN_PROBER_QUEUE_MAX 16u
#define DVCDSC_DN_PROBER_DEADLINE_MS 60000u
#define DVCDSC_DN_PROBER_ATTEMPTS 10u
#define DVCDSC_DN_PROBER_PAUSE_MS 10u

typedef void (*dvcdsc_dn_prober_result)(const char *udn, const char *cds_control_url,
                                        pu_bool dn_source, void *argument);

typedef struct dvcdsc_dn_prober dvcdsc_dn_prober;

// Starts the worker; NULL when it cannot be made.
dvcdsc_dn_prober *dvcdsc_dn_prober_create(dvcdsc_dn_prober_result result, void *argument);
// Queues a copy of the record; false when the queue is full or the copy fails. A record that
// needs no request (already a source, or neither a DMR- nor a BDZ recorder) is not queued and
// gives true.
pu_bool dvcdsc_dn_prober_submit(dvcdsc_dn_prober *prober, const dvcdsc_device *device);
// Waits until the queue is empty and no probe runs (for tests and shutdown ordering).
void dvcdsc_dn_prober_drain(dvcdsc_dn_prober *prober);
// Drops what still waits, lets the running probe end, stops the worker; no callback after it.
void dvcdsc_dn_prober_free(dvcdsc_dn_prober *prober);

// One probe, on the calling thread (what the worker runs).
pu_bool dvcdsc_dn_probe(const dvcdsc_device *device, uint32_t deadline_ms);
// Whether the record needs a probe at all.
pu_bool dvcdsc_dn_probe_needed(const dvcdsc_device *device);
