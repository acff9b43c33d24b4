// Source servers: the records built from descriptions, the device manager's handlers, the
// source rows and the periodic synchronisation of the joined sources.
#include "automation/ads_source.h"

#include <libxml/parser.h>
#include <string.h>

#include "upnp/pupnp_taskmgr.h"
#include "upnp/pupnp_urn.h"
#include "util/http/pu_uri.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_time.h"
#include "util/pu_xml_dom.h"

namespace pemra::dmsp::ads {

namespace {

constexpr const char *kTag = "ads:source";
constexpr const char *kDeviceNs = "urn:schemas-upnp-org:device-1-0";
constexpr const char *kSptvNs = "urn:schemas-skyperfectv-co-jp:device-1-0";
constexpr const char *kContentDirectory = "urn:schemas-upnp-org:service:ContentDirectory:1";
// Descriptions come from other devices on the network, so NONET keeps the parser from fetching
// anything a document refers to, and NOERROR and NOWARNING keep libxml2 from printing messages
// about malformed ones. NOBLANKS drops blank text nodes; the walks below still check the node type
// themselves.
constexpr int kDescriptionParseOptions =
    XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS | XML_PARSE_NONET;

// Gives an empty string both for a missing element and for one without text. Callers that must
// tell the two apart ask has_child first, as find_device, load_icons and get_friendly_name do.
std::string child_text(xmlNode *parent, const char *ns, const char *name) {
    pu_uchar_array buf;
    pu_uchar_array_init(&buf);
    const char *t = parent != nullptr
                        ? pu_xml_dom_find_element_text_str(parent->children, ns, name, &buf)
                        : nullptr;
    // The text may lie inside buf, so it is copied before the array is freed.
    std::string out = t != nullptr ? t : "";
    bool found = t != nullptr;
    pu_array_free(&buf);
    return found ? out : std::string();
}

bool has_child(xmlNode *parent, const char *ns, const char *name) {
    return parent != nullptr && pu_xml_dom_find_element(parent->children, ns, name) != nullptr;
}

// Turns a reference from a description into an absolute URL against the base. An empty result
// counts as a failure, and *out can be changed only after the resolver itself succeeded.
bool resolve(const std::string &base, const std::string &ref, std::string *out) {
    pu_uchar_array resolved;
    pu_uchar_array_init(&resolved);
    bool ok = pu_uri_resolve(base.c_str(), ref.c_str(), &resolved) && pu_array_count(&resolved) > 0;
    if (ok) {
        const char *p = static_cast<const char *>(pu_array_get_pos(&resolved, 0));
        // The length is bounded by the array's count, so the copy ends at the first NUL or at the
        // end of the array, whichever comes first, and needs no terminator.
        out->assign(p, strnlen(p, pu_array_count(&resolved)));
        ok = !out->empty();
    }
    pu_array_free(&resolved);
    return ok;
}

// Seconds cut to 32 bits, the form in which last_alive_time and last_sync_ keep them. Unlike the
// monotonic clock used for scheduling, this clock can be set back, which monitor allows for.
uint32_t wall_clock() {
    return static_cast<uint32_t>(pu_time_sec(nullptr));
}

}  // namespace

// --- records ---

source_device::~source_device() {
    if (document != nullptr) xmlFreeDoc(document);
}

// True when the URL's host is the very address the device was heard from. An unset sender (addrlen
// 0), a URL that does not parse, a missing host and a loopback address all give false. build
// refuses a whole device on false, load_icons just the icon.
bool url_has_host(const std::string &url, const pu_ip &sender) {
    if (sender.addrlen == 0) return false;
    pu_uri uri;
    pu_uri_init(&uri);
    bool ok = false;
    if (pu_uri_parse(&uri, url.c_str())) {
        const char *host = pu_uri_get_host(&uri);
        pu_ip ip;
        pu_ip_init(&ip);
        ok = host != nullptr && pu_ip_set(&ip, host, 0) && pu_ip_addr_equal(&ip, &sender) &&
             !pu_ip_is_loopback(&ip);
    }
    pu_uri_free(&uri);
    return ok;
}

// Searches the siblings from node on, depth first, so an embedded device is found before the next
// sibling of its parent. The node returned belongs to the document and lives no longer than it.
xmlNode *find_device(xmlDoc *doc, xmlNode *node, const std::string &udn,
                     const std::string &device_type) {
    (void)doc;
    for (xmlNode *n = node; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE || !pu_xml_dom_element_equal_name(n, kDeviceNs, "device"))
            continue;
        if (has_child(n, kDeviceNs, "UDN") && child_text(n, kDeviceNs, "UDN") == udn) {
            std::string type = child_text(n, kDeviceNs, "deviceType");
            // The requested type goes first and the described one second: a search for version 1
            // accepts a device that describes itself as version 2, but not the other way round. On
            // a mismatch the search goes on into the embedded devices and siblings.
            if (pupnp_urn_version_le(device_type.c_str(), type.c_str())) return n;
        }
        xmlNode *list = pu_xml_dom_find_element(n->children, kDeviceNs, "deviceList");
        if (list != nullptr) {
            xmlNode *found = find_device(doc, list->children, udn, device_type);
            if (found != nullptr) return found;
        }
    }
    return nullptr;
}

