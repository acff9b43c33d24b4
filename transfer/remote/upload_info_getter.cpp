// The upload information getter of joined servers (see upload_info_getter.h).
//
// One worker thread serves the servers in the order they joined: SCPD, then the profile call
// the SCPD chooses, then the record destinations. The stack's task thread only copies what a
// turn needs out of the record (under the control point's lock) and queues it.
#include "transfer/remote/upload_info_getter.h"

#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "server/recorder/dmspu_soap_client.h"
#include "transfer/remote/hdrl_query.h"
#include "transfer/remote/upload_info.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_soap.h"
#include "util/pu_log.h"
#include "util/pu_time.h"
#include "util/pu_xml.h"

namespace {

// Carries each joined server from the join event to stored upload facts. The join handler copies a
// turn out of the device's record, hands the record to the prober and queues the turn; the worker
// takes it, does the network calls with no lock held, and looks the device up again by URL before
// it merges the answer. Queue, busy and stop are shared between threads under the worker's lock,
// and one condition variable serves both the worker and drain. Init registers the join handler
// last and free removes it first, so a handler call finds the worker and the prober in place.
constexpr const char *kTag = "upload_info_getter";
constexpr const char *kGetUploadProfiles = "X_GetDLNAUploadProfiles";
constexpr const char *kGetProtocolInfo = "GetProtocolInfo";

uint64_t now_ms() {
    uint64_t t = 0;
    pu_time_monotonic_msec(&t);
    return t;
}

// What one server's turn needs, copied out of its record.
struct turn {
    // Owned strings, because the record they come from may be freed while the turn waits or runs.
    std::string udn, scpd_url, cds_control_url, cms_control_url;
    bool destinations = false;
};

const dvcdsc_device *record_of(const pupnp_cp_dvcmgr_device *device) {
    return static_cast<const dvcdsc_device *>(device->user_data);
}

// The argument is sent as an empty element, not left out. The chain stops at the first append that
// fails, and the action then fails with it.
pu_bool write_upload_profiles(dmspu_soap_action *a, pu_uchar_array *body) {
    return pu_soap_envelope_start(body) &&
           pu_soap_envelope_request_start(body, a->service_type, a->action_name) &&
           pu_xml_element_cat(body, "UploadProfiles", "") &&
           pu_soap_envelope_request_end(body, a->action_name) && pu_soap_envelope_end(body);
}

pu_bool write_no_arguments(dmspu_soap_action *a, pu_uchar_array *body) {
    return pu_soap_envelope_start(body) &&
           pu_soap_envelope_request_start(body, a->service_type, a->action_name) &&
           pu_soap_envelope_request_end(body, a->action_name) && pu_soap_envelope_end(body);
}

// Both answers carry one text the caller needs: SupportedUploadProfiles or Sink.
pu_bool read_upload_profiles(dmspu_soap_action *a, const char *body, size_t length, pu_param *p) {
    if (!pu_soap_envelope_parse_response(p, body, length)) return false;
    a->out.result = pu_soap_param_array_get_value(p, "SupportedUploadProfiles");
    // An answer without the value counts as a failed call, so the code that uses the result needs
    // no null test of its own.
    return a->out.result != nullptr;
}

pu_bool read_sink(dmspu_soap_action *a, const char *body, size_t length, pu_param *p) {
    if (!pu_soap_envelope_parse_response(p, body, length)) return false;
    a->out.result = pu_soap_param_array_get_value(p, "Sink");
    return a->out.result != nullptr;
}

void setup(dmspu_soap_action *a, const char *service_type, const char *name,
           dmspu_soap_action_writer writer, dmspu_soap_action_reader reader) {
    // Clears the output fields too, so no result of an earlier action can be taken for this one's.
    memset(a, 0, sizeof *a);
    a->service_type = service_type;
    a->action_name = name;
    a->writer = writer;
    a->reader = reader;
}

// Runs one action on another device within the turn's deadline; read sees the answer.
template <typename F>
bool invoke(const std::string &url, dmspu_soap_action *a, uint64_t end, std::string *status,
            std::string *error, F &&read) {
    const uint64_t now = now_ms();
    // On this early return status and error stay as the caller set them, here empty, and the log
    // shows HTTP_ERROR=0.
    if (now >= end) return false;
    const uint64_t left = end - now;
    dmspu_soap_client client;
    if (!dmspu_soap_client_init(&client, UPLOAD_INFO_GETTER_USER_AGENT)) return false;
    // The smaller of the turn's remaining time and the per-request limit: with 20000 ms left the
    // call gets 20000, with 50000 left it gets 30000. The cast to 32 bits cannot lose anything, as
    // the value is at most 30000.
    dmspu_soap_client_set_deadline(
        &client, static_cast<uint32_t>(
                     left < UPLOAD_INFO_GETTER_TIMEOUT_MS ? left : UPLOAD_INFO_GETTER_TIMEOUT_MS));
    // The read callback runs last and while the client still exists, so it must copy or parse what
    // it needs from the answer. When it returns false the whole call counts as failed.
    const bool ok = dmspu_soap_client_set_url(&client, url.c_str()) &&
                    dmspu_soap_client_invoke(&client, a) && read();
    *status = client.status;
    *error = client.error_code ? client.error_code : "";
    // Status and error code are copied into strings above because the client that holds them ends
    // here.
    dmspu_soap_client_free(&client);
    return ok;
}

int status_number(const std::string &status) {
    // Takes the leading number of the status text: "404 Not Found" gives 404, and an empty status,
    // when no response came, gives 0.
    return atoi(status.c_str());
}

}  // namespace

