// X_AccessControlJSON: the action descriptors, the device lists with their ARP and host-name
// look-ups, the host-name monitor and the six paths on the JSON frame.
#include "control/acj.h"

#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "control/json_frame.h"
#include "control/soapclient.h"
#include "server/app/digital_media_server.h"
#include "server/services/pacs_action.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "util/http/pu_http.h"
#include "util/net/pu_ip.h"
#include "util/net/pu_netif.h"
#include "util/pu_array.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

constexpr const char *kTag = "acj";
constexpr const char *kMonitorTag = "hostname_monitor";
constexpr const char *kMonitorOsTag = "hostname_monitor_os";
// Goes into both the service type in set_up and each request body, so the two agree on the
// version.
constexpr uint32_t kVersion = 1;
// How often stop repeats its cancellation while it waits for the monitor.
constexpr uint32_t kStopRetryMs = 50;
constexpr const char *kLineEnd = "\r\n";

// The SOAP client hands its callbacks only the base pointer. The cast back to the whole action
// holds only while base is the first member of acs_soap_action.
acs_soap_action *full(dmspu_soap_action *a) {
    return reinterpret_cast<acs_soap_action *>(a);
}

// Clears the whole action, so the init functions below must store their inputs after this call,
// not before it.
void set_up(acs_soap_action *a, const char *name, dmspu_soap_action_writer writer,
            dmspu_soap_action_reader reader) {
    memset(a, 0, sizeof *a);
    a->base.service_type = pacs_urn_acs(kVersion);
    a->base.action_name = name;
    a->base.writer = writer;
    a->base.reader = reader;
}

pu_bool read_list_allow(dmspu_soap_action *a, const char *body, size_t length, pu_param *p) {
    auto *f = full(a);
    return pacs_parse_get_allow_list_response(body, length, p, &f->out.mac_list,
                                              &f->out.friendly_name_list,
                                              &f->out.device_description_url_list);
}

pu_bool read_list_deny(dmspu_soap_action *a, const char *body, size_t length, pu_param *p) {
    auto *f = full(a);
    return pacs_parse_get_deny_list_response(body, length, p, &f->out.mac_list,
                                             &f->out.friendly_name_list,
                                             &f->out.device_description_url_list);
}

// Uses the monotonic clock, so setting the system time neither shortens nor stretches a wait. 2 s
// and 500000000 ns give 2500.
uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// NULL counts as invalid, so callers can pass an optional text without testing it first. Only the
// verdict is used; the character count is dropped.
bool valid_utf8(const char *s) {
    size_t characters = 0;
    return s != nullptr && pu_utf8_get_length(s, strlen(s), &characters);
}

// Gives the cancel call the untyped signature that json_call_scope takes.
void cancel_client(void *client) {
    acs_soap_client_cancel(static_cast<dmspu_soap_client *>(client));
}

// One action under the client lock; with copy run on the results while the lock still holds
// (they point into the client's parameters, which the next action overwrites). A request's
// call (job not NULL) is registered with the frame, whose stop cancels it.
template <class Copy>
bool invoke(json_request *job, acj_state *s, acs_soap_action *a, Copy copy) {
    // Declared before the guard, so the call is registered before the wait for the lock begins and
    // is dropped only after the lock is released.
    std::optional<json_call_scope> scope;
    // The monitor passes NULL because no request stands behind its calls; monitor_stop cancels
    // those itself.
    if (job != nullptr) {
        scope.emplace(job, &s->client, cancel_client);
        if (!scope->admitted()) return false;
    }
    pu_mutex_guard guard(&s->client_lock);
    // copy does not run after a failed action, and a copy that returns false makes the whole call
    // fail.
    return dmspu_soap_client_invoke(&s->client, &a->base) && copy(*a);
}

// For actions where success is all the caller needs, such as the setters.
bool invoke(json_request *job, acj_state *s, acs_soap_action *a) {
    return invoke(job, s, a, [](const acs_soap_action &) { return true; });
}