// Needs record->location, sender and udn to be set already. Icons are optional: one with a missing
// field, a bad number or a foreign host is skipped while the others are kept, and the result is
// true in every case.
bool load_icons(source_device *record, xmlNode *device) {
    xmlNode *list = pu_xml_dom_find_element(device->children, kDeviceNs, "iconList");
    if (list == nullptr) return true;
    for (xmlNode *n = list->children; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE || !pu_xml_dom_element_equal_name(n, kDeviceNs, "icon"))
            continue;
        source_device::icon icon;
        const char *fields[] = {"url", "mimetype", "width", "height", "depth"};
        std::string texts[5];
        bool ok = true;
        for (int i = 0; i < 5 && ok; ++i) {
            ok = has_child(n, kDeviceNs, fields[i]);
            if (ok) texts[i] = child_text(n, kDeviceNs, fields[i]);
        }
        uint32_t *numbers[] = {&icon.width, &icon.height, &icon.depth};
        for (int i = 0; i < 3 && ok; ++i) {
            const std::string &t = texts[2 + i];
            // The scan has to consume the whole text. For "48px" it stops after 2 of 4 characters,
            // so the icon is dropped rather than taken as 48 wide. Width, height and depth are
            // texts[2] to texts[4].
            ok = !t.empty() && pu_str_scan_uint32(t.c_str(), numbers[i]) == t.size();
        }
        if (ok) ok = resolve(record->location, texts[0], &icon.url);
        if (ok && !url_has_host(icon.url, record->sender)) {
            pu_log_wv(kTag, "icon %s of %s left out: not on the address the device was heard from",
                      icon.url.c_str(), record->udn.c_str());
            ok = false;
        }
        if (!ok) continue;
        icon.mimetype = texts[1];
        record->icons.push_back(std::move(icon));
    }
    return true;
}

// Takes ownership of doc whatever the outcome, so a caller must not free it or use it again after
// a null result. Null means one of: no root element, no matching device, a missing service URL, a
// URL on a foreign host, or no known source type.
std::unique_ptr<source_device> source_device::build(xmlDoc *doc, const std::string &udn,
                                                    const std::string &device_type,
                                                    const std::string &location,
                                                    const pu_ip &sender, const sourcetypemgr &types,
                                                    bool probe, bool *probe_needed) {
    auto r = std::make_unique<source_device>();
    // Set before the first check so that each early return below frees the document through the
    // record's destructor.
    r->document = doc;
    r->udn = udn;
    r->device_type = device_type;
    r->location = location;
    r->sender = sender;
    // Just the address is kept, and copy() reads it later, so the type manager has to outlive the
    // records built with it.
    r->source_types = &types;
    xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (root == nullptr || !pu_xml_dom_element_equal_name(root, kDeviceNs, "root")) return nullptr;
    r->device = find_device(doc, root->children, udn, device_type);
    if (r->device == nullptr) return nullptr;
    r->control_url = get_service_url(r->device, location.c_str(), "controlURL");
    r->event_url = get_service_url(r->device, location.c_str(), "eventSubURL");
    // Both URLs are required: one to send actions to the service, the other to subscribe to its
    // events.
    if (r->control_url.empty() || r->event_url.empty()) return nullptr;
    if (!url_has_host(r->control_url, sender) || !url_has_host(r->event_url, sender)) {
        pu_log_wv(kTag,
                  "%s refused: its ContentDirectory (%s, %s) is not on the address it was "
                  "heard from",
                  udn.c_str(), r->control_url.c_str(), r->event_url.c_str());
        return nullptr;
    }
    device_probe_target target;
    target.device = r->device;
    target.location = location.c_str();
    target.sender = &sender;
    target.probe = probe;
    target.probe_needed = probe_needed;
    // With probe false a type that can be settled only by asking the device stays open. The
    // identification then reports that through probe_needed, and the missing type makes the build
    // fail just below.
    types.identify(&r->type_id, target);
    r->source_type = types.find(r->type_id);
    if (r->source_type == nullptr) return nullptr;
    load_icons(r.get(), r->device);
    r->x_sptvcap = child_text(r->device, kSptvNs, "X_SPTVCAP");
    return r;
}

