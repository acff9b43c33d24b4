// The execution of one download item: BrowseMetadata with back-off, the checks of the chosen
// resource, the destination name and the download through the downloader or the hook.
#include "automation/ads_reservation_exec.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "automation/ads_task.h"
#include "av/pav_cds_action.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "av/pav_dlna.h"
#include "server/recorder/dmspu_soap_client.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_client.h"
#include "util/http/pu_mime.h"
#include "util/http/pu_uri.h"
#include "util/net/pu_ip.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_random.h"
#include "util/pu_str.h"
#include "util/pu_time.h"

namespace pemra::dmsp::ads {

namespace {

constexpr const char *kTag = "ads:reservationexr";
constexpr const char *kAnyContainerClass = "DLNA.ORG_AnyContainer";
// Longest dtcp1host text accepted. read_dtcp_endpoint() adds one byte for the terminating NUL when
// it sizes its buffer.
constexpr size_t kMaxDtcpHost = 255;

// Process-wide scale for the waits between BrowseMetadata attempts: 100 keeps them as computed, 0
// removes them. It is atomic because set_retry_wait_percent() may run while another thread is in
// browse().
std::atomic<uint32_t> g_wait_percent{100};
std::atomic<bool (*)(const char *, uint64_t *)> g_free_space_reader{nullptr};

// The reader installed with set_free_space_reader(), if there is one, replaces the file system
// query altogether. The pointer is loaded once, so the tested and the called reader are the same
// even if it is swapped meanwhile.
bool read_free_space(const char *dir, uint64_t *available) {
    if (auto reader = g_free_space_reader.load()) return reader(dir, available);
    pu_file_system_status st;
    if (!pu_file_get_system_status(dir, &st)) return false;
    *available = st.available;
    return true;
}

// A key of system_info as text; false when it is missing or cannot be read.
bool read_setting(rdb::database &db, const char *key, std::string *out) {
    // Opens its own connection and read transaction, so it must not be handed one by the caller.
    // open_connection() throws, and the exception is turned into false here so that the checks
    // above only deal with a bool.
    try {
        auto c = db.open_connection();
        if (!c->begin_read()) return false;
        pu_bool exists = false;
        char *value = nullptr;
        bool ok = kvtable_exists(c->system_info(), c->raw(), 0, key, &exists) && exists &&
                  kvtable_get_string(c->system_info(), c->raw(), 0, key, &value);
        // The text is copied into *out before the buffer is released. On failure *out is left as
        // it was.
        if (ok) out->assign(value != nullptr ? value : "");
        pu_alloc_free(value);
        c->commit();
        if (!ok) pu_log_wv(kTag, "cannot read \"%s\" from %s", key, db.path().c_str());
        return ok;
    } catch (const rdb::error &e) {
        pu_log_wv(kTag, "%s", e.what());
        return false;
    }
}

// The return value tells whether the key could be read, *out what it says. Text that does not
// start with a number counts as "not allowed" rather than as a failure: "1" gives true, "0" and
// "yes" give false, and all three return true.
bool read_allow_move(rdb::database &db, bool *out) {
    std::string v;
    if (!read_setting(db, "allow_move", &v)) return false;
    uint32_t n = 0;
    *out = pu_str_scan_uint32(v.c_str(), &n) > 0 && n != 0;
    return true;
}

// Unlike read_allow_move(), text without a leading number is a failure here, because there is no
// sensible limit to fall back on and the caller must not go on with 0.
bool read_min_free_space(rdb::database &db, uint64_t *out) {
    std::string v;
    if (!read_setting(db, "min_free_space", &v)) return false;
    *out = 0;
    if (pu_str_scan_uint64(v.c_str(), out) == 0) {
        pu_log_wv(kTag, "min_free_space of %s holds \"%s\", not a number", db.path().c_str(),
                  v.c_str());
        return false;
    }
    return true;
}

// Accepts a null property and then returns null, so callers can test the result alone. The text
// belongs to the property and lives as long as it does.
const char *attribute(const pav_didl_object_property *p, const char *name) {
    return p != nullptr ? pav_didl_object_attribute_array_get_value(
                              p->attributes, pav_didl_get_attribute_name(name))
                        : nullptr;
}

// The host (a numeric address) is the sender's address.
bool host_is_sender(const char *host, const pu_ip &sender) {
    // An unknown sender (addrlen 0) matches nothing, so an item whose recorder address is not
    // known is refused instead of passing unchecked.
    if (host == nullptr || *host == '\0' || sender.addrlen == 0) return false;
    pu_ip ip;
    pu_ip_init(&ip);
    return pu_ip_set(&ip, host, 0) && pu_ip_addr_equal(&ip, &sender);
}

bool url_is_sender(const char *url, const pu_ip &sender) {
    pu_uri uri;
    pu_uri_init(&uri);
    bool ok =
        url != nullptr && pu_uri_parse(&uri, url) && host_is_sender(pu_uri_get_host(&uri), sender);
    // The uri is released on both paths, and only after the host comparison, which reads the host
    // out of it.
    pu_uri_free(&uri);
    return ok;
}

// The canonical form of an existing directory.
bool real_dir(const std::string &dir, std::string *out) {
    // realpath() resolves links, "." and "..", and fails for a path that does not exist. With a
    // null second argument it allocates the result with malloc, hence the plain free().
    char *r = realpath(dir.c_str(), nullptr);
    if (r == nullptr) return false;
    out->assign(r);
    free(r);
    return pu_file_is_dir(out->c_str());
}

// Both paths must already be canonical, as real_dir() makes them, because this is a pure text
// comparison. The character after the prefix has to be a slash: with root "/media/a",
// "/media/a/tv" is inside and "/media/ab" is not. "/" is handled first since it ends in the slash
// that the last test looks for.
bool inside(const std::string &dir, const std::string &root) {
    if (root == "/") return true;
    return dir.compare(0, root.size(), root) == 0 &&
           (dir.size() == root.size() || dir[root.size()] == '/');
}

}  // namespace

namespace downloader {

// Keeps only the latest status. download() compares it with downloader_status_completed once the
// downloader has returned, so a successful return alone is not enough.
void status_handler(downloader_status status, const unsigned char *, void *user) {
    static_cast<download_context *>(user)->status = static_cast<uint32_t>(status);
}

void progress_handler(uint64_t, uint64_t, void *) {}

}  // namespace downloader

// Appends exactly one object to the caller's array on success. The search for the own
// ContentDirectory must have been done before. The caller frees the array in both cases, since a
// failed call may already have added to it.
bool browser::browse_metadata(const std::string &object_id, pu_array *objects) {
    if (!searched || !found) {
        pu_log_wv(kTag, "the own ContentDirectory was not found; cannot browse %s",
                  object_id.c_str());
        return false;
    }
    dmspu_soap_client client;
    bool ok = dmspu_soap_client_init(&client, DMSPU_SOAP_CLIENT_USER_AGENT) &&
              dmspu_soap_client_set_own_url(&client, control_url.c_str());
    dmspu_soap_action action;
    dmspu_soap_action_init_browse(&action, object_id.c_str(), "BrowseMetadata", "*", 0, 0, "");
    // Each step runs only if the ones before it succeeded, which lets a single exit free the
    // client and log the failure.
    ok = ok && dmspu_soap_client_invoke(&client, &action) && action.out.result != nullptr &&
         action.out.number_returned == 1;
    // The array may already hold objects, so the result is judged by the growth in the count and
    // not by the count itself.
    const uint32_t before = pu_array_count(objects);
    ok = ok &&
         pav_didl_parser_packed_parse(action.out.result, strlen(action.out.result), objects) &&
         pu_array_count(objects) == before + 1;
    dmspu_soap_client_free(&client);
    if (!ok)
        pu_log_wv(kTag, "BrowseMetadata of %s on the own ContentDirectory failed",
                  object_id.c_str());
    return ok;
}

// Asks for the direct children of "FS-Folder", at most max_shared_folders of them, and appends the
// directory of each container that names one. On failure nothing is added to dirs.
bool browser::shared_folders(std::vector<std::string> *dirs) {
    if (!searched || !found) return false;
    dmspu_soap_client client;
    bool ok = dmspu_soap_client_init(&client, DMSPU_SOAP_CLIENT_USER_AGENT) &&
              dmspu_soap_client_set_own_url(&client, control_url.c_str());
    dmspu_soap_action action;
    dmspu_soap_action_init_browse(&action, "FS-Folder", "BrowseDirectChildren", "*", 0,
                                  max_shared_folders, "");
    ok = ok && dmspu_soap_client_invoke(&client, &action) && action.out.result != nullptr;
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    ok = ok && pav_didl_parser_packed_parse(action.out.result, strlen(action.out.result), &objects);
    for (uint32_t i = 0; ok && i < pu_array_count(&objects); ++i) {
        const auto *o = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, i));
        // Children that are not containers, or that carry no directory, are skipped without
        // failing the listing. The string is copied into dirs before the objects that own it are
        // freed.
        const char *file = o->name == pav_didl_get_element_name("container")
                               ? pav_didl_object_attribute_array_get_value(
                                     o->attributes, pav_didl_attribute_name_pemra_file())
                               : nullptr;
        if (file != nullptr && *file != '\0') dirs->emplace_back(file);
    }
    pav_didl_object_array_free_object(&objects);
    dmspu_soap_client_free(&client);
    if (!ok) pu_log_wv(kTag, "the shared folders of the own ContentDirectory cannot be listed");
    return ok;
}

