// The download-source probe and its worker (see dvcdsc_dn_prober.h).
#include "transfer/remote/dvcdsc_dn_prober.h"

#include <stdint.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "server/recorder/dmspu_soap_client.h"
#include "transfer/remote/upload_info.h"
#include "util/http/pu_http_client.h"
#include "util/pu_log.h"
#include "util/pu_time.h"

namespace {

constexpr const char *kTag = "dvcdsc_dn_prober";

// Monotonic, so setting the wall clock during a probe neither shortens nor stretches its deadline.
uint64_t now_ms() {
    uint64_t t = 0;
    pu_time_monotonic_msec(&t);
    return t;
}

// Testing now >= end first keeps the unsigned subtraction from wrapping. With end 5000 and now
// 4200, a cap of 500 gives 500 and a cap of INT32_MAX gives 800.
int32_t left_ms(uint64_t end, int32_t cap) {
    const uint64_t now = now_ms();
    if (now >= end) return 0;
    const uint64_t left = end - now;
    return left < static_cast<uint64_t>(cap) ? static_cast<int32_t>(left) : cap;
}

// GETs the SCPD (other devices only) and looks for X_p9E_GetContainerIDs.
bool has_get_container_ids(const char *scpd_url, uint64_t end) {
    // A failed fetch gives the same false as an SCPD without the action, and the body is freed on
    // both paths.
    pu_uchar_array body;
    pu_uchar_array_init(&body);
    char status[PU_HTTP_CLIENT_STATUS_SIZE] = {0};
    const bool found = upload_info_fetch_scpd(scpd_url, nullptr, end, &body, status) &&
                       upload_info_scpd_has_action(body.data, body.used, "X_p9E_GetContainerIDs");
    pu_array_free(&body);
    return found;
}

// One action on another device, ending by the probe's deadline.
template <typename F>
bool invoke_by(const char *control_url, dmspu_soap_action *action, uint64_t end, F &&read) {
    // The client's deadline is relative, so the time left is worked out afresh for each call; once
    // none is left the call fails without a client being made.
    const int32_t left = left_ms(end, INT32_MAX);
    if (left <= 0) return false;
    dmspu_soap_client client;
    if (!dmspu_soap_client_init(&client, DMSPU_SOAP_CLIENT_USER_AGENT)) return false;
    dmspu_soap_client_set_deadline(&client, static_cast<uint32_t>(left));
    // read runs only after a successful invoke and before the client is freed, so callers copy
    // what they need from action.out inside it.
    const bool ok = dmspu_soap_client_set_url(&client, control_url) &&
                    dmspu_soap_client_invoke(&client, action) && read();
    dmspu_soap_client_free(&client);
    return ok;
}

// Only failed calls are retried. An answer with an empty ID list is a definite no and ends the
// loop at once.
bool diga_probe(const char *control_url, uint64_t start, uint64_t end) {
    uint32_t failed = 0;
    while (failed < DVCDSC_DN_PROBER_ATTEMPTS && now_ms() < end) {
        dmspu_soap_action a;
        dmspu_soap_action_init_x_p9e_get_container_ids(&a, "VGA-TS");
        bool some = false;
        const bool ok = invoke_by(control_url, &a, end, [&] {
            some = a.out.container_ids && a.out.container_ids[0] != '\0';
            return true;
        });
        if (ok) {
            pu_log_iv(kTag, "is_diga_dn_supported: %u/%u (%u msec) [%s]", failed,
                      DVCDSC_DN_PROBER_ATTEMPTS, static_cast<unsigned>(now_ms() - start),
                      control_url);
            return some;
        }
        ++failed;
        // No pause follows the last failure, as no attempt comes after it; after a pause the loop
        // condition checks the deadline again.
        if (failed < DVCDSC_DN_PROBER_ATTEMPTS)
            std::this_thread::sleep_for(std::chrono::milliseconds(DVCDSC_DN_PROBER_PAUSE_MS));
    }
    pu_log_iv(kTag, "is_diga_dn_supported: %u/%u (%u msec) [%s]", failed, DVCDSC_DN_PROBER_ATTEMPTS,
              static_cast<unsigned>(now_ms() - start), control_url);
    return false;
}

// Keeps a Browse that failed (-1) apart from one that succeeded with no objects (0).
int all_video_takes(const char *control_url, uint64_t end) {
    uint32_t returned = 0;
    dmspu_soap_action a;
    dmspu_soap_action_init_browse(&a, "AllVideoTakes", "BrowseMetadata", "", 0, 0, "");
    const bool ok = invoke_by(control_url, &a, end, [&] {
        returned = a.out.number_returned;
        return true;
    });
    return ok ? static_cast<int>(returned) : -1;
}

}  // namespace

// Decides from the parsed record alone, without network traffic, so submit can call it on the
// caller's thread.
pu_bool dvcdsc_dn_probe_needed(const dvcdsc_device *device) {
    return !device->dn_source && !dvcdsc_service_is_empty(&device->cds) &&
           (dvcdsc_device_is_dmr(device) || dvcdsc_device_is_bdz_model_year_ok(device));
}