// Builds a new record from a deep copy of the document instead of copying fields, because device
// points into the tree and would otherwise still refer to the original's. Null when there is no
// document, the copy fails or the rebuild is refused; no probe is made.
std::unique_ptr<source_device> source_device::copy() const {
    xmlDoc *doc = document != nullptr ? xmlCopyDoc(document, 1) : nullptr;
    if (doc == nullptr) return nullptr;
    return build(doc, udn, device_type, location, sender, *source_types, false);
}

// Reads the device directly under the root, not record.device, so a media server embedded in
// another device is listed under the outer device's name. False when the element is missing; an
// empty one gives true with an empty name.
bool get_friendly_name(const source_device &record, std::string *out) {
    xmlNode *root = record.document != nullptr ? xmlDocGetRootElement(record.document) : nullptr;
    xmlNode *device =
        root != nullptr ? pu_xml_dom_find_element(root->children, kDeviceNs, "device") : nullptr;
    if (!has_child(device, kDeviceNs, "friendlyName")) return false;
    *out = child_text(device, kDeviceNs, "friendlyName");
    return true;
}

// --- the source row ---

bool register_source(rdb::database &db, const std::string &udn, const std::string &type_id,
                     const std::string &friendly_name) {
    // Inserts a row for a new UDN or updates the name of a known one. The texts come from another
    // device, so their lengths are checked before the database is opened. The log cuts the UDN to
    // 64 characters because it may itself be the text that is too long.
    if (udn.size() > max_peer_text_bytes || type_id.size() > max_peer_text_bytes ||
        friendly_name.size() > max_peer_text_bytes) {
        pu_log_wv(kTag, "source %.64s not registered: a text is longer than %u bytes", udn.c_str(),
                  static_cast<unsigned>(max_peer_text_bytes));
        return false;
    }
    try {
        auto c = db.open_connection();
        if (!c->begin_read()) {
            pu_log_wv(kTag, "source %.64s not registered: the database refused a read",
                      udn.c_str());
            return false;
        }
        uint32_t id = 0;
        bool found = false;
        bool failed = false;
        {
            rdb::statement s(c->raw(),
                             "SELECT     id,     udn,     type,     friendly_name,     "
                             "last_alive_time FROM source WHERE udn = ?");
            s.bind(udn);
            found = s.next();
            // next() returning false can mean no row or an error. The failure flag tells them
            // apart; without it a read error would look like an unknown source and lead to an
            // insert.
            failed = s.failed();
            if (found) id = s.get_uint32(0);
        }
        // The read transaction ends here, before the separate write transaction of either branch
        // begins.
        c->commit();
        if (failed) {
            pu_log_wv(kTag, "source %.64s not registered: reading its row failed", udn.c_str());
            return false;
        }
        if (found) {
            std::string stored;
            if (!c->begin_read()) return false;
            {
                rdb::statement s(c->raw(), "SELECT friendly_name FROM source WHERE id = ?");
                s.bind(id);
                if (s.next()) stored = s.get_text(0);
                failed = s.failed();
            }
            c->commit();
            if (failed) {
                pu_log_wv(kTag, "source %.64s not registered: reading its row failed", udn.c_str());
                return false;
            }
            // An unchanged name returns without a write, so last_alive_time moves only when the
            // name changes. The stored type is not compared or updated.
            if (stored == friendly_name) return true;
            if (!c->begin_write()) return false;
            rdb::statement s(
                c->raw(), "UPDATE source SET friendly_name = ?, last_alive_time = ? WHERE id = ?");
            s.bind(friendly_name).bind(wall_clock()).bind(id);
            // A failed statement and a failed commit take the same way out: the transaction is
            // rolled back and the caller gets false.
            if (!s.execute() || !c->commit()) {
                c->rollback();
                pu_log_wv(kTag, "cannot update the source row of %s", udn.c_str());
                return false;
            }
            return true;
        }
        if (!c->begin_write()) return false;
        uint32_t new_id = 0;
        // The id is drawn inside the write transaction that also inserts the row, so the two steps
        // succeed or are rolled back together.
        bool ok = rdb::next_id(*c, &new_id);
        if (ok) {
            rdb::statement s(c->raw(),
                             "INSERT INTO source (id, udn, type, friendly_name, last_alive_time) "
                             "VALUES (?, ?, ?, ?, ?)");
            s.bind(new_id).bind(udn).bind(type_id).bind(friendly_name).bind(wall_clock());
            ok = s.execute();
        }
        if (!ok || !c->commit()) {
            c->rollback();
            pu_log_wv(kTag, "cannot insert the source row of %s", udn.c_str());
            return false;
        }
        pu_log_dv(kTag, "source registered: id:%u udn:%s type:%s", new_id, udn.c_str(),
                  type_id.c_str());
        return true;
    } catch (const rdb::error &e) {
        pu_log_wv(kTag, "source %s not registered: %s", udn.c_str(), e.what());
        return false;
    }
}