// The queue and the thread that empties it. The lock guards queue, busy and stop; getter is set
// before the thread starts and does not change afterwards, so it is read without the lock.
struct upload_info_getter_worker {
    upload_info_getter *getter;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<turn> queue;
    // True from the moment a turn is popped until it has been served. Without it drain would see
    // an empty queue and return while the last turn is still running.
    bool busy = false;
    bool stop = false;
    std::thread thread;

    void run() {
        std::unique_lock<std::mutex> g(lock);
        for (;;) {
            // The predicate is tested before sleeping, so a turn queued or a stop set before the
            // thread got here is not missed, and a spurious wake-up goes back to waiting.
            changed.wait(g, [&] { return stop || !queue.empty(); });
            // Tested before the queue is looked at, so a stop wins over turns that still wait.
            if (stop) return;
            turn t = std::move(queue.front());
            queue.pop_front();
            busy = true;
            // Released while serving, which can take many seconds; on_join needs this lock on the
            // stack's task thread and must not wait for a peer.
            g.unlock();
            serve(t);
            g.lock();
            busy = false;
            // Wakes drain, which waits on the same condition for an empty queue and an idle
            // worker. With two kinds of waiter, waking just one could pick the wrong one.
            changed.notify_all();
        }
    }

    void serve(const turn &t);
    void ask_profiles(const turn &t, const pu_uchar_array &scpd, uint64_t end);
    void ask_destinations(const turn &t, uint64_t end);
    void store_profiles(const std::string &url, const char *list);
};

// Two deadlines run side by side: the SCPD fetch must end within 30 s, the whole turn within 90 s.
// A fetch that uses its full 30 s leaves 60 s, enough for one profile call and one destination
// call at their 30 s limit each.
void upload_info_getter_worker::serve(const turn &t) {
    const uint64_t end = now_ms() + UPLOAD_INFO_GETTER_DEADLINE_MS;
    pu_uchar_array scpd;
    pu_uchar_array_init(&scpd);
    char status[PU_HTTP_CLIENT_STATUS_SIZE] = "";
    const uint64_t scpd_end = now_ms() + UPLOAD_INFO_GETTER_TIMEOUT_MS;
    if (upload_info_fetch_scpd(t.scpd_url.c_str(), UPLOAD_INFO_GETTER_USER_AGENT, scpd_end, &scpd,
                               status)) {
        ask_profiles(t, scpd, end);
    } else {
        // Without the SCPD there is no telling which profile call fits, so neither is made.
        pu_log_wv(kTag, "HTTP GET HTTP_ERROR=%d (%s, %s)", atoi(status), t.scpd_url.c_str(),
                  t.udn.c_str());
    }
    pu_array_free(&scpd);
    // Independent of the SCPD's outcome: a recorder is asked for its destinations even when the
    // fetch or the profile call failed.
    if (t.destinations) ask_destinations(t, end);
}