// The allow or deny list, split into its entries.
bool fetch_list(json_request *job, acj_state *s, bool allow, pacs_client_list *list) {
    acs_soap_action a;
    if (allow) {
        acs_soap_action_get_allow_list_init(&a);
    } else {
        acs_soap_action_get_deny_list_init(&a);
    }
    // The callers walk the list after the lock is gone, so the response has to be split here,
    // while its texts still hold.
    return invoke(job, s, &a, [list](const acs_soap_action &r) {
        return pacs_client_list_set_response(list, r.out.mac_list, r.out.friendly_name_list,
                                             r.out.device_description_url_list) != 0;
    });
}

// MAC address text -> IP address text from the ARP table; the last entry of a MAC wins.
bool arp_table(std::map<std::string, std::string> *out) {
    pu_arp_array arp;
    pu_arp_array_init(&arp);
    const bool ok = pu_arp_get_list(&arp);
    // With ok in the condition, a failed read skips the loop and still reaches the free below.
    for (uint32_t i = 0; ok && i < pu_array_count(&arp); ++i) {
        const auto *e = static_cast<const pu_arp_entry *>(pu_array_get_pos(&arp, i));
        char mac[PU_NETIF_MAC_TEXT_LENGTH + 1];
        // The formatter's return value is the index for the terminator, hence the one extra byte
        // in the buffer.
        mac[pu_netif_mac_fmt(mac, e->mac)] = '\0';
        int family = 0;
        char host[PU_IP_HOST_SIZE];
        uint16_t port = 0;
        if (pu_ip_get(&e->addr, &family, host, &port)) (*out)[mac] = host;
    }
    pu_array_free(&arp);
    return ok;
}

// A missing key gives the empty text. The match is on exact text, so a MAC is found only if it is
// spelled as pu_netif_mac_fmt writes it.
std::string lookup(const std::map<std::string, std::string> &table, const std::string &key) {
    const auto it = table.find(key);
    return it != table.end() ? it->second : std::string();
}

// Gives the empty text for an address that is unknown, whose look-up failed, or whose name is not
// UTF-8, so the marker for failed look-ups never reaches a client. The returned string is copied
// while the lock still holds, because the monitor may replace or drop the entry afterwards.
std::string known_hostname(acj_state *s, const std::string &ip) {
    if (ip.empty()) return "";
    pu_mutex_guard guard(&s->monitor.hostnames_lock);
    const char *name = pu_param_get_value_by_name(&s->monitor.hostnames, ip.c_str());
    if (name == nullptr || *name == '\0' || strcmp(name, ACJ_UNKNOWN_HOSTNAME) == 0 ||
        !valid_utf8(name)) {
        return "";
    }
    return name;
}

// more is false for the last member of an object, since JSON allows no comma there.
void member_line(std::string *out, const char *name, const std::string &value, bool more) {
    json_write_string(out, name);
    out->append(": ");
    json_write_string(out, value);
    if (more) out->push_back(',');
    out->append(kLineEnd);
}