// --- worker ---

worker::worker() {
    pu_mutex_create(&mutex_);
    pu_cond_create(&cond_);
    pu_thread_init(&thread_);
    // The new thread may already be in run before this assignment is done; run therefore does not
    // read started_. If the thread cannot be created, post drops its jobs and stop skips the join.
    started_ = pu_thread_create(&thread_, 0, run, this);
    if (!started_) pu_log_wv(kTag, "cannot start the source worker");
}

worker::~worker() {
    stop();
    pu_cond_free(&cond_);
    pu_mutex_free(&mutex_);
}

// Jobs run one at a time in the order posted. A job posted after stop, or without a thread, is
// dropped without notice, so nothing may depend on a job having run.
void worker::post(std::function<void()> job) {
    pu_mutex_guard g(&mutex_);
    if (stopping_ || !started_) return;
    jobs_.push_back(std::move(job));
    pu_cond_signal(&cond_);
}

// Drops the waiting jobs and waits for the running one to finish. It must not be called from a
// job, since the thread would then join itself. A later call, such as the destructor's after an
// explicit stop, returns at once.
void worker::stop() {
    {
        pu_mutex_guard g(&mutex_);
        if (stopping_) return;
        stopping_ = true;
        jobs_.clear();
        pu_cond_signal(&cond_);
    }
    // The join stands outside the guarded block because run needs the mutex again after its job;
    // waiting with it held would deadlock.
    if (started_) pu_thread_join(&thread_);
}

void worker::run(void *self) {
    auto *w = static_cast<worker *>(self);
    pu_mutex_lock(&w->mutex_);
    while (!w->stopping_) {
        if (w->jobs_.empty()) {
            // After waking, the loop checks stopping_ and the queue again, so a wakeup without a
            // job does no harm.
            pu_cond_wait(&w->cond_, &w->mutex_);
            continue;
        }
        std::function<void()> job = std::move(w->jobs_.front());
        w->jobs_.pop_front();
        // The mutex is released while the job runs, so other threads, or the job itself, can post
        // meanwhile and a slow probe does not hold them up.
        pu_mutex_unlock(&w->mutex_);
        job();
        pu_mutex_lock(&w->mutex_);
    }
    pu_mutex_unlock(&w->mutex_);
}

// --- dvcmgr ---

dvcmgr::dvcmgr(pupnp_cp_dvcmgr *manager, std::string own_udn, const sourcetypemgr &types)
    : manager_(manager), own_udn_(std::move(own_udn)), types_(types) {
    pu_mutex_create(&probing_mutex_);
}

dvcmgr::~dvcmgr() {
    pu_mutex_free(&probing_mutex_);
}

// Stops at the first handler the manager refuses and does not take back the ones already set.
bool dvcmgr::attach() {
    return pupnp_cp_dvcmgr_set_allow_join_handler(manager_, allow_join_handler, this) &&
           pupnp_cp_dvcmgr_set_join_handler(manager_, join_handler, this) &&
           pupnp_cp_dvcmgr_set_leave_handler(manager_, leave_handler, this);
}

