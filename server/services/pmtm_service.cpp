// The X_MediaTransportManager service. The counters are read and written only under the
// service's lock, and one status reads all three together. A counter may go below zero when a
// caller reports more ends than starts; the status only asks whether it is zero.
#include "server/services/pmtm_service.h"

#include <stdlib.h>
#include <string.h>

#include <iterator>

#include "server/services/pmsd_soap_service.h"
#include "server/services/pmtm_action.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_soap.h"
#include "util/pu_log.h"
#include "util/pu_mutex.h"

namespace {

// Answers GetStatus from three transfer counters that in-process callers move up and down. The
// stack reaches the entry points by name through the query interface; init must succeed first,
// because it stores the state that the action and the notification work on, and free takes it away
// again. A control request passes the header check, the action name and the body in that order
// before the counters are read, condensed into a bit mask and written back as an envelope.
constexpr const char *kTag = "pmtm_service";

struct state {
    pu_mutex lock;
    // The index is the kind minus 1: streaming, kind 1, uses running[0] and a DTCP move, kind 3,
    // uses running[2].
    int32_t running[3];  // kinds 1 to 3
};

// Gives NULL for a missing instance as well as for one whose state is gone after service_free, so
// callers need to check only one pointer.
state *state_of(pupnp_dvc_service_instance *instance) {
    return instance != nullptr ? static_cast<state *>(instance->private_data) : nullptr;
}

pu_bool service_init(pupnp_dvc_service_instance *instance) {
    // calloc zeroes the counters, so a fresh service reports status 0.
    auto *s = static_cast<state *>(calloc(1, sizeof(state)));
    if (s == nullptr) return false;
    if (!pu_mutex_create(&s->lock)) {
        free(s);
        return false;
    }
    // Stored only once the lock exists, so a failed init never publishes a half-built state.
    instance->private_data = s;
    return true;
}

void service_free(pupnp_dvc_service_instance *instance) {
    state *s = state_of(instance);
    if (s == nullptr) return;
    // The lock lives inside the state and must go before the memory does. Nothing here waits for
    // other threads, so no action or notification may still be running.
    pu_mutex_free(&s->lock);
    free(s);
    instance->private_data = nullptr;
}

// Serves as both start and stop, since the service has nothing to run between them.
pu_bool service_step(pupnp_dvc_service_instance *) {
    return true;
}

pu_bool refuse_subscription(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                            pupnp_dvc_service_upnp_accept_subscription_request *) {
    return false;
}

// Counts become flags: running values of 2, 0 and 1 give 1 | 4 = 5, however many streams there
// are. The output is written only when the lock was taken.
bool read_status(state *s, int16_t *status) {
    if (!pu_mutex_lock(&s->lock)) return false;
    int16_t mask = 0;
    if (s->running[0] != 0) mask |= PMTM_STATUS_STREAMING;
    if (s->running[1] != 0) mask |= PMTM_STATUS_UPLOAD;
    if (s->running[2] != 0) mask |= PMTM_STATUS_DTCP_MOVE;
    pu_mutex_unlock(&s->lock);
    *status = mask;
    return true;
}

pu_bool service_action(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                       pupnp_dvc_service_upnp_control_request *request) {
    if (pmsd_soap_service_refuse_conditions(context, request->headers)) return false;
    // Applies to the successful answer; the fault writer replaces it with its own setting on the
    // error paths below.
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_DOCUMENT);
    if (request->action_name == nullptr ||
        strcmp(request->action_name, pmtm_action_name_get_status()) != 0) {
        return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_action());
    }
    // GetStatus takes no arguments, so the list is dropped at once and only the success of the
    // parse matters.
    pu_param params;
    pu_str_array_init(&params);
    const bool parsed = pmtm_parse_get_status(reinterpret_cast<const char *>(request->body),
                                              request->body_length, &params);
    pu_str_array_free(&params);
    if (!parsed)
        return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_args());
    state *s = state_of(instance);
    int16_t status = 0;
    if (s == nullptr || !read_status(s, &status)) {
        return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_action_failed());
    }
    pu_uchar_array body;
    pu_uchar_array_init(&body);
    // One answer is attempted on either path: if the envelope cannot be built, a fault goes out in
    // its place and ok becomes false.
    const pu_bool ok =
        pmtm_make_get_status_response(&body, 1, status)
            ? pmsd_soap_service_write_response(context, &body)
            : pmsd_soap_service_write_fault(context, pupnp_soap_error_code_out_of_memory());
    pu_array_free(&body);
    return ok;
}

// No state variable of the service can be queried.
pu_bool service_query(pupnp_dvc_service_instance *, pupnp_dvc_context *context,
                      pupnp_dvc_service_upnp_control_request *request) {
    if (pmsd_soap_service_refuse_conditions(context, request->headers)) return false;
    return pmsd_soap_service_refuse_query(context, request);
}

pupnp_function query_interface(const char *name) {
    // The functions have different signatures but are stored as one pointer type, so whoever looks
    // one up must cast it back to the signature belonging to that name before calling it.
    static const pmsd_soap_service_interface kTable[] = {
        {pupnp_dvc_service_interface_name_init, pmsd_soap_service_function(service_init)},
        {pupnp_dvc_service_interface_name_free, pmsd_soap_service_function(service_free)},
        {pupnp_dvc_service_interface_name_start, pmsd_soap_service_function(service_step)},
        {pupnp_dvc_service_interface_name_stop, pmsd_soap_service_function(service_step)},
        {pupnp_dvc_service_interface_name_upnp_action, pmsd_soap_service_function(service_action)},
        {pupnp_dvc_service_interface_name_upnp_query, pmsd_soap_service_function(service_query)},
        {pmtm_service_interface_name_notify_status,
         pmsd_soap_service_function(pmtm_service_notify_status)},
        {pupnp_dvc_service_interface_name_upnp_accept_subscription,
         pmsd_soap_service_function(refuse_subscription)},
    };
    return pmsd_soap_service_find_interface(kTable, std::size(kTable), name);
}

}  // namespace

pupnp_query_interface pmtm_service_get_query_interface(void) {
    return query_interface;
}

const char *pmtm_service_interface_name_notify_status(void) {
    return "pmtm_service_notify_status";
}

pu_bool pmtm_service_notify_status(pupnp_dvc_service_instance *service, int kind, pu_bool started) {
    state *s = state_of(service);
    // The range check is what keeps kind - 1 within the three counters.
    if (s == nullptr || kind < PMTM_KIND_STREAMING || kind > PMTM_KIND_DTCP_MOVE) return false;
    if (!pu_mutex_lock(&s->lock)) {
        pu_log_ev(kTag, "notify_status: the lock cannot be taken");
        return false;
    }
    // Starts and ends are counted rather than flagged, so after two starts and one end the counter
    // is 1 and the status bit stays set.
    s->running[kind - 1] += started ? 1 : -1;
    pu_mutex_unlock(&s->lock);
    return true;
}