// A device list path: "{", the list name and "[", one object a device (sorted by MAC), "]", "}".
pu_bool device_list(json_request *job, const char **status, bool allow) {
    // The 500 is set before anything can fail, so the failing returns below need no status of
    // their own.
    auto *s = static_cast<acj_state *>(job->state->accessor);
    *status = pu_http_status_internal_server_error();
    pacs_client_list list;
    pacs_client_list_init(&list);
    struct device {
        std::string mac, friendly_name;
    };
    // Holds copies of the texts, so the SOAP list can be freed before the ARP table is read.
    std::vector<device> devices;
    const bool fetched = fetch_list(job, s, allow, &list);
    for (uint32_t i = 0; fetched && i < pacs_client_list_get_length(&list); ++i) {
        pacs_client_list_entry e{};
        if (!pacs_client_list_get(&list, i, &e)) break;
        // A friendly name that is missing or not UTF-8 becomes empty, which later makes the
        // monitor's host name take its place.
        devices.push_back(
            {e.mac != nullptr ? e.mac : "", valid_utf8(e.friendly_name) ? e.friendly_name : ""});
    }
    pacs_client_list_free(&list);
    std::map<std::string, std::string> arp;
    // The ARP table is read only after the list has arrived, so fetched alone tells the log which
    // of the two steps failed.
    if (!fetched || !arp_table(&arp)) {
        pu_log_wv(kTag, "cannot answer the %s list: %s", allow ? "allow" : "deny",
                  fetched ? "the ARP table is unreadable" : "X_AccessControl failed");
        return false;
    }
    // Stable, so entries with the same MAC text keep the order in which the service listed them.
    std::stable_sort(devices.begin(), devices.end(),
                     [](const device &a, const device &b) { return a.mac < b.mac; });
    std::string body = std::string("{") + kLineEnd;
    json_write_string(&body, allow ? "AllowList" : "DenyList");
    body.append(": [").append(kLineEnd);
    for (size_t i = 0; i < devices.size(); ++i) {
        const std::string ip = lookup(arp, devices[i].mac);
        // The friendly name wins, then the name the monitor found for the address, then the empty
        // text. A device without an ARP entry has an empty ip and so can show only its friendly
        // name.
        const std::string host =
            !devices[i].friendly_name.empty() ? devices[i].friendly_name : known_hostname(s, ip);
        // The comma goes before every object but the first: two devices give "{" and then ",{",
        // and an empty list leaves just the brackets.
        body.append(i == 0 ? "{" : ",{").append(kLineEnd);
        member_line(&body, "host", host, true);
        member_line(&body, "ip", ip, true);
        member_line(&body, "mac", devices[i].mac, false);
        body.append("}").append(kLineEnd);
    }
    body.append("]").append(kLineEnd).append("}").append(kLineEnd);
    return json_write_response(job, body);
}

pu_bool get_allow_list(json_request *job, const char **status) {
    return device_list(job, status, true);
}

pu_bool get_deny_list(json_request *job, const char **status) {
    return device_list(job, status, false);
}

pu_bool get_default_permission(json_request *job, const char **status) {
    auto *s = static_cast<acj_state *>(job->state->accessor);
    *status = pu_http_status_internal_server_error();
    acs_soap_action a;
    acs_soap_action_get_default_permission_init(&a);
    std::string word;
    // Translates the SOAP word into the JSON one while the lock holds. Any answer other than
    // "allow" or "deny" leaves word empty, which fails the call and ends in the 500.
    const bool ok = invoke(job, s, &a, [&word](const acs_soap_action &r) {
        if (r.out.permission == nullptr) return false;
        if (strcmp(r.out.permission, "allow") == 0) word = "Allow";
        if (strcmp(r.out.permission, "deny") == 0) word = "Deny";
        return !word.empty();
    });
    if (!ok) return false;
    std::string body = std::string("{") + kLineEnd;
    member_line(&body, "DefaultPermission", word, false);
    body.append("}").append(kLineEnd);
    return json_write_response(job, body);
}

// The SOAP word of a JSON permission word, or NULL.
const char *soap_permission(const char *word) {
    // NULL in gives NULL out, so a missing parameter and an unknown word are refused alike. Case
    // matters: "Allow" is taken, "allow" is not.
    if (word == nullptr) return nullptr;
    if (strcmp(word, "Allow") == 0) return "allow";
    if (strcmp(word, "Deny") == 0) return "deny";
    return nullptr;
}

// A setter: the parameters read and tested (400), then the action (500) and an empty reply.
template <class Fill>
pu_bool setter(json_request *job, const char **status, Fill fill) {
    // fill tests the parameters and sets up the action; its false becomes the 400. The action is
    // left uninitialised until fill has succeeded, so it must not be used before that.
    auto *s = static_cast<acj_state *>(job->state->accessor);
    pu_param params;
    pu_str_array_init(&params);
    acs_soap_action a;
    // On failure the reader chooses the status itself, and it is passed on unchanged.
    bool ok = json_read_params(job->request, &params, status);
    if (ok && !fill(params, &a)) {
        *status = pu_http_status_bad_request();
        ok = false;
    }
    if (ok) {
        *status = pu_http_status_internal_server_error();
        ok = invoke(job, s, &a) && json_write_response(job, "");
    }
    // Freed only after the call, because the action keeps plain pointers into these parameters and
    // its writer reads them during invoke.
    pu_str_array_free(&params);
    return ok;
}