void dvcmgr::detach() {
    pupnp_cp_dvcmgr_remove_allow_join_handler2(manager_, allow_join_handler, this);
    pupnp_cp_dvcmgr_remove_join_handler2(manager_, join_handler, this);
    pupnp_cp_dvcmgr_remove_leave_handler2(manager_, leave_handler, this);
    // Without the leave handler the device manager frees its devices without a word: the
    // records this manager attached to the ones still joined go now, not with nobody.
    pupnp_cp_dvcmgr_visit_device(
        manager_,
        [](const pupnp_cp_dvcmgr_device *device, void *) -> pu_bool {
            delete static_cast<source_device *>(device->user_data);
            // Under the manager's lock, and nothing reads the record after its handlers left.
            const_cast<pupnp_cp_dvcmgr_device *>(device)->user_data = nullptr;
            return true;
        },
        nullptr);
}

// Decides whether a device may join. On true, device->user_data owns its source record until
// leave_handler or detach deletes it; on false nothing is attached. The own server is refused by
// its UDN, so it does not become a source of itself.
pu_bool dvcmgr::allow_join_handler(pupnp_cp_dvcmgr *, pupnp_cp_dvcmgr_device *device,
                                   const pupnp_cp_dvcmgr_dvcdsc *description, void *user) {
    auto *self = static_cast<dvcmgr *>(user);
    if (device->udn == nullptr || device->udn == self->own_udn_) return false;
    xmlDoc *doc =
        read_outside_xml(reinterpret_cast<const char *>(description->body), description->length,
                         "device_description", kDescriptionParseOptions);
    if (doc == nullptr) return false;
    const std::string location = device->location != nullptr ? device->location : "";
    const std::string type = device->device_type != nullptr ? device->device_type : "";
    bool probe_needed = false;
    auto record = source_device::build(doc, device->udn, type, location, device->sender,
                                       self->types_, false, &probe_needed);
    if (!record) {
        // The type could not be settled without asking the device. The probe goes to the worker
        // and this announcement is refused; a later one finds the answer.
        if (probe_needed && self->probe_worker_ != nullptr) {
            bool queue = false;
            {
                pu_mutex_guard g(&self->probing_mutex_);
                // emplace reports false when the location is already listed, so repeated
                // announcements during a pending probe do not queue a second one.
                queue = self->probing_.emplace(location, true).second;
            }
            // The body is parsed a second time because the failed build has already freed doc.
            xmlDoc *parsed =
                queue ? read_outside_xml(reinterpret_cast<const char *>(description->body),
                                         description->length, "device_description",
                                         kDescriptionParseOptions)
                      : nullptr;
            if (parsed != nullptr) {
                pu_log_dv(kTag, "%s waits for its probe (%s)", device->udn, location.c_str());
                // Held by the job, so a job dropped at stop frees its document too.
                std::shared_ptr<xmlDoc> copy(parsed, xmlFreeDoc);
                std::string udn = device->udn;
                pu_ip sender = device->sender;
                // The job captures copies of the texts and the sender, since the device may be
                // gone when it runs. It also uses this manager, so the worker has to be stopped
                // before the manager is destroyed.
                self->probe_worker_->post([self, copy, udn, type, location, sender] {
                    // The answer lands in the condition's cache; the next announcement joins.
                    auto probed = source_device::build(xmlCopyDoc(copy.get(), 1), udn, type,
                                                       location, sender, self->types_, true);
                    pu_log_dv(kTag, "probe of %s done: %s", location.c_str(),
                              probed ? probed->type_id.c_str() : "no source type");
                    pu_mutex_guard g(&self->probing_mutex_);
                    // Removed whatever the answer was, so a later announcement from this location
                    // can queue a new probe.
                    self->probing_.erase(location);
                });
            } else if (queue) {
                pu_mutex_guard g(&self->probing_mutex_);
                // No job was queued to remove the entry, and leaving it would block probes of this
                // location from then on.
                self->probing_.erase(location);
            }
        }
        return false;
    }
    for (auto &e : self->allow_) {
        // The first refusal ends the join, and the record is freed with its unique_ptr.
        if (!e.f(self, device, *record, e.user)) return false;
    }
    device->user_data = record.release();
    return true;
}