void reservationexr::set_retry_wait_percent(uint32_t percent) {
    g_wait_percent = percent;
}

void reservationexr::set_free_space_reader(bool (*reader)(const char *, uint64_t *)) {
    g_free_space_reader = reader;
}

reservationexr::reservationexr(const rdb::reservation &item, const rdb::task &task,
                               download_context &context, const source_device &source,
                               browser *own_cds, rdb::database &db, const recdstaccessor *recdst,
                               const sourcetypemgr &types, filter &filters)
    : item_(item),
      task_(task),
      context_(context),
      source_(source),
      own_cds_(own_cds),
      db_(db),
      recdst_(recdst),
      types_(types),
      filters_(filters) {
    // Both arrays are set up here because the destructor releases them even when execute() was
    // never called or stopped early.
    pu_uchar_array_init(&result_);
    pu_array_init(&objects_, sizeof(pav_didl_object));
}

reservationexr::~reservationexr() {
    pav_didl_object_array_free_object(&objects_);
    pu_array_free(&result_);
}

// Returns false so that a check can record its error code and leave in one expression. In
// execute(), which returns int, that false becomes 0. The line number is that of the caller, which
// tells apart the many places that share a code.
bool reservationexr::fail(uint32_t code, int line) {
    pu_log_wv(kTag, "%s:%d: item %u (task %u, object %s) ends with %u", __FILE__, line, item_.id,
              task_.id, item_.object_id.c_str(), code);
    error_code_ = code;
    return false;
}

