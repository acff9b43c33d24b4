// Fuzzes the access-control service's admission of HTTP requests by the peer's address and MAC,
// both of which a host on the network chooses. Four services of the access-control kind are
// made at the start, one per variant of its settings (default permission allow or deny, a limit
// of two allowed clients or none), each with a table of its own in a scratch folder, on one
// stack that is never started. Byte 0 of an input chooses the variant; the rest is a list of
// requests of 8 or 20 bytes each: a flags byte (IP version, a loopback sender, a MAC the stack
// does not know, a MAC of zeros or none, the service asked for), six bytes of MAC, then four
// or sixteen of address. Each input starts from an empty table. Properties, against a model of
// the table: the box itself always passes and changes nothing; a missing or zero MAC is refused
// and changes nothing; a MAC the stack does not know is never stored and gets the default
// permission within the limit; any other MAC gets its entry's permission, or a new entry with
// the default within the limit; a service outside the guarded list passes whatever the
// permission; the table never holds more allowed devices than the limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>

#include "server/services/pacs_db_sqlite.h"
#include "server/services/pacs_service.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_cp_gena.h"
#include "upnp/pupnp_cp_ssdp.h"
#include "upnp/pupnp_dvc_service.h"
#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_ssdp.h"
#include "util/net/pu_ip.h"
#include "util/net/pu_netif.h"
#include "util/pu_log.h"
#include "util/pu_param.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

constexpr const char *kGuarded = "urn:upnp-org:serviceId:ContentDirectory";
constexpr const char *kOpen = "urn:upnp-org:serviceId:ConnectionManager";
constexpr size_t kMaxInput = 2048;

struct variant {
    int default_permission;
    uint32_t limit;  // 0: none
};
constexpr variant kVariants[] = {{PACS_PERMISSION_ALLOW, 0},
                                 {PACS_PERMISSION_DENY, 0},
                                 {PACS_PERMISSION_ALLOW, 2},
                                 {PACS_PERMISSION_DENY, 2}};
constexpr int kVariantCount = sizeof kVariants / sizeof kVariants[0];

pupnp g_handle;
std::string g_dir;
pupnp_dvcdsc_service g_entries[kVariantCount];
pupnp_dvc_service_instance g_services[kVariantCount];
pacs_db_sqlite *g_tables[kVariantCount];  // connections of this program to each table
pupnp_http_access_control_handler g_admit[kVariantCount];
void *g_argument[kVariantCount];
// The services asked for: one in the guarded list and one outside it.
pupnp_dvcdsc_service g_guarded_entry, g_open_entry;
pupnp_dvc_service_instance g_guarded, g_open;