void dvcmgr::join_handler(pupnp_cp_dvcmgr *, const pupnp_cp_dvcmgr_device *device,
                          const pupnp_cp_dvcmgr_dvcdsc *, void *user) {
    auto *self = static_cast<dvcmgr *>(user);
    auto *record = static_cast<source_device *>(device->user_data);
    if (record == nullptr) return;
    for (auto &e : self->join_) e.f(self, device, *record, e.user);
}

void dvcmgr::leave_handler(pupnp_cp_dvcmgr *, const pupnp_cp_dvcmgr_device *device, void *user) {
    auto *self = static_cast<dvcmgr *>(user);
    // The handlers run before the delete, so they can still read the record through user_data.
    for (auto &e : self->leave_) e.f(self, device, e.user);
    delete static_cast<source_device *>(device->user_data);
}

// --- sourcemgr ---

sourcemgr::sourcemgr(rdb::database &db) : db_(db) {
    pu_mutex_create(&mutex_);
    pu_mutex_create(&handler_mutex_);
}

sourcemgr::~sourcemgr() {
    // The order matters: the monitor and the worker's jobs both use this object, so they end
    // first. clear still locks mutex_, so the mutexes are freed last.
    unregister_monitor();
    worker_.stop();
    clear();
    pu_mutex_free(&handler_mutex_);
    pu_mutex_free(&mutex_);
}

uint32_t sourcemgr::now() const {
    return clock_ != nullptr ? clock_() : wall_clock();
}

// Refuses a device without a source type or friendly name before any row is queued. The type is
// determined again here, without a probe.
bool sourcemgr::allow_join_handler(dvcmgr *, pupnp_cp_dvcmgr_device *device,
                                   const source_device &record, void *user) {
    auto *self = static_cast<sourcemgr *>(user);
    std::string type_id;
    device_probe_target target;
    target.device = record.device;
    target.location = record.location.c_str();
    target.sender = &record.sender;
    target.probe = false;
    record.source_types->identify(&type_id, target);
    if (type_id.empty()) return false;
    std::string name;
    if (!get_friendly_name(record, &name)) return false;
    // The row is written off the task thread; its result does not decide the join.
    std::string udn = device->udn;
    // The job holds copies of the three texts because the device and its record may be freed
    // before it runs.
    self->worker_.post([self, udn, type_id, name] {
        if (!register_source(self->db_, udn, type_id, name))
            pu_log_wv(kTag, "source %s could not be registered", udn.c_str());
    });
    return true;
}

// Keeps a copy of its own, so what find hands out does not depend on the record that the device
// manager's leave handler deletes. Joining again under the same UDN replaces the copy and ends
// pointers to the old one.
void sourcemgr::join_handler(dvcmgr *, const pupnp_cp_dvcmgr_device *device,
                             const source_device &record, void *user) {
    auto *self = static_cast<sourcemgr *>(user);
    pu_log_dv(kTag, "join: %s", device->udn);
    pu_mutex_guard g(&self->mutex_);
    auto own = record.copy();
    if (!own) {
        // Only exhausted resources get here: the device stays joined without tasks.
        pu_log_wv(kTag, "join of %s: cannot copy its source record", device->udn);
        return;
    }
    self->sources_[device->udn] = std::move(own);
    // Counting starts at the join, so the first periodic sync comes after a full interval and not
    // on the next monitor run.
    self->last_sync_[device->udn] = self->now();
    // The listener runs with mutex_ held, after the source is stored, so it can use find but
    // should not call anything that takes the mutex again, such as clear or set_listeners.
    if (self->on_join_ != nullptr)
        self->on_join_(*self->sources_[device->udn], self->listener_user_);
}

void sourcemgr::leave_handler(dvcmgr *, const pupnp_cp_dvcmgr_device *device, void *user) {
    auto *self = static_cast<sourcemgr *>(user);
    pu_log_dv(kTag, "leave: %s", device->udn);
    // The listener is called under the mutex, so once set_listeners has replaced it no call
    // of the old one is still running.
    pu_mutex_guard g(&self->mutex_);
    // Erased before the listener is told, so during the call find no longer returns this source;
    // the listener gets just the UDN.
    self->sources_.erase(device->udn);
    self->last_sync_.erase(device->udn);
    if (self->on_leave_ != nullptr) self->on_leave_(device->udn, self->listener_user_);
}

