// The handler lists of transfer events (transport/dtcp/transfer_event.h): the downloader keeps
// one for its direct subscribers and the event delegater one for its listeners. One entry per
// handler, walked in the order of the handlers' addresses; a second add of a listed handler
// replaces its user value.
//
// Delivery runs the handlers on the publishing thread with the map's lock held, so an add or a
// del from another thread waits for a delivery in progress. A handler that adds or removes
// handlers of the map that is delivering to it is refused (logged): that would change the list
// being walked. The lock is recursive, so a handler may deliver through another map, and the
// lock order of two maps is always the order in which the deliveries nest.
#pragma once

#include <stdint.h>

#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "transport/dtcp/transfer_event.h"

namespace pemra::dmsp::util {

class transfer_event_handler_map {
public:
    // False for a NULL handler or from inside this map's delivery.
    bool add(transfer_event_handler handler, void *user);
    // True also when the handler is not listed; false from inside this map's delivery.
    bool del(transfer_event_handler handler);
    // Calls every handler with (event, its user value).
    void deliver(const transfer_event &event);
    size_t size();

private:
    // Under lock_: the thread running deliver, so that its handlers cannot change the map.
    bool delivering_here() const { return deliverer_ == std::this_thread::get_id(); }

    std::recursive_mutex lock_;
    std::map<uintptr_t, std::pair<transfer_event_handler, void *>> handlers_;
    std::thread::id deliverer_;
};

}  // namespace pemra::dmsp::util