// Null until execute() has parsed the browse result. The pointer refers into objects_, so the
// array must not change while the object is in use.
const pav_didl_object *reservationexr::object() const {
    return pu_array_count(&objects_) > 0
               ? static_cast<const pav_didl_object *>(pu_array_get_pos(&objects_, 0))
               : nullptr;
}

void reservationexr::cancel() {
    pu_log_dv(kTag, "reservationexr: +++ cancel()");
    {
        // Under the mutex, so that a download about to start sees either the cancel byte or
        // the active context whose options this marks.
        pu_mutex_guard g(&cond_.mutex);
        cancel_ = true;
        // download() resets the context's options just before it sets active, so marking them
        // earlier would be lost. Before that point cancel_ alone stops the start, and after the
        // download active is 0 again and the options are left alone.
        if (context_.active) {
            context_.cancel = 1;
            downloader_cancel_request(&context_.options);
        }
        // Wakes browse() if it is waiting between two attempts, so a cancel does not have to sit
        // out the rest of the wait.
        pu_cond_broadcast(&cond_.cond);
    }
    pu_log_dv(kTag, "reservationexr: --- cancel()");
}

// Leaves the DIDL text in result_ on success. Only a 5xx answer is retried, up to browse_tries
// attempts. Each other outcome ends the loop at once with an error code set.
bool reservationexr::browse() {
    for (uint32_t tries = 0;;) {
        if (cancel_) return fail(reservation_error_none, __LINE__);
        char status[PU_HTTP_CLIENT_STATUS_SIZE] = {};
        char *code = nullptr;
        char *description = nullptr;
        if (dmspu_soap_client_cds_browse(source_.control_url.c_str(), item_.object_id.c_str(),
                                         "BrowseMetadata", "*", 0, 0, "", &result_, nullptr,
                                         nullptr, nullptr, status, &code, &description))
            return true;
        // The SOAP error code is copied first because the two strings the client handed out are
        // freed right away, before the several returns below.
        const std::string upnp_code = code != nullptr ? code : "";
        pu_alloc_free(code);
        pu_alloc_free(description);
        if (cancel_) return fail(reservation_error_none, __LINE__);
        // An empty status means that no HTTP answer came. Next, "404" ends the item and "503"
        // leads to another attempt, while "500" with UPnP error 701 (no such object) ends it with
        // its own code, since asking again would not bring the object back.
        if (status[0] == '\0') return fail(reservation_error_no_response, __LINE__);
        if (status[0] != '5') return fail(reservation_error_none, __LINE__);
        if (strcmp(status, "500") == 0 && upnp_code == "701")
            return fail(reservation_error_no_such_object, __LINE__);
        // Gives 3000 to 14999 milliseconds, varied by task and chance so that tasks failing
        // together do not all come back at the same moment. Task 2 with the random number 1000
        // gives 74000 % 12000 + 3000 = 5000. The unsigned product may wrap, which does no harm to
        // the range.
        uint32_t wait = (task_.id * 37u * pu_random_get()) % 12000u + 3000u;
        pu_log_wv(kTag,
                  "BrowseMetadata [tid:%u] [retry:%u/%u] [wait:%u] [http_status:%s] [soap:%s]",
                  task_.id, tries, browse_tries, wait, status,
                  upnp_code.empty() ? "N/A" : upnp_code.c_str());
        // The product is formed in 64 bits so that a large percentage cannot overflow it. A wait
        // of 5000 at 10 percent becomes 500; the log line above shows the value before scaling.
        wait = static_cast<uint32_t>(static_cast<uint64_t>(wait) * g_wait_percent / 100u);
        {
            pu_mutex_guard g(&cond_.mutex);
            uint64_t start = 0, now = 0;
            pu_time_monotonic_msec(&start);
            // A condition wait can return early, so the loop measures the elapsed time and waits
            // only for the remainder: woken after 1200 of 5000 milliseconds, it waits 3800 more.
            // The monotonic clock keeps changes of the system time out of this.
            while (!cancel_) {
                pu_time_monotonic_msec(&now);
                if (now - start >= wait) break;
                pu_cond_timedwait(&cond_.cond, &cond_.mutex,
                                  static_cast<uint32_t>(wait - (now - start)));
            }
        }
        // tries counts the failed attempts. If browse_tries were 3, the third failure would end
        // here and no fourth request would be sent.
        if (++tries >= browse_tries) {
            pu_log_wv(kTag, "BrowseMetadata of %s on %s failed %u times", item_.object_id.c_str(),
                      source_.control_url.c_str(), browse_tries);
            return fail(reservation_error_none, __LINE__);
        }
    }
}