pu_bool set_default_permission(json_request *job, const char **status) {
    return setter(job, status, [](const pu_param &p, acs_soap_action *a) {
        const char *word = soap_permission(pu_param_get_value_by_name(&p, "DefaultPermission"));
        if (word == nullptr) return false;
        acs_soap_action_set_default_permission_init(a, word);
        return true;
    });
}

pu_bool remove_entries(json_request *job, const char **status) {
    return setter(job, status, [](const pu_param &p, acs_soap_action *a) {
        const char *entries = pu_param_get_value_by_name(&p, "Entries");
        // Only a missing parameter is refused here; the text goes on to the action as it came.
        if (entries == nullptr) return false;
        acs_soap_action_remove_entries_init(a, entries);
        return true;
    });
}

pu_bool set_permission(json_request *job, const char **status) {
    return setter(job, status, [](const pu_param &p, acs_soap_action *a) {
        const char *macs = pu_param_get_value_by_name(&p, "MacList");
        const char *word = soap_permission(pu_param_get_value_by_name(&p, "Permission"));
        // Both parameters are required; one without the other gives the 400.
        if (macs == nullptr || word == nullptr) return false;
        acs_soap_action_set_permissions_init(a, macs, word);
        return true;
    });
}

// The host-name monitor.

bool monitor_running(hostname_monitor *m) {
    // monitor_stop clears the flag from another thread, so it is read under the lock.
    pu_mutex_guard guard(&m->lock);
    return m->running != 0;
}

// Waits out one cycle; false when the monitor is to leave.
bool monitor_wait(hostname_monitor *m) {
    pu_mutex_guard guard(&m->lock);
    if (!m->running) return false;
    // The deadline is fixed once, so an early wake-up does not prolong the cycle: woken after 300
    // ms, the loop waits only for the interval less 300 ms. The test now < end also keeps the
    // subtraction below from wrapping.
    const uint64_t end = now_ms() + ACJ_MONITOR_INTERVAL_MS;
    for (uint64_t now = now_ms(); m->running && now < end; now = now_ms()) {
        pu_cond_timedwait(&m->wake, &m->lock, static_cast<uint32_t>(end - now));
    }
    return m->running != 0;
}

// Refreshes the MAC list only when the service's update ID has moved. The ID is read before the
// lists: if they change in between, the older ID is stored and the next cycle sees a difference
// and fetches again.
bool fetch_macs(hostname_monitor *m, uint32_t *id) {
    acj_state *s = m->owner;
    acs_soap_action a;
    acs_soap_action_get_permissions_update_id_init(&a);
    if (!invoke(nullptr, s, &a, [id](const acs_soap_action &r) {
            *id = r.out.permissions_update_id;
            return true;
        })) {
        return false;
    }
    // fetched is needed beside the comparison, since update_id starts at zero and the service's
    // first ID could be the same number.
    if (m->fetched && *id == m->update_id) return true;
    pu_str_array macs;
    pu_str_array_init(&macs);
    bool ok = true;
    // Allowed and denied devices go into one array, as both need names. After a failure the
    // remaining pass only sets up and frees its empty list.
    for (bool allow : {true, false}) {
        pacs_client_list list;
        pacs_client_list_init(&list);
        ok = ok && fetch_list(nullptr, s, allow, &list);
        for (uint32_t i = 0; ok && i < pacs_client_list_get_length(&list); ++i) {
            pacs_client_list_entry e{};
            ok = pacs_client_list_get(&list, i, &e) && pu_str_array_cato(&macs, e.mac);
        }
        pacs_client_list_free(&list);
    }
    if (ok) {
        pu_str_array_free(&m->mac_list);
        // The struct copy hands the array's storage to the monitor, so macs must not be freed on
        // this path. The old list is replaced only once both new ones are complete; a failed fetch
        // leaves it in use. No lock is taken because only the monitor thread touches mac_list
        // while it runs.
        m->mac_list = macs;
        m->update_id = *id;
        m->fetched = true;
    } else {
        pu_str_array_free(&macs);
    }
    return ok;
}