bool make_db(const std::string &path, int default_permission) {
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    const std::string sql =
        "CREATE TABLE entry (mac TEXT PRIMARY KEY, friendly_name TEXT, dvcdsc_url TEXT, "
        "permission INTEGER);"
        "CREATE TABLE props (default_permission INTEGER, update_id INTEGER);"
        "INSERT INTO props VALUES (" +
        std::to_string(default_permission) + ", 1);";
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

bool setup() {
    char dir[] = "/tmp/fuzz_acs_admission.XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    g_dir = dir;
    pupnp_http_install();
    pupnp_ssdp_part_install();
    pupnp_ssdp_cp_install();
    pupnp_gena_cp_install();
    if (!pupnp_init(&g_handle, 0, 0)) return false;
    for (int v = 0; v < kVariantCount; ++v) {
        const std::string path = g_dir + "/acs" + std::to_string(v) + ".db";
        if (!make_db(path, kVariants[v].default_permission)) return false;
        pupnp_dvcdsc_service *entry = &g_entries[v];
        pu_str_array_init(&entry->params);
        entry->service_id = PACS_SERVICE_ID;
        bool ok = pu_param_set(&entry->params, PACS_SERVICE_PARAM_DB_PATH, path.c_str()) &&
                  pu_param_set(&entry->params, PACS_SERVICE_PARAM_SERVICE_IDS,
                               (std::string(kGuarded) + ",urn:upnp-org:serviceId:X_Other").c_str());
        if (ok && kVariants[v].limit != 0) {
            ok = pu_param_set(&entry->params, PACS_SERVICE_PARAM_MAX_ALLOWED_CLIENTS,
                              std::to_string(kVariants[v].limit).c_str());
        }
        pupnp_dvc_service_instance *service = &g_services[v];
        service->handle = &g_handle;
        service->service = entry;
        if (!ok || !pacs_service_init(service)) return false;
        g_tables[v] = pacs_db_sqlite_open(path.c_str(), nullptr);
        if (g_tables[v] == nullptr) return false;
    }
    // Each service put its admission handler at the end of the stack's list.
    const pu_ptr_array *pairs = &pupnp_get_http(&g_handle)->access_handlers;
    if (pu_array_count(pairs) != 2u * kVariantCount) return false;
    for (int v = 0; v < kVariantCount; ++v) {
        g_admit[v] = reinterpret_cast<pupnp_http_access_control_handler>(
            pu_ptr_array_get_pos(pairs, 2u * v));
        g_argument[v] = pu_ptr_array_get_pos(pairs, 2u * v + 1);
    }
    g_guarded_entry.service_id = kGuarded;
    g_open_entry.service_id = kOpen;
    g_guarded = {&g_handle, nullptr, nullptr, &g_guarded_entry, nullptr};
    g_open = {&g_handle, nullptr, nullptr, &g_open_entry, nullptr};
    return true;
}

// The table as the service's own connection wrote it.
std::map<std::string, int> table_of(int v) {
    pu_str_array macs;
    pu_str_array_init(&macs);
    std::map<std::string, int> out;
    for (int permission : {PACS_PERMISSION_ALLOW, PACS_PERMISSION_DENY}) {
        check(g_tables[v]->ops.get_list(g_tables[v], permission, &macs));
        for (uint32_t i = 0; i < pu_array_count(&macs.list); ++i) {
            check(out.emplace(pu_str_array_get_pos(&macs, i), permission).second);
        }
    }
    pu_str_array_free(&macs);
    return out;
}

uint32_t allowed(const std::map<std::string, int> &table) {
    uint32_t n = 0;
    for (const auto &e : table) n += e.second == PACS_PERMISSION_ALLOW ? 1 : 0;
    return n;
}

// What an unknown device is given: the default, or deny when one more allowed device would
// pass the limit.
int permission_for_new(int v, const std::map<std::string, int> &table) {
    const variant &k = kVariants[v];
    if (k.default_permission == PACS_PERMISSION_ALLOW && k.limit != 0 &&
        allowed(table) + 1 > k.limit) {
        return PACS_PERMISSION_DENY;
    }
    return k.default_permission;
}

void stop_stack() {
    for (int v = 0; v < kVariantCount; ++v) {
        pacs_service_free(&g_services[v]);
        g_tables[v]->ops.free(g_tables[v]);
        pu_str_array_free(&g_entries[v].params);
    }
    pupnp_free(&g_handle);
    for (int v = 0; v < kVariantCount; ++v) {
        const std::string path = g_dir + "/acs" + std::to_string(v) + ".db";
        unlink(path.c_str());
        unlink((path + "-journal").c_str());
    }
    rmdir(g_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pu_log_set_level(PU_LOG_LEVEL_NONE);
    if (!setup()) abort();
    atexit(stop_stack);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > kMaxInput) return 0;
    const int v = data[0] % kVariantCount;
    check(g_tables[v]->ops.clear(g_tables[v]));
    std::map<std::string, int> model;
    size_t at = 1;
    while (at + 8 <= size) {
        const uint8_t flags = data[at];
        const bool v6 = (flags & 1) != 0;
        const size_t length = 8 + (v6 ? 16 : 4);
        if (at + length > size) break;
        const uint8_t *mac_bytes = data + at + 1;
        const uint8_t *address = data + at + 8;
        at += length;

        char host[INET6_ADDRSTRLEN];
        if ((flags & 2) != 0) {
            strcpy(host, v6 ? "::1" : "127.0.0.1");
        } else {
            check(inet_ntop(v6 ? AF_INET6 : AF_INET, address, host, sizeof host) != nullptr);
        }
        char mac[PU_NETIF_MAC_TEXT_LENGTH + 1];
        mac[pu_netif_mac_fmt(mac, mac_bytes)] = '\0';
        const char *remote_mac = mac;
        switch ((flags >> 2) & 7) {
            case 0:
                remote_mac = pupnp_http_unknown_mac();
                break;
            case 1:
                remote_mac = "00:00:00:00:00:00";
                break;
            case 2:
                remote_mac = nullptr;
                break;
            default:
                break;
        }
        pupnp_dvc_service_instance *target =
            (flags & 0x20) != 0 ? &g_guarded : ((flags & 0x40) != 0 ? &g_open : nullptr);

        pupnp_dvc_service_common_request request = {};
        pu_ip_init(&request.remote);
        check(pu_ip_set(&request.remote, host, 4004));
        request.method = "GET";
        request.remote_mac = remote_mac;
        const bool box =
            pu_ip_is_loopback(&request.remote) || pupnp_peer_is_box(&g_handle, &request.remote);
        const bool passed = g_admit[v](&g_handle, target, &request, g_argument[v]) != 0;

        const bool guarded = target == &g_guarded;
        if (box) {
            check(passed);
        } else if (remote_mac == nullptr || strcmp(remote_mac, "00:00:00:00:00:00") == 0) {
            check(!passed);
        } else if (pupnp_http_is_unknown_mac(remote_mac)) {
            check(passed == (!guarded || permission_for_new(v, model) == PACS_PERMISSION_ALLOW));
        } else {
            auto known = model.find(remote_mac);
            if (known == model.end()) {
                known = model.emplace(remote_mac, permission_for_new(v, model)).first;
            }
            check(passed == (!guarded || known->second == PACS_PERMISSION_ALLOW));
        }
        const std::map<std::string, int> table = table_of(v);
        check(table == model);
        if (kVariants[v].limit != 0) check(allowed(table) <= kVariants[v].limit);
    }
    return 0;
}
