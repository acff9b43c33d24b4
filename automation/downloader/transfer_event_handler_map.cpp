// The handler lists of transfer events: one entry per handler in address order, walked under
// a recursive lock by the publishing thread.
#include "automation/downloader/transfer_event_handler_map.h"

#include "util/pu_log.h"

namespace pemra::dmsp::util {

namespace {

// Keeps the handlers in a map keyed by their address and calls them on delivery. The methods share
// one lock, and deliver leaves its thread id in deliverer_ for add and del to check.
constexpr const char *kTag = "transfer_event";

uintptr_t key_of(transfer_event_handler handler) {
    return reinterpret_cast<uintptr_t>(handler);
}

}  // namespace

bool transfer_event_handler_map::add(transfer_event_handler handler, void *user) {
    if (handler == nullptr) return false;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (delivering_here()) {
        pu_log_e(kTag, "add: refused inside a transfer-event handler of the same list");
        return false;
    }
    handlers_[key_of(handler)] = {handler, user};
    return true;
}

bool transfer_event_handler_map::del(transfer_event_handler handler) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (delivering_here()) {
        pu_log_e(kTag, "del: refused inside a transfer-event handler of the same list");
        return false;
    }
    handlers_.erase(key_of(handler));
    return true;
}

void transfer_event_handler_map::deliver(const transfer_event &event) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Saved and put back rather than cleared, because a handler may deliver through this same map
    // again: when the inner call ends, the outer walk is still running, and add and del must stay
    // refused until that one ends too.
    const std::thread::id outer = deliverer_;
    deliverer_ = std::this_thread::get_id();
    for (const auto &entry : handlers_) entry.second.first(event, entry.second.second);
    deliverer_ = outer;
}

size_t transfer_event_handler_map::size() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return handlers_.size();
}

}  // namespace pemra::dmsp::util
