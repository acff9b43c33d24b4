// The stub of the vendor ContentDirectory actions (see transfer/cds/tshr_soap_stub.h).
#include "transfer/cds/tshr_soap_stub.h"

#include <string.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <vector>

#include "server/services/pmsd_soap_service.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_soap.h"
#include "util/pu_log.h"

// Serves SOAP control requests for a fixed table of actions by passing each one to an operation
// that a component of the same service supplies. The first start looks up one handler per table
// row; a request then finds its row by name, and the row's run step either fills a body that goes
// out as the response or returns a code that goes out as a fault. One mutex guards the counts that
// tie the two sides together: a request is admitted only while starts is above zero, and the last
// stop waits until running has dropped to zero.
struct tshr_soap_stub_state {
    struct handler {
        pupnp_function function = nullptr;
        // NULL whenever function is NULL; resolve sets the two together.
        pupnp_dvc_service_instance *component = nullptr;
    };
    const char *name = nullptr;
    const tshr_soap_stub_action_row *actions = nullptr;
    size_t count = 0;
    std::mutex mutex;  // guards the counts below
    uint32_t inits = 0;
    uint32_t starts = 0;
    uint32_t running = 0;
    pupnp *handle = nullptr;
    // Parallel to actions: handlers[n] answers actions[n]. The first init empties the list and the
    // first start fills it.
    std::vector<handler> handlers;
};

namespace {

// A unit the state of one call: counts the request while it runs.
class in_progress {
public:
    // The test of starts and the increment of running share one lock, so a stop either turns this
    // request away or finds it in running and waits for it.
    explicit in_progress(tshr_soap_stub_state *s) : s_(s) {
        std::lock_guard<std::mutex> lock(s_->mutex);
        started_ = s_->starts > 0;
        if (started_) ++s_->running;
    }
    ~in_progress() {
        // A refused request was not counted. Decrementing for it would wrap an unsigned running of
        // 0 and leave the last stop polling.
        if (!started_) return;
        std::lock_guard<std::mutex> lock(s_->mutex);
        --s_->running;
    }
    in_progress(const in_progress &) = delete;
    in_progress &operator=(const in_progress &) = delete;
    bool started() const { return started_; }

private:
    tshr_soap_stub_state *s_;
    bool started_ = false;
};

// Returns the row index, or count when name is NULL or not in the table, so callers must compare
// the result before using it as an index.
size_t find_action(const tshr_soap_stub_state *s, const char *name) {
    if (name == nullptr) return s->count;
    for (size_t i = 0; i < s->count; ++i) {
        if (strcmp(s->actions[i].name(), name) == 0) return i;
    }
    return s->count;
}

// Runs with the state's mutex held by tshr_soap_stub_start. False means that the service or its
// component lookup was not found; a single action that nobody answers is only logged and does not
// fail the start.
bool resolve(tshr_soap_stub_state *s, pupnp_dvc_service_instance *instance) {
    pu_array *services = pupnp_dvc_get_service_array(instance->handle);
    if (services == nullptr || instance->service == nullptr) return false;
    const uint32_t i =
        pupnp_dvc_service_array_find(services, instance->service->service_id,
                                     instance->device != nullptr ? instance->device->udn : nullptr);
    if (i >= pu_array_count(services)) {
        pu_log_ev(s->name, "the service of %s is not registered", s->name);
        return false;
    }
    auto *service = static_cast<pupnp_dvc_service *>(pu_array_get_pos(services, i));
    auto get = reinterpret_cast<pupnp_dvc_service_get_component_function>(pupnp_query_interface_get(
        service->query_interface, pupnp_dvc_service_interface_name_get_component2()));
    if (get == nullptr) return false;
    // One blank handler per row, so nothing from an earlier start survives for an action that no
    // longer resolves.
    s->handlers.assign(s->count, tshr_soap_stub_state::handler{});
    for (size_t n = 0; n < s->count; ++n) {
        pupnp_query_interface qi = nullptr;
        pupnp_dvc_service_instance *component = nullptr;
        const char *name = s->actions[n].name();
        if (get(&service->instance, name, &qi, &component) && qi != nullptr) {
            // The lookup takes two steps: get names the component and its query interface, and
            // that interface hands out the function for the same action name.
            s->handlers[n].function = qi(name);
            s->handlers[n].component = s->handlers[n].function != nullptr ? component : nullptr;
        }
        if (s->handlers[n].function == nullptr) pu_log_wv(s->name, "no component answers %s", name);
    }
    return true;
}

}  // namespace

pu_bool tshr_soap_stub_init(tshr_soap_stub_state *s, pupnp_dvc_service_instance *instance) {
    std::lock_guard<std::mutex> lock(s->mutex);
    // Only the first init resets the state. Later ones just raise the count, so they cannot wipe
    // the handlers of a stub that is already started.
    if (s->inits == 0) {
        s->starts = 0;
        s->running = 0;
        s->handlers.clear();
        s->handle = instance != nullptr ? instance->handle : nullptr;
    }
    ++s->inits;
    return true;
}