// The addresses of the listed MACs that have no name yet.
bool new_addresses(hostname_monitor *m, std::vector<std::string> *out) {
    std::map<std::string, std::string> arp;
    if (!arp_table(&arp)) return false;
    // Taken after the ARP table is read, so that read does not hold up a request looking for a
    // name.
    pu_mutex_guard guard(&m->hostnames_lock);
    for (uint32_t i = 0; i < pu_array_count(&m->mac_list.list); ++i) {
        const std::string ip = lookup(arp, pu_str_array_get_pos(&m->mac_list, i));
        // A listed device without an ARP entry has no address to look up; a later cycle tries it
        // again.
        if (ip.empty()) continue;
        const char *name = pu_param_get_value_by_name(&m->hostnames, ip.c_str());
        // A stored ACJ_UNKNOWN_HOSTNAME counts as a name as long as that marker is not empty, so a
        // failed address is not tried again while its entry stays. The search through out keeps an
        // address shared by two MACs from being queued twice.
        if ((name == nullptr || *name == '\0') &&
            std::find(out->begin(), out->end(), ip) == out->end()) {
            out->push_back(ip);
        }
    }
    return true;
}

// The name of an address by reverse look-up, without any forward one; ".local" cut off.
bool resolve(const std::string &ip, std::string *name) {
    addrinfo hints{};
    // With AI_NUMERICHOST the text is only parsed into a socket address of its family, and no name
    // query is sent. Fixing one socket type and protocol avoids a result for each of them.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(ip.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        const std::string why = std::string(gai_strerror(rc)) + " (" + ip + ")";
        pu_log_wv(kMonitorOsTag, "getaddrinfo: %s\n", why.c_str());
        return false;
    }
    char host[ACJ_HOSTNAME_BUFFER_SIZE];
    // An address without a name is a failure, not its own number as a name.
    rc = getnameinfo(found->ai_addr, found->ai_addrlen, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    // Released before rc is tested, so the failing return below leaks nothing.
    freeaddrinfo(found);
    if (rc != 0) {
        const std::string why = std::string(gai_strerror(rc)) + " (" + ip + ")";
        pu_log_wv(kMonitorOsTag, "getnameinfo: %s\n", why.c_str());
        return false;
    }
    host[sizeof host - 1] = '\0';
    *name = host;
    // 6 is the length of ".local": "printer.local" has 13 characters and is cut to the 7 of
    // "printer".
    if (pu_str_end(name->c_str(), ".local")) name->resize(name->size() - 6);
    return true;
}

bool store_hostname(hostname_monitor *m, const std::string &ip, const std::string &name) {
    pu_mutex_guard guard(&m->hostnames_lock);
    // Keeps the table at ACJ_MAX_HOSTNAMES entries by dropping the one at index 0. An address
    // already in the table is only overwritten, so it pushes nothing out.
    if (!pu_param_contains_by_name(&m->hostnames, ip.c_str()) &&
        pu_param_length(&m->hostnames) >= ACJ_MAX_HOSTNAMES) {
        pu_param_remove_by_index(&m->hostnames, 0);
    }
    return pu_param_set(&m->hostnames, ip.c_str(), name.c_str());
}

void resolve_new(hostname_monitor *m, const std::vector<std::string> &addresses) {
    // Caps the look-ups of one cycle, as each may block. Addresses beyond the cap still have no
    // name, so new_addresses returns them in the next cycle.
    const size_t count = std::min<size_t>(addresses.size(), ACJ_RESOLVE_PER_CYCLE);
    pu_log_dv(kMonitorTag, "+++ get_new_hostname(): len=%u", static_cast<unsigned>(count));
    const uint64_t start = now_ms();
    uint64_t previous = start;
    size_t done = 0;
    // The flag is tested before each look-up, so a stop waits for at most the one under way.
    for (; done < count && monitor_running(m); ++done) {
        std::string name;
        // A failure is stored too, which keeps the same address from taking up a look-up in every
        // cycle.
        if (!resolve(addresses[done], &name)) name = ACJ_UNKNOWN_HOSTNAME;
        if (!store_hostname(m, addresses[done], name)) break;
        const uint64_t now = now_ms();
        pu_log_dv(kMonitorTag, "Added hostname: %s(%s) [%umsec]", name.c_str(),
                  addresses[done].c_str(), static_cast<unsigned>(now - previous));
        previous = now;
    }
    // Reached when the monitor was told to stop or a name could not be stored; the names stored so
    // far remain.
    if (done < count) {
        pu_log_ev(kMonitorTag, "!!! get_new_hostname()");
        return;
    }
    pu_log_dv(kMonitorTag, "--- get_new_hostname(): [%umsec]",
              static_cast<unsigned>(now_ms() - start));
}