// Needs res_ and move_, so it runs after the resource has been chosen. The source type is asked
// for the copy count only when the resource would be moved and the "allow_move" setting forbids
// that; then a count of 0 refuses the item.
bool reservationexr::check_movability() {
    bool allow_move = false;
    if (!read_allow_move(db_, &allow_move)) return fail(reservation_error_none, __LINE__);
    pu_log_dv(kTag, "check_movability: allow_move:%d is_move:%d", allow_move ? 1 : 0, move_);
    if (allow_move || move_ == 0) return true;
    const isourcetype *type = types_.find(source_.type_id);
    if (type == nullptr) return fail(reservation_error_none, __LINE__);
    int32_t count = 0;
    if (!type->get_copy_count(object(), res_, &count))
        return fail(reservation_error_none, __LINE__);
    pu_log_dv(kTag, "check_movability: copy_count:%d [oid:%s]", count, item_.object_id.c_str());
    if (count == 0) return fail(reservation_error_copy_count, __LINE__);
    return true;
}

bool reservationexr::check_write_status() {
    pu_log_dv(kTag, "+++ check_write_status");
    const pav_didl_object *o = object();
    if (o == nullptr) return fail(reservation_error_internal, __LINE__);
    const isourcetype *type = types_.find(source_.type_id);
    if (type == nullptr) return fail(reservation_error_internal, __LINE__);
    const pav_didl_object_property *ws = pav_didl_object_property_array_find(
        o->properties, pav_didl_get_element_name("upnp:writeStatus"), 0);
    const char *value = ws != nullptr ? ws->value : nullptr;
    // An item without a write status passes, and so does any status when the source type lists no
    // allowed ones. Otherwise the value has to equal one of the list.
    bool pass = value == nullptr || type->allowed_write_statuses.empty();
    for (const auto &allowed : type->allowed_write_statuses)
        if (!pass && allowed == value) pass = true;
    pu_log_dv(kTag, "--- check_write_status rc=%d (%s)", pass ? 1 : 0,
              value != nullptr ? value : "");
    return pass || fail(reservation_error_write_status, __LINE__);
}

