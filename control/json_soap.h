// One SOAP action run by a JSON service handler: through a requester of the accessor's family,
// only when the accessor found its service, and registered with the frame so that stop can
// cancel it. Service accessors of both families are built from this template too.
#pragma once

#include <memory>
#include <new>
#include <string>

#include "control/json_frame.h"
#include "util/http/pu_http.h"
#include "util/pu_types.h"

// A derived accessor: the family's svcaccessor plus the owned service object, created at each
// start (also when the service was not found; callers look at available first) and deleted at
// stop.
template <class Base, class Service>
class json_service_accessor : public Base {
public:
    json_service_accessor(const char *service_id, const char *service_type)
        : Base(service_id), service_type_(service_type != nullptr ? service_type : "") {}
    ~json_service_accessor() override = default;
    pu_bool start(pupnp *handle) override {
        Base::start(handle);
        service.reset(new (std::nothrow) Service(this->control_url.c_str(), service_type_.c_str()));
        if (service == nullptr) this->available = false;
        return true;
    }
    void stop() override {
        service.reset();
        Base::stop();
    }

    std::unique_ptr<Service> service;

private:
    std::string service_type_;
};

// Runs the action; false when the accessor is not available or the call failed. A SOAP fault's
// UPnP error code goes to *fault (may be NULL). A call refused or cancelled because the service
// stops sets *status to 503.
template <class Requester, class Accessor, class Action>
pu_bool json_soap_call(json_request *job, Accessor *accessor, Action *action, std::string *fault,
                       const char **status) {
    if (accessor == nullptr || !accessor->available || accessor->service == nullptr) {
        return false;
    }
    Requester requester(accessor->service.get(), action);
    json_call_scope scope(job, &requester, [](void *r) { static_cast<Requester *>(r)->cancel(); });
    if (!scope.admitted()) {
        *status = pu_http_status_service_unavailable();
        return false;
    }
    if (requester.request()) return true;
    if (fault != nullptr && requester.error_code != nullptr) *fault = requester.error_code;
    std::lock_guard<std::mutex> guard(job->state->mutex);
    if (!job->state->open) *status = pu_http_status_service_unavailable();
    return false;
}