void upload_info_getter_worker::ask_profiles(const turn &t, const pu_uchar_array &scpd,
                                             uint64_t end) {
    std::string status, error;
    dmspu_soap_action a;
    // An SCPD that cannot be parsed also answers false here and so leads to GetProtocolInfo.
    if (upload_info_scpd_has_action(scpd.data, scpd.used, kGetUploadProfiles)) {
        setup(&a, DVCDSC_TYPE_CDS, kGetUploadProfiles, write_upload_profiles, read_upload_profiles);
        std::string list;
        if (invoke(t.cds_control_url, &a, end, &status, &error, [&] {
                // The copy is made inside the callback because the client is freed before invoke
                // returns.
                list = a.out.result;
                return true;
            })) {
            store_profiles(t.cds_control_url, list.c_str());
        } else {
            pu_log_wv(kTag, "X_GetDLNAUploadProfiles failed: HTTP_ERROR=%d, ERROR_STATUS=%s (%s)",
                      status_number(status), error.empty() ? "none" : error.c_str(),
                      t.cds_control_url.c_str());
        }
        // A server that lists the action is not asked for its Sink list as well, even when the
        // action failed.
        return;
    }
    // on_join leaves this URL empty when the record's ConnectionManager service is empty.
    if (t.cms_control_url.empty()) {
        pu_log_wv(kTag, "get_protocol_info failed (%s has no ConnectionManager)", t.udn.c_str());
        return;
    }
    setup(&a, DVCDSC_TYPE_CMS, kGetProtocolInfo, write_no_arguments, read_sink);
    pu_uchar_array profiles;
    pu_uchar_array_init(&profiles);
    // A Sink list that breaks the reader's rules makes the callback false, so it is logged as a
    // failed call and nothing is stored. A list whose first entry has no profile is a success with
    // an empty text.
    if (invoke(t.cms_control_url, &a, end, &status, &error,
               [&] { return upload_info_profiles_from_sink(a.out.result, &profiles); })) {
        store_profiles(t.cms_control_url, static_cast<const char *>(profiles.data));
    } else {
        pu_log_wv(kTag, "GetProtocolInfo HTTP_ERROR=%d (%s)", status_number(status),
                  t.cms_control_url.c_str());
    }
    pu_array_free(&profiles);
}

void upload_info_getter_worker::ask_destinations(const turn &t, uint64_t end) {
    std::string status, error;
    dmspu_soap_action a;
    dmspu_soap_action_init_x_hd_lnk_get_record_destinations(&a);
    pu_array pairs;
    record_destination_pair_array_init(&pairs);
    // The list is parsed inside the callback, while the answer is still there; didb is written
    // only when both the call and the parse succeeded, so a failure leaves the stored destinations
    // as they were.
    if (invoke(t.cds_control_url, &a, end, &status, &error, [&] {
            return hdrl_parse_record_destinations(a.out.record_destination_list, &pairs);
        })) {
        didb_put_record_destinations(getter->db, t.udn.c_str(), &pairs);
    }
    record_destination_pair_array_free(&pairs);
}

