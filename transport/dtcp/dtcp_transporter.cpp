// The DTCP transporter (see dtcp_transporter.h).
#include "transport/dtcp/dtcp_transporter.h"

#include <map>
#include <mutex>

#include "platform/drm/pdrm_cipher_file.h"
#include "transport/dtcp/dtcp_result.h"
#include "util/pu_log.h"

namespace {

const char kTag[] = "dtcp_transporter";

using pemra::dmsp::util::transfer_event;
using pemra::dmsp::util::transfer_event_handler;

// Keyed by the handler's address, so the walk follows the addresses' order.
struct event_handlers {
    std::mutex lock;
    std::map<uintptr_t, std::pair<transfer_event_handler, void *>> map;
};

event_handlers &handlers() {
    static event_handlers instance;
    return instance;
}

// Set while this thread runs the handlers.
thread_local bool t_publishing = false;

uintptr_t key_of(transfer_event_handler handler) {
    return reinterpret_cast<uintptr_t>(handler);
}

}  // namespace

bool dtcp_transporter_add_event_handler(transfer_event_handler handler, void *user) {
    if (handler == nullptr) return false;
    if (t_publishing) {
        pu_log_e(kTag, "add_event_handler: refused inside a transfer-event handler");
        return false;
    }
    event_handlers &h = handlers();
    std::lock_guard<std::mutex> guard(h.lock);
    h.map[key_of(handler)] = {handler, user};
    return true;
}

bool dtcp_transporter_remove_event_handler(transfer_event_handler handler, void *) {
    if (t_publishing) {
        pu_log_e(kTag, "remove_event_handler: refused inside a transfer-event handler");
        return false;
    }
    event_handlers &h = handlers();
    std::lock_guard<std::mutex> guard(h.lock);
    h.map.erase(key_of(handler));
    return true;
}

void dtcp_transporter_publish_event(const transfer_event &event) {
    event_handlers &h = handlers();
    std::lock_guard<std::mutex> guard(h.lock);
    t_publishing = true;
    for (const auto &entry : h.map) entry.second.first(event, entry.second.second);
    t_publishing = false;
}

uint32_t dtcp_transporter_pcp_payload_size(uint32_t bytes_per_sec) {
    if (bytes_per_sec < 131072u) {
        pu_log_wv(kTag, "BytesPerSec[%ubytes] is lower than 128KB.", bytes_per_sec);
        return 130944u;
    }
    if (bytes_per_sec > 4194304u) {
        pu_log_wv(kTag, "BytesPerSec[%ubytes] is more than 4MB.", bytes_per_sec);
        return 4194240u;
    }
    return bytes_per_sec - bytes_per_sec % 192u;
}

bool get_additional_info(const char *path, std::string *op, std::string *flags) {
    static const char kDefault[] = "01710000000000000000000000000000";
    static const char kCopyable[] = "01712000000000000000000000000000";
    static const char kMovable[] = "01711000000000000000000000000000";
    *op = "10";
    *flags = kDefault;
    if (path == nullptr) return true;
    cipher_file_cci_status cci = {};
    if (!dtcp_lib_succeeded(
            cipher_file_get_cci_status(path, &cci, cipher_file_context_global_get_instance()))) {
        pu_log_wv(kTag, "get_additional_info: !!! cipher_file_get_cci_status: path[%s]", path);
        *flags = kMovable;
        return true;
    }
    if (cci.cci == PDRM_CCI_COPY_FREE || cci.cci == PDRM_CCI_COPY_ONE_GENERATION) {
        *flags = kCopyable;
    } else if (cci.cci == PDRM_CCI_NO_MORE_COPIES && cci.movable) {
        *flags = kMovable;
    } else {
        pu_log_wv(kTag, "get_additional_info: cci[%u] movable[%u] keeps the default flags (%s:%d)",
                  cci.cci, cci.movable, __FILE__, __LINE__);
    }
    return true;
}