// Runs on the scheduler and asks each joined source whether its type's interval has passed.
// now_mono serves only to set the next run; the elapsed time is measured on the clock of now().
void sourcemgr::monitor(int64_t now_mono, int64_t *next, void *user) {
    auto *self = static_cast<sourcemgr *>(user);
    pu_mutex_guard g(&self->mutex_);
    for (auto &[udn, record] : self->sources_) {
        if (!record || record->source_type == nullptr) continue;
        uint32_t now = self->now();
        uint32_t interval = record->source_type->periodic_sync_interval;
        bool force = record->source_type->periodic_sync_forcibility;
        // An interval of 0 turns the periodic sync off for this source type.
        if (interval == 0) continue;
        uint32_t &last = self->last_sync_[udn];
        // Strictly more than the interval must pass: with 300 and a last sync at 1000, time 1300
        // does nothing and 1301 syncs. A clock set back, say to 900, syncs at once and starts
        // counting from there.
        if (now < last || now - last > interval) {
            sync_event event{*record, force};
            {
                // The locks are taken in the order mutex_, then handler_mutex_. A sync handler
                // runs with both held, so it must not add or remove handlers, and code holding
                // handler_mutex_ must not go on to take mutex_.
                pu_mutex_guard h(&self->handler_mutex_);
                for (auto &[f, u] : self->sync_handlers_) f(event, u);
            }
            last = now;
        }
    }
    *next = now_mono + sourcemgr_interval_sec;
}

bool sourcemgr::register_monitor(pupnp_schedtaskmgr *scheduler) {
    pu_scheduled_task t{};
    t.time = pu_time_monotonic_sec(nullptr) + sourcemgr_interval_sec;
    t.callback = monitor;
    t.argument = this;
    if (!pupnp_schedtaskmgr_register_scheduled_task(scheduler, &t, &task_id_)) {
        pu_log_wv(kTag, "cannot register the periodic sync of the sources");
        return false;
    }
    // Stored only on success, so unregister_monitor has nothing to remove after a failed
    // registration.
    scheduler_ = scheduler;
    return true;
}

// Can be called repeatedly: the cleared fields make a second call, such as the destructor's, do
// nothing. The scheduler must still exist at the first one.
void sourcemgr::unregister_monitor() {
    if (scheduler_ != nullptr && task_id_ != 0)
        pupnp_schedtaskmgr_remove_scheduled_task(scheduler_, task_id_);
    scheduler_ = nullptr;
    task_id_ = 0;
}

// Handlers are keyed by the function alone, so adding the same function again replaces its user
// value instead of adding a second call.
void sourcemgr::add_sync_handler(sync_handler f, void *user) {
    pu_mutex_guard g(&handler_mutex_);
    sync_handlers_[f] = user;
}

void sourcemgr::remove_sync_handler(sync_handler f) {
    // monitor holds this mutex while it calls the handlers, so once this returns the removed
    // handler is not running and its user value may go.
    pu_mutex_guard g(&handler_mutex_);
    sync_handlers_.erase(f);
}

// Replaces both listeners together; null turns one off. Sources that joined earlier are not
// reported to the new listener.
void sourcemgr::set_listeners(join_listener j, leave_listener l, void *user) {
    pu_mutex_guard g(&mutex_);
    on_join_ = j;
    on_leave_ = l;
    listener_user_ = user;
}

// Takes no lock itself. The caller has to hold mutex_ for the lookup and as long as it uses the
// pointer, because a leave, a repeated join or clear frees the record.
source_device *sourcemgr::find(const std::string &udn) {
    auto it = sources_.find(udn);
    return it != sources_.end() ? it->second.get() : nullptr;
}

// Compares the resolved event URL character by character, so a different spelling of the same
// address is not found. The rules of find about the mutex and the pointer's life apply here too.
source_device *sourcemgr::find_by_event_url(const std::string &url) {
    for (auto &[udn, record] : sources_)
        if (record && record->event_url == url) return record.get();
    return nullptr;
}

// Drops the records without calling the leave listener, so whoever tracks the joined sources has
// to reset its own state.
void sourcemgr::clear() {
    pu_mutex_guard g(&mutex_);
    sources_.clear();
    last_sync_.clear();
}

}  // namespace pemra::dmsp::ads