// Takes host and port from the content format in the resource's protocolInfo and the size from its
// size attribute. It sets no error code itself; execute() reports a false result as
// reservation_error_no_resource.
bool reservationexr::read_dtcp_endpoint() {
    const char *pi = attribute(res_, "protocolInfo");
    pav_protocol_info info;
    pav_protocol_info_init(&info);
    bool ok = pi != nullptr && pav_protocol_info_parse(&info, pi);
    const char *format = ok ? pav_protocol_info_get_content_format(&info) : nullptr;
    ok = format != nullptr;
    if (ok && !pu_mime_type_major_equal(format, "application") &&
        pu_mime_type_sub_equal(format, "x-dtcp1"))
        ok = false;
    char host[kMaxDtcpHost + 1];
    char port[16];
    ok = ok && pu_mime_type_get_parameter_value(format, "dtcp1host", host, sizeof host) &&
         pu_mime_type_get_parameter_value(format, "dtcp1port", port, sizeof port);
    uint16_t p = 0;
    // The whole value must be a port number: "8000x" or "70000" are refused.
    ok = ok && pu_str_scan_uint16(port, &p) == strlen(port);
    // The DTCP host and the res URL both come from the item's metadata and are independent of each
    // other, so each is compared with the recorder's address. Without both tests the metadata
    // could direct the download to a different machine.
    if (ok && !host_is_sender(host, source_.sender)) {
        pu_log_wv(kTag, "item %s names the DTCP host %s, not its recorder's address",
                  item_.object_id.c_str(), host);
        ok = false;
    }
    if (ok && !url_is_sender(res_->value, source_.sender)) {
        pu_log_wv(kTag, "item %s has the res URL %s, not on its recorder's address",
                  item_.object_id.c_str(), res_->value != nullptr ? res_->value : "");
        ok = false;
    }
    if (ok) {
        dtcp_host_ = host;
        dtcp_port_ = p;
        // size_ stays 0 when the resource has no size attribute. An attribute that is present but
        // does not start with a number fails the item.
        size_ = 0;
        const char *size = attribute(res_, "size");
        if (size != nullptr && pu_str_scan_uint64(size, &size_) == 0) ok = false;
    }
    // Freed only here because format was obtained from info and is read by the checks above.
    pav_protocol_info_free(&info);
    return ok;
}