void tshr_soap_stub_free(tshr_soap_stub_state *s) {
    std::lock_guard<std::mutex> lock(s->mutex);
    // The test keeps the unsigned count from wrapping on a free without an init.
    if (s->inits > 0) --s->inits;
}

pu_bool tshr_soap_stub_start(tshr_soap_stub_state *s, pupnp_dvc_service_instance *instance) {
    std::lock_guard<std::mutex> lock(s->mutex);
    // Only the step from 0 to 1 needs an instance and resolves the handlers. A failure leaves
    // starts at 0, so the next start tries again.
    if (s->starts == 0 && (instance == nullptr || !resolve(s, instance))) return false;
    ++s->starts;
    return true;
}

pu_bool tshr_soap_stub_stop(tshr_soap_stub_state *s) {
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        // With starts at 2 this drops it to 1 and returns at once. At 1 it drops to 0, which turns
        // new requests away, and control goes on to the wait below. A stop without a start also
        // returns true.
        if (s->starts == 0 || --s->starts > 0) return true;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            if (s->running == 0) return true;
        }
        usleep(200 * 1000);
    }
}

// False means that nothing was written, because an argument is missing or the stub is not started.
// True means that the request was answered, be it with a response, a fault or an HTTP error.
pu_bool tshr_soap_stub_action(tshr_soap_stub_state *s, pupnp_dvc_context *context,
                              pupnp_dvc_service_upnp_control_request *control) {
    if (context == nullptr || control == nullptr) return false;
    in_progress request(s);
    if (!request.started()) return false;
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_DOCUMENT);
    if (pmsd_soap_service_refuse_conditions(context, control->headers)) return true;
    uint32_t version = 0;
    if (!pmsd_soap_service_soapaction_version(control->headers, &version)) {
        pu_log_wv(s->name, "%s without a service type in SOAPACTION is refused",
                  control->action_name != nullptr ? control->action_name : "an action");
        pmsd_soap_service_write_http_error(context, "412");
        return true;
    }
    const size_t n = find_action(s, control->action_name);
    // An unknown name gives n equal to count, which is also the size of handlers, so it ends up
    // with the same blank handler as an action without a component.
    const tshr_soap_stub_state::handler h =
        n < s->handlers.size() ? s->handlers[n] : tshr_soap_stub_state::handler{};
    const char *code = pupnp_soap_error_code_invalid_action();
    pu_uchar_array body;
    pu_uchar_array_init(&body);
    if (h.function != nullptr) {
        // Replaces the preset invalid-action code. Once run returns a code, whatever it left in
        // body is dropped and only the fault is sent.
        code =
            s->actions[n].run(h.function, h.component, control, static_cast<int>(version), &body);
    } else {
        pu_log_wv(s->name, "action %s is not answered",
                  control->action_name != nullptr ? control->action_name : "");
    }
    if (code == nullptr) {
        pmsd_soap_service_write_response(context, &body);
    } else {
        pmsd_soap_service_write_fault(context, code);
    }
    pu_array_free(&body);
    return true;
}

pu_bool tshr_soap_stub_query(tshr_soap_stub_state *s, pupnp_dvc_context *context,
                             pupnp_dvc_service_upnp_control_request *control) {
    if (context == nullptr || control == nullptr) return false;
    in_progress request(s);
    if (!request.started()) return false;
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_DOCUMENT);
    if (pmsd_soap_service_refuse_conditions(context, control->headers)) return true;
    pmsd_soap_service_write_fault(context, "404");
    return true;
}

// Looks only at the table, which stays as it was set at creation, so no lock is taken. An action
// counts as supported even when resolve found no component for it.
pu_bool tshr_soap_stub_is_action_supported(const tshr_soap_stub_state *s, const char *action) {
    return find_action(s, action) < s->count;
}

// Stores the name and actions pointers without copying what they point to, so both must outlive
// the state. Returns NULL when the allocation fails.
tshr_soap_stub_state *tshr_soap_stub_state_create(const char *name,
                                                  const tshr_soap_stub_action_row *actions,
                                                  size_t count) {
    auto *s = new (std::nothrow) tshr_soap_stub_state;
    if (s == nullptr) return nullptr;
    s->name = name;
    s->actions = actions;
    s->count = count;
    return s;
}

uint32_t tshr_soap_stub_running(const tshr_soap_stub_state *state) {
    // The mutex member is not mutable, so a const state has to be cast before it can be locked.
    std::lock_guard<std::mutex> lock(const_cast<tshr_soap_stub_state *>(state)->mutex);
    return state->running;
}