void monitor_thread(void *argument) {
    auto *m = static_cast<hostname_monitor *>(argument);
    pu_log_dv(kMonitorTag, "+++ monitor");
    // The wait comes first, so nothing is fetched until one interval after the start, and a cycle
    // that fails is retried after a full interval instead of at once.
    while (monitor_wait(m)) {
        uint32_t id = 0;
        if (!fetch_macs(m, &id)) {
            pu_log_ev(kMonitorTag, "!get_mac_list()");
            continue;
        }
        std::vector<std::string> addresses;
        if (!new_addresses(m, &addresses)) {
            pu_log_ev(kMonitorTag, "!get_new_ip_list()");
            continue;
        }
        if (!addresses.empty()) resolve_new(m, addresses);
    }
    pu_log_dv(kMonitorTag, "--- monitor");
    pu_mutex_guard guard(&m->lock);
    // Set under the lock as the thread's last act; monitor_stop waits for it and then joins.
    m->exited = true;
    pu_cond_broadcast(&m->wake);
}

bool monitor_start(hostname_monitor *m) {
    pu_mutex_guard guard(&m->lock);
    // Starting a running monitor succeeds and does not create a second thread.
    if (m->running) return true;
    m->running = true;
    m->exited = false;
    // Makes a restarted monitor fetch the lists again even if the update ID is unchanged.
    m->fetched = false;
    pu_thread_init(&m->thread);
    if (!pu_thread_create(&m->thread, 0, monitor_thread, m)) {
        // Taken back because no thread will ever set exited, and monitor_stop would otherwise wait
        // for it without end.
        m->running = false;
        pu_log_ev(kMonitorTag, "cannot start the host-name monitor");
        return false;
    }
    return true;
}

void monitor_stop(hostname_monitor *m) {
    {
        pu_mutex_guard guard(&m->lock);
        // Makes a second stop harmless: state_destroy calls this again after state_stop, and also
        // for a state that never started.
        if (!m->running) return;
        m->running = false;
        pu_cond_broadcast(&m->wake);
        // A SOAP call of the monitor is cut short; a look-up already under way finishes first.
        while (!m->exited) {
            // Repeated on each pass, because one cancellation could fall just before the monitor
            // begins its next SOAP call and miss it. The timed wait gives up the lock, which the
            // thread needs to report its exit.
            acs_soap_client_cancel(&m->owner->client);
            pu_cond_timedwait(&m->wake, &m->lock, kStopRetryMs);
        }
    }
    // exited is set shortly before the thread returns, so the join is still needed before the
    // state and its locks may be freed. It runs outside the lock.
    pu_thread_join(&m->thread);
}

// The state's life.

void *state_create(const char *) {
    auto *s = new (std::nothrow) acj_state;
    if (s == nullptr) return nullptr;
    // Zero is the valid resting state: running is 0, so monitor_stop returns at once on a state
    // that was never started.
    memset(static_cast<void *>(s), 0, sizeof *s);
    hostname_monitor *m = &s->monitor;
    m->owner = s;
    pu_str_array_init(&m->mac_list);
    pu_str_array_init(&m->hostnames);
    // Each step runs only if the one before succeeded, so the flags tell exactly what must be
    // undone. If the monitor's lock fails, the two later flags are false as well, and only the
    // client and its lock are released.
    const bool client_lock = pu_mutex_create(&s->client_lock);
    const bool client = client_lock && dmspu_soap_client_init(&s->client, ACJ_USER_AGENT);
    const bool lock = client && pu_mutex_create(&m->lock);
    const bool hostnames_lock = lock && pu_mutex_create(&m->hostnames_lock);
    const bool wake = hostnames_lock && pu_cond_create(&m->wake);
    if (wake) return s;
    pu_log_ev(kTag, "cannot set up the service's state");
    if (hostnames_lock) pu_mutex_free(&m->hostnames_lock);
    if (lock) pu_mutex_free(&m->lock);
    if (client) dmspu_soap_client_free(&s->client);
    if (client_lock) pu_mutex_free(&s->client_lock);
    delete s;
    return nullptr;
}