// Finds the directory in one of three ways: any_container asks the record destination accessor, an
// empty container uses the path stored in the task, and any other id is browsed on the own server.
// The result is not yet checked against the allowed roots; make_destination_path() does that.
bool reservationexr::resolve_directory(std::string *dir) {
    if (task_.dst_container == any_container) {
        if (recdst_ == nullptr || !recdst_->container_dir ||
            !recdst_->container_dir(kAnyContainerClass, dir) || dir->empty()) {
            pu_log_wv(kTag, "no directory for %s (task %u)", kAnyContainerClass, task_.id);
            return false;
        }
        return true;
    }
    if (task_.dst_container.empty()) {
        *dir = task_.dst_container_path;
        return !dir->empty();
    }
    if (own_cds_ == nullptr) return false;
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    bool ok = own_cds_->browse_metadata(task_.dst_container, &objects);
    const pav_didl_object *o =
        ok && pu_array_count(&objects) > 0
            ? static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0))
            : nullptr;
    const char *file = o != nullptr && o->name == pav_didl_get_element_name("container")
                           ? pav_didl_object_attribute_array_get_value(
                                 o->attributes, pav_didl_attribute_name_pemra_file())
                           : nullptr;
    ok = file != nullptr && *file != '\0';
    // file points into the parsed objects, so it is copied before they are freed.
    if (ok) dir->assign(file);
    pav_didl_object_array_free_object(&objects);
    if (!ok)
        pu_log_wv(kTag, "the destination container %s of task %u has no directory",
                  task_.dst_container.c_str(), task_.id);
    return ok;
}

// Sets directory_ and destination_, which check_free_space() and download() use later. It sets no
// error code; execute() reports reservation_error_destination for a false result.
bool reservationexr::make_destination_path() {
    std::string dir;
    if (!resolve_directory(&dir)) return false;
    // Only a directory inside what the server shares or records into may receive a file.
    std::string real;
    std::vector<std::string> roots;
    bool allowed = false;
    if (real_dir(dir, &real) && recdst_ != nullptr && recdst_->destination_roots &&
        recdst_->destination_roots(&roots)) {
        // Roots are made canonical like the destination, so a root reached through a link still
        // matches. A root that does not exist at the moment is passed over. With no accessor or no
        // list of roots, allowed stays false and the item is refused.
        for (const auto &r : roots) {
            std::string real_root;
            if (real_dir(r, &real_root) && inside(real, real_root)) allowed = true;
        }
    }
    if (!allowed) {
        pu_log_wv(kTag,
                  "the destination %s of task %u is not inside a shared folder or a record "
                  "destination",
                  dir.c_str(), task_.id);
        return false;
    }
    // The file goes where the check looked, not through links that may change meanwhile.
    dir = real;
    if (dir.back() != '/') dir += '/';
    const size_t d = dir.size();
    // Has to come before the subtraction below, which is unsigned and would wrap to a huge budget
    // for an overlong directory.
    if (d > max_path_bytes) return false;
    const size_t budget = std::min(max_path_bytes - d, max_name_bytes);
    if (budget < suffix_bytes) {
        pu_log_wv(kTag, "the destination %s leaves no room for a file name", dir.c_str());
        return false;
    }
    // Room is kept for the longest ending the loop below can add, "-9999.dtcp" with 10 bytes, so
    // suffix_bytes must not be smaller than that. With 255 bytes for the name and 10 for the
    // ending, the title could take 245.
    const size_t title_budget = budget - suffix_bytes;
    const pav_didl_object *o = object();
    const pav_didl_object_property *t =
        o != nullptr ? pav_didl_object_property_array_find(o->properties,
                                                           pav_didl_get_element_name("dc:title"), 0)
                     : nullptr;
    if (t == nullptr || t->value == nullptr) return false;
    const char *invalid = pu_file_get_invalid_file_name_chars();
    std::string title;
    const size_t n = strlen(t->value);
    // Walks the title by whole UTF-8 characters, so cutting it to the budget never splits one:
    // with one byte left, a three-byte character is dropped together with what follows it.
    for (size_t i = 0; i < n;) {
        size_t len = 0;
        if (!pu_utf8_get_char_length(t->value + i, n - i, &len)) {
            pu_log_wv(kTag, "the title of %s is not UTF-8", item_.object_id.c_str());
            return false;
        }
        if (title.size() + len > title_budget) break;
        const unsigned char ch = static_cast<unsigned char>(t->value[i]);
        // Each character that cannot be used becomes one underscore, which keeps the length
        // unchanged. A dot is replaced only at the start, where it would make a hidden file: "..a"
        // becomes "_.a".
        if (len == 1 && (strchr(invalid, ch) != nullptr || ch < 0x20 || ch == 0x7f ||
                         (title.empty() && ch == '.')))
            title += '_';
        else
            title.append(t->value + i, len);
        i += len;
    }
    // Happens for an empty dc:title, or when the budget has no room for even the first character.
    if (title.empty()) return false;
    directory_ = dir;
    // Tries "title.dtcp", then "title-1.dtcp" up to "title-9999.dtcp", and takes the first name
    // that is not in use. lstat() does not follow links, so a link whose target is gone still
    // counts as taken.
    for (uint32_t i = 0; i <= 9999; ++i) {
        std::string path = dir + title;
        if (i > 0) path += "-" + std::to_string(i);
        path += ".dtcp";
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            destination_ = path;
            return true;
        }
    }
    pu_log_wv(kTag, "every name for %s in %s is taken", title.c_str(), dir.c_str());
    return false;
}