pu_bool dvcdsc_dn_probe(const dvcdsc_device *device, uint32_t deadline_ms) {
    // Has to come before the next test, which is also false for a known source and would turn this
    // yes into a no.
    if (device->dn_source) return true;
    if (!dvcdsc_dn_probe_needed(device)) return false;
    const uint64_t start = now_ms();
    // One end time covers the whole probe: with 10000 ms allowed, an SCPD fetch that takes 4000
    // leaves 6000 for all the attempts in diga_probe.
    const uint64_t end = start + deadline_ms;
    if (dvcdsc_device_is_bdz_model_year_ok(device)) {
        if (device->video_auto_sync) return true;
        return dvcdsc_device_is_bdz_dn_supported(device,
                                                 all_video_takes(device->cds.control_url, end));
    }
    // Only a "DMR-" device gets this far, since the BDZ branch above has returned for the others.
    if (!has_get_container_ids(device->cds.scpd_url, end)) return false;
    return diga_probe(device->cds.control_url, start, end);
}

// lock guards queue, busy and stop; result and argument are set before the worker starts and stay
// unchanged. The worker and drain wait on the same condition variable, hence notify_all
// throughout.
struct dvcdsc_dn_prober {
    dvcdsc_dn_prober_result result;
    void *argument;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<dvcdsc_device> queue;
    // Covers the time from taking a device off the queue until its callback has returned; without
    // it drain could return while a probe is still running.
    bool busy = false;
    bool stop = false;
    std::thread worker;

    void run() {
        std::unique_lock<std::mutex> g(lock);
        for (;;) {
            changed.wait(g, [&] { return stop || !queue.empty(); });
            if (stop) return;
            // A plain struct copy: the strings now belong to d, and pop_front releases none of
            // them, so the single free below is the right one.
            dvcdsc_device d = queue.front();
            queue.pop_front();
            busy = true;
            // Unlocked during the network work, so that submit and free need not wait for a probe
            // to take the lock.
            g.unlock();
            const bool source = dvcdsc_dn_probe(&d, DVCDSC_DN_PROBER_DEADLINE_MS);
            g.lock();
            if (!stop) {
                // The callback runs under no lock of ours but before the next probe starts, so
                // free (which sets stop under the lock) cannot race a late callback.
                g.unlock();
                // The strings are freed right after the call, so the callback must copy any it
                // keeps. It may submit, but must not call drain or free, which would wait for this
                // very callback to return.
                result(d.udn, d.cds.control_url, source, argument);
                g.lock();
            }
            dvcdsc_device_free(&d);
            busy = false;
            changed.notify_all();
        }
    }
};

dvcdsc_dn_prober *dvcdsc_dn_prober_create(dvcdsc_dn_prober_result result, void *argument) {
    if (!result) return nullptr;
    auto *p = new (std::nothrow) dvcdsc_dn_prober;
    if (!p) return nullptr;
    p->result = result;
    p->argument = argument;
    try {
        // Started last, because run uses the other members at once; a failure to start the thread
        // is caught and becomes a null return.
        p->worker = std::thread([p] { p->run(); });
    } catch (...) {
        delete p;
        return nullptr;
    }
    return p;
}

// True also covers a device that needs no probe, for which no callback follows. False means the
// queue is full or the copy failed.
pu_bool dvcdsc_dn_prober_submit(dvcdsc_dn_prober *prober, const dvcdsc_device *device) {
    if (!dvcdsc_dn_probe_needed(device)) return true;
    std::lock_guard<std::mutex> g(prober->lock);
    if (prober->queue.size() >= DVCDSC_DN_PROBER_QUEUE_MAX) {
        pu_log_wv(kTag, "%u probes wait already; %s (%s) is not probed", DVCDSC_DN_PROBER_QUEUE_MAX,
                  device->udn, device->cds.control_url);
        return false;
    }
    // The deep copy lets the caller free or change its own record while the probe waits.
    dvcdsc_device copy;
    if (!dvcdsc_device_clone(device, &copy)) return false;
    prober->queue.push_back(copy);
    prober->changed.notify_all();
    return true;
}

void dvcdsc_dn_prober_drain(dvcdsc_dn_prober *prober) {
    std::unique_lock<std::mutex> g(prober->lock);
    prober->changed.wait(g, [&] { return prober->queue.empty() && !prober->busy; });
}

void dvcdsc_dn_prober_free(dvcdsc_dn_prober *prober) {
    if (!prober) return;
    {
        // The lock is released before the join, because the worker needs it to see stop and leave.
        // The join then lasts as long as a probe or callback in progress, and queued devices are
        // dropped without a callback.
        std::lock_guard<std::mutex> g(prober->lock);
        prober->stop = true;
        for (auto &d : prober->queue) dvcdsc_device_free(&d);
        prober->queue.clear();
        prober->changed.notify_all();
    }
    if (prober->worker.joinable()) prober->worker.join();
    delete prober;
}