void state_destroy(void *p) {
    auto *s = static_cast<acj_state *>(p);
    if (s == nullptr) return;
    hostname_monitor *m = &s->monitor;
    // Must come first: the thread uses the lists, the locks and the client released below.
    monitor_stop(m);
    pu_str_array_free(&m->mac_list);
    pu_str_array_free(&m->hostnames);
    pu_cond_free(&m->wake);
    pu_mutex_free(&m->hostnames_lock);
    pu_mutex_free(&m->lock);
    dmspu_soap_client_free(&s->client);
    pu_mutex_free(&s->client_lock);
    delete s;
}

// The loopback URL of X_AccessControl: its control path from the description, else the fixed
// one.
bool control_url(pupnp *handle, std::string *url) {
    // The path from the description is preferred. The fallback is built from the server's own port
    // and prefers IPv4 when both versions are on; an IPv6 address needs the brackets to stand in a
    // URL.
    if (soapclient_find_control_url(handle, ACJ_TARGET_SERVICE_ID, url)) return true;
    uint32_t versions = 0;
    uint16_t port = 0;
    if (!pupnp_get_ip_version(handle, &versions) || !pupnp_get_http_port(handle, &port)) {
        return false;
    }
    const std::string host = (versions & PUPNP_IP_VERSION_V4) != 0
                                 ? std::string(pu_ip_str_loopback4())
                                 : "[" + std::string(pu_ip_str_loopback6()) + "]";
    *url = "http://" + host + ":" + std::to_string(port) + ACJ_CONTROL_PATH;
    return true;
}

pu_bool state_start(void *p, pupnp *handle) {
    auto *s = static_cast<acj_state *>(p);
    std::string url;
    // The URL has to be in place before the monitor starts, because the monitor makes its SOAP
    // calls through the same client.
    if (!control_url(handle, &url) || !dmspu_soap_client_set_own_url(&s->client, url.c_str())) {
        pu_log_ev(kTag, "cannot set the control URL of %s", ACJ_TARGET_SERVICE_ID);
        return false;
    }
    return monitor_start(&s->monitor);
}

void state_stop(void *p) {
    // Stops only the thread. The client and the names found so far stay, so state_start can follow
    // again.
    monitor_stop(&static_cast<acj_state *>(p)->monitor);
}

// Each path is its last segment: the leading "/" makes the frame's end match exact.
const json_path kPaths[] = {
    {"/GetAllowList", 1, 0, get_allow_list},
    {"/GetDenyList", 1, 0, get_deny_list},
    {"/GetDefaultPermission", 1, 0, get_default_permission},
    {"/SetDefaultPermission", 1, 1, set_default_permission},
    {"/RemoveEntries", 1, 1, remove_entries},
    {"/SetPermission", 1, 1, set_permission},
};

const json_binding kBinding = {state_create, state_destroy, state_start, state_stop};

const json_service_def kDef = {kTag, ACJ_TARGET_SERVICE_ID, kPaths,
                               sizeof(kPaths) / sizeof(kPaths[0]), &kBinding};

pu_bool op_init(pupnp_dvc_service_instance *instance) {
    return json_service_init(instance, &kDef);
}

// The signature has no room for a service definition, so op_init supplies kDef.
pupnp_function query_interface(const char *name) {
    return json_service_query_interface(name, op_init);
}

}  // namespace