// Uses directory_, so make_destination_path() must have succeeded before. Having exactly the
// minimum free is enough: with a minimum of 1000, 1000 bytes pass and 999 fail.
bool reservationexr::check_free_space() {
    uint64_t min_free = 0, available = 0;
    if (!read_min_free_space(db_, &min_free)) return fail(reservation_error_none, __LINE__);
    if (!read_free_space(directory_.c_str(), &available)) {
        pu_log_wv(kTag, "cannot read the free space of %s", directory_.c_str());
        return fail(reservation_error_none, __LINE__);
    }
    if (available < min_free) {
        pu_log_wv(kTag, "%s has %llu bytes free, less than %llu", directory_.c_str(),
                  static_cast<unsigned long long>(available),
                  static_cast<unsigned long long>(min_free));
        return fail(reservation_error_free_space, __LINE__);
    }
    return true;
}

bool reservationexr::check_filter() {
    const isourcetype *type = types_.find(source_.type_id);
    const pav_didl_object *o = object();
    if (type == nullptr || o == nullptr) return fail(reservation_error_internal, __LINE__);
    return filters_.is_target(task_.id, o, res_, type) || fail(reservation_error_filter, __LINE__);
}

// Expects execute() to have put the chapter getter into the context, and takes over freeing it
// whether the download succeeds, fails or never starts.
bool reservationexr::download() {
    pu_log_dvt(kTag, "reservationexr: %s (tid:%u) (rid:%u) (date:%u) (duration:%u)", "start",
               task_.id, item_.id, item_.dc_date, item_.duration_msec);
    const char *didl = pu_uchar_array_str(&result_);
    bool started = false;
    {
        // Resetting the context, testing cancel_ and setting active form one step under the mutex
        // that cancel() also takes. If they were separate, a cancel arriving in between could be
        // wiped out by the reset and the download would run on.
        pu_mutex_guard g(&cond_.mutex);
        context_.cancel = 0;
        context_.status = 0;
        context_.options = downloader_options{};
        // Must follow the assignment above, which clears the getter along with the other options.
        context_.options.getter = context_.chapters;
        if (!cancel_) {
            context_.active = 1;
            started = true;
        }
    }
    bool ok = false;
    if (started) {
        // A hook in the context replaces the downloader and decides by its return value alone. The
        // real downloader must both return true and have reported the completed status.
        if (context_.hook != nullptr) {
            const download_hook_request request{dtcp_host_,   dtcp_port_, res_->value, move_,
                                                destination_, didl,       size_};
            ok = context_.hook(&request, &context_.status, context_.hook_user, &context_) != 0;
        } else {
            ok = downloader_download_with_options(&context_.options, dtcp_host_.c_str(), dtcp_port_,
                                                  res_->value, move_, downloader::status_handler,
                                                  downloader::progress_handler, &context_,
                                                  destination_.c_str(), didl, size_, nullptr) &&
                 context_.status == downloader_status_completed;
        }
    }
    {
        // From here on cancel() no longer touches the options, which are about to lose their
        // getter.
        pu_mutex_guard g(&cond_.mutex);
        context_.active = 0;
    }
    // A cancel outranks the outcome: a download that finished although it was cancelled is still
    // reported as reservation_error_cancelled.
    const bool cancelled = context_.cancel != 0 || cancel_;
    if (ok && !cancelled) {
        pu_log_dvt(kTag, "reservationexr: %s (tid:%u) (rid:%u) (date:%u) (duration:%u)", "end",
                   task_.id, item_.id, item_.dc_date, item_.duration_msec);
    } else {
        ok = false;
        error_code_ = cancelled ? reservation_error_cancelled : reservation_error_download;
        pu_log_wvt(kTag, "reservationexr: %s (tid:%u) (rid:%u) (date:%u) (duration:%u) (ec:%u)",
                   "error", task_.id, item_.id, item_.dc_date, item_.duration_msec,
                   error_code_.load());
    }
    chapter_getter *getter = context_.chapters;
    // Both pointers to the getter are cleared before it is freed, so the context, which outlives
    // this call, keeps no dangling one.
    context_.chapters = nullptr;
    context_.options.getter = nullptr;
    if (getter != nullptr && getter->free != nullptr) getter->free(getter);
    return ok;
}