// Merges the list into the record of the device whose cds or cms control URL was asked and
// stores the record's whole list under its udn.
void upload_info_getter_worker::store_profiles(const std::string &url, const char *list) {
    // Carries the input to the visitor and its results back: the visitor is a plain function
    // pointer, so its lambda cannot capture anything.
    struct found_device {
        const std::string *url;
        const char *list;
        bool found = false;
        bool merged = false;
        std::string udn;
        pu_str_array profiles;
    } f;
    f.url = &url;
    f.list = list;
    pu_str_array_init(&f.profiles);
    pupnp_cp_dvcmgr_visit_device_by_type(
        getter->manager, DVCDSC_TYPE_MEDIA_SERVER,
        [](const pupnp_cp_dvcmgr_device *device, void *argument) -> pu_bool {
            auto *f = static_cast<found_device *>(argument);
            // Records change only under the control point's lock, which the visit holds.
            auto *r = static_cast<dvcdsc_device *>(device->user_data);
            if (!r) return true;
            // The device is recognised by the URL that was asked, not by its udn. If it left, or
            // came back with other URLs, no record matches, found stays false and the answer is
            // dropped with a log line.
            const bool cds = r->cds.control_url && *f->url == r->cds.control_url;
            const bool cms = r->cms.control_url && *f->url == r->cms.control_url;
            if (!cds && !cms) return true;
            f->found = true;
            f->udn = r->udn;
            // Merging and copying happen within the visit; the copy lets the database write below
            // run after the visit has ended, without holding up the control point.
            f->merged = dvcdsc_device_merge_upload_profiles(r, f->list) &&
                        pu_str_array_copy(&f->profiles, &r->upload_profiles);
            return false;
        },
        &f);
    if (!f.found || !f.merged ||
        !didb_put_upload_profiles(getter->db, f.udn.c_str(), &f.profiles)) {
        pu_log_wv(kTag, "set_upload_profiles_by_source_protocol_info set failed (%s)", url.c_str());
    }
    pu_str_array_free(&f.profiles);
}

namespace {

// The probe's outcome, set on the device it was computed for if it is still joined with the
// same ContentDirectory.
void on_probe(const char *udn, const char *cds_control_url, pu_bool dn_source, void *argument) {
    // Only a positive outcome is recorded; a negative one leaves dn_source as it is.
    if (!dn_source) return;
    auto *getter = static_cast<upload_info_getter *>(argument);
    pupnp_cp_dvcmgr_visit_device_by_udn(
        getter->manager, udn,
        [](const pupnp_cp_dvcmgr_device *device, void *url) -> pu_bool {
            auto *r = static_cast<dvcdsc_device *>(device->user_data);
            // The URL the probe was made for must still be the record's own; after a rejoin with
            // another ContentDirectory URL the old outcome is ignored.
            if (r && r->cds.control_url &&
                strcmp(r->cds.control_url, static_cast<const char *>(url)) == 0) {
                r->dn_source = true;
                return false;
            }
            return true;
        },
        const_cast<char *>(cds_control_url));
}

void on_join(pupnp_cp_dvcmgr *, const pupnp_cp_dvcmgr_device *device,
             const pupnp_cp_dvcmgr_dvcdsc *, void *argument) {
    auto *getter = static_cast<upload_info_getter *>(argument);
    if (!record_of(device) || !device->udn) return;
    // Passed through the visitor's void pointer. The record's address serves only for comparison
    // and is not read through, since the record may be gone by then.
    struct visit {
        upload_info_getter *getter;
        const void *record;
        bool seen = false;
        turn t;
    } v;
    v.getter = getter;
    v.record = device->user_data;
    // The handler sees a copy of the device, which may have left meanwhile: the record is read
    // only while the control point still holds it.
    pupnp_cp_dvcmgr_visit_device_by_udn(
        getter->manager, device->udn,
        [](const pupnp_cp_dvcmgr_device *d, void *argument) -> pu_bool {
            auto *v = static_cast<visit *>(argument);
            // A device with the same udn but another record has joined anew, and its own join
            // event brings its own turn.
            if (d->user_data != v->record) return true;
            const dvcdsc_device *r = record_of(d);
            // A server without a ContentDirectory is neither queued nor probed; seen stays false
            // and the handler returns below.
            if (dvcdsc_service_is_empty(&r->cds)) return false;
            v->seen = true;
            v->t.udn = r->udn;
            v->t.scpd_url = r->cds.scpd_url;
            v->t.cds_control_url = r->cds.control_url;
            if (!dvcdsc_service_is_empty(&r->cms)) v->t.cms_control_url = r->cms.control_url;
            // A null hdlnkdoc gives false, so only a device that announces REC-1.00 is asked for
            // destinations.
            v->t.destinations = r->hdlnkdoc && strstr(r->hdlnkdoc, "REC-1.00") != nullptr;
            // Submitted before the queue's limit is looked at, so a server refused below for lack
            // of room is still probed.
            dvcdsc_dn_prober_submit(v->getter->prober, r);
            return false;
        },
        &v);
    if (!v.seen) return;
    upload_info_getter_worker *w = getter->worker;
    // Taken only after the visit has returned, so this handler does not hold the visit and the
    // worker's lock together.
    std::lock_guard<std::mutex> g(w->lock);
    // The turn being served has already left the queue and does not count: with one running and 16
    // waiting, the next server is refused.
    if (w->queue.size() >= UPLOAD_INFO_GETTER_QUEUE_MAX) {
        pu_log_wv(kTag, "%u servers wait already; get_dlna_upload_profiles failed for %s",
                  UPLOAD_INFO_GETTER_QUEUE_MAX, v.t.udn.c_str());
        return;
    }
    w->queue.push_back(std::move(v.t));
    w->changed.notify_all();
}

}  // namespace