// The lambdas capture nothing and so convert to plain function pointers; they reach the inputs
// through the action when it is invoked. The strings are not copied, so the caller must keep them
// until the call has ended.
void acs_soap_action_set_permissions_init(acs_soap_action *action, const char *mac_list,
                                          const char *permission) {
    set_up(
        action, pacs_action_name_set_permissions(),
        [](dmspu_soap_action *a, pu_uchar_array *body) {
            return pacs_make_set_permissions(body, kVersion, full(a)->in.mac_list,
                                             full(a)->in.permission);
        },
        [](dmspu_soap_action *, const char *body, size_t length, pu_param *p) {
            return pacs_parse_set_permissions_response(body, length, p);
        });
    action->in.mac_list = mac_list;
    action->in.permission = permission;
}

void acs_soap_action_remove_entries_init(acs_soap_action *action, const char *entries) {
    set_up(
        action, pacs_action_name_remove_entries(),
        [](dmspu_soap_action *a, pu_uchar_array *body) {
            return pacs_make_remove_entries(body, kVersion, full(a)->in.entries);
        },
        [](dmspu_soap_action *, const char *body, size_t length, pu_param *p) {
            return pacs_parse_remove_entries_response(body, length, p);
        });
    // Kept as a pointer; the text must outlive the invoke.
    action->in.entries = entries;
}

void acs_soap_action_get_allow_list_init(acs_soap_action *action) {
    set_up(
        action, pacs_action_name_get_allow_list(),
        [](dmspu_soap_action *, pu_uchar_array *body) {
            return pacs_make_get_allow_list(body, kVersion);
        },
        read_list_allow);
}

void acs_soap_action_get_deny_list_init(acs_soap_action *action) {
    set_up(
        action, pacs_action_name_get_deny_list(),
        [](dmspu_soap_action *, pu_uchar_array *body) {
            return pacs_make_get_deny_list(body, kVersion);
        },
        read_list_deny);
}

void acs_soap_action_set_default_permission_init(acs_soap_action *action, const char *permission) {
    set_up(
        action, pacs_action_name_set_default_permission(),
        [](dmspu_soap_action *a, pu_uchar_array *body) {
            return pacs_make_set_default_permission(body, kVersion, full(a)->in.permission);
        },
        [](dmspu_soap_action *, const char *body, size_t length, pu_param *p) {
            return pacs_parse_set_default_permission_response(body, length, p);
        });
    // Expects the SOAP word as soap_permission returns it; the writer puts it into the body as it
    // is.
    action->in.permission = permission;
}

// out.permission is filled by the reader and may be used only in invoke's copy step, while the
// client lock holds.
void acs_soap_action_get_default_permission_init(acs_soap_action *action) {
    set_up(
        action, pacs_action_name_get_default_permission(),
        [](dmspu_soap_action *, pu_uchar_array *body) {
            return pacs_make_get_default_permission(body, kVersion);
        },
        [](dmspu_soap_action *a, const char *body, size_t length, pu_param *p) {
            return pacs_parse_get_default_permission_response(body, length, p,
                                                              &full(a)->out.permission);
        });
}

// The result is a number stored in the action itself, which fetch_macs compares to see whether the
// lists have changed.
void acs_soap_action_get_permissions_update_id_init(acs_soap_action *action) {
    set_up(
        action, pacs_action_name_get_permissions_update_id(),
        [](dmspu_soap_action *, pu_uchar_array *body) {
            return pacs_make_get_permissions_update_id(body, kVersion);
        },
        [](dmspu_soap_action *a, const char *body, size_t length, pu_param *p) {
            return pacs_parse_get_permissions_update_id_response(
                body, length, p, &full(a)->out.permissions_update_id);
        });
}

pupnp_query_interface acj_get_query_interface(void) {
    return query_interface;
}

pu_bool acj_register_service(digital_media_server *server) {
    // Static, so the descriptor remains valid after this function returns.
    static const pupnp_dvc_service_interface service = {ACJ_SERVICE_ID, query_interface};
    if (!pupnp_dvc_register_service(dms_get_device(server), &service)) {
        pu_log_ev(kTag, "cannot register %s", ACJ_SERVICE_ID);
        return false;
    }
    return true;
}