// Returns 1 when the item was downloaded and 0 otherwise, with the reason in error_code_. The
// order matters: the parsed object yields res_ and move_, the checks use these, and the free space
// check needs the directory found by make_destination_path().
int reservationexr::execute() {
    if (!browse()) return 0;
    const char *text = pu_uchar_array_str(&result_);
    pu_log_dv("ads", "[tid:%u] [hs:%s] [didl:%s]", task_.id, "200", text);
    if (!pav_didl_parser_packed_parse2(text, strlen(text), true, &objects_) ||
        pu_array_count(&objects_) != 1) {
        pu_log_wv(kTag, "BrowseMetadata of %s gave %u objects, not one", item_.object_id.c_str(),
                  pu_array_count(&objects_));
        return fail(reservation_error_none, __LINE__);
    }
    const bool sd_first = task_.sd_first != 0;
    // sd_first only sets the preference. If no resource of the preferred kind can be transferred,
    // the other kind is tried before the item is given up.
    if (!find_transferable_res(object(), sd_first, &res_, &move_) &&
        !find_transferable_res(object(), !sd_first, &res_, &move_))
        return fail(reservation_error_no_resource, __LINE__);
    // These two checks, like the free space and filter checks below, have already recorded their
    // own error code, so it must not be overwritten here.
    if (!check_movability() || !check_write_status()) return 0;
    if (!read_dtcp_endpoint()) return fail(reservation_error_no_resource, __LINE__);
    if (!make_destination_path()) return fail(reservation_error_destination, __LINE__);
    if (!check_free_space() || !check_filter()) return 0;
    if (cancel_) return fail(reservation_error_cancelled, __LINE__);
    // Created last, after each check that can end the item, because only download() frees it. A
    // return added between this call and download() would leak it.
    chapter_getter *getter = nullptr;
    if (!types_.make_chapter_getter(source_.type_id, source_.control_url.c_str(), &source_.sender,
                                    &getter))
        return fail(reservation_error_none, __LINE__);
    context_.chapters = getter;
    return download() ? 1 : 0;
}

}  // namespace pemra::dmsp::ads