pu_bool upload_info_getter_init(upload_info_getter *getter, pupnp *stack, pupnp_cp_dvcmgr *manager,
                                didb *db) {
    // Zeroed first, so that free can tell from the null pointers which steps of a failed init were
    // never reached.
    memset(getter, 0, sizeof *getter);
    pu_str_array_init(&getter->headers);
    if (!manager || !db) return false;
    getter->stack = stack;
    getter->manager = manager;
    getter->db = db;
    auto *w = new (std::nothrow) upload_info_getter_worker;
    if (!w) return false;
    w->getter = getter;
    getter->worker = w;
    bool ok =
        pu_http_header_set_str(&getter->headers, "User-Agent", UPLOAD_INFO_GETTER_USER_AGENT, true);
    // Created after manager is set, because on_probe reaches the control point through the getter.
    // A null prober stands for both failures, that of the header and that of the creation.
    getter->prober = ok ? dvcdsc_dn_prober_create(on_probe, getter) : nullptr;
    ok = getter->prober != nullptr;
    if (ok) {
        // std::thread reports a failed start by throwing; the exception is turned into the plain
        // false that callers of this function expect.
        try {
            w->thread = std::thread([w] { w->run(); });
        } catch (...) {
            ok = false;
        }
    }
    // Last on purpose: on_join uses the prober and the worker as soon as it is registered.
    ok = ok && pupnp_cp_dvcmgr_set_join_handler(manager, on_join, getter);
    if (!ok) {
        pu_log_e(kTag, "the upload information getter could not start");
        upload_info_getter_free(getter);
    }
    return ok;
}

// Needs a getter whose init succeeded, since the worker is used without a null test. Turns that
// join during the wait are waited for too. The prober comes second, when the worker has nothing
// left.
void upload_info_getter_drain(upload_info_getter *getter) {
    upload_info_getter_worker *w = getter->worker;
    {
        std::unique_lock<std::mutex> g(w->lock);
        w->changed.wait(g, [&] { return w->queue.empty() && !w->busy; });
    }
    dvcdsc_dn_prober_drain(getter->prober);
}

// The order matters: the handler goes first so that no new turn or probe arrives, then the worker
// is stopped and joined, then the prober is freed. A turn already being served runs to its end, so
// this call can block for what remains of that turn's deadline.
void upload_info_getter_free(upload_info_getter *getter) {
    if (getter->manager) pupnp_cp_dvcmgr_remove_join_handler2(getter->manager, on_join, getter);
    if (upload_info_getter_worker *w = getter->worker) {
        {
            std::lock_guard<std::mutex> g(w->lock);
            // Set under the lock, so it cannot fall between the worker's test of the predicate and
            // its going to sleep, where the notification would be lost.
            w->stop = true;
            w->queue.clear();
            w->changed.notify_all();
        }
        // Not joinable when init failed before the thread was started. The delete has to follow
        // the join, as run still uses the lock and the condition.
        if (w->thread.joinable()) w->thread.join();
        delete w;
    }
    dvcdsc_dn_prober_free(getter->prober);
    pu_str_array_free(&getter->headers);
    memset(getter, 0, sizeof *getter);
}
