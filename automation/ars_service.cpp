// The AutoRemover service: its settings files, the transfer events it follows, the removal
// runs, the monitor thread, the reserved list of the TransferTool, the populator hook that sets
// the default remove-protect flag, and the service steps that bind it to the ContentDirectory,
// the populators and the EventDelegater. The JSON paths live in automation/ars_http.cpp.
#include "automation/ars_service.h"

#include <errno.h>
#include <limits.h>
#include <rapidjson/document.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>

#include "automation/ars_http.h"
#include "automation/downloader/eds_service.h"
#include "av/pav_xml.h"
#include "control/json_frame.h"
#include "metadata/pmetadata_common_populator.h"
#include "server/app/digital_media_server.h"
#include "server/cds/cds_entity.h"
#include "server/services/dmspu_upnp.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_svcmgr.h"
#include "util/net/pu_ip.h"
#include "util/pu_array.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_xml_dom.h"

using pemra::dmsp::util::transfer_event;

namespace {

constexpr const char *kTag = "ars";
constexpr const char *kDocumentType = "urn:schemas-harlok-com:service:document:1";
constexpr const char *kCdsType = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr const char *kDtcpMime = "application/x-dtcp1";
// Used both in the database pattern and in the check of the file on disk; the two have to agree,
// or the pages would list files that are then all turned down.
constexpr const char *kSuffix = ".dtcp";
// The namespace is recognised by this exact text, not by its prefix, so a change here would make
// existing blocks look undeclared.
constexpr const char *kPemraNs = "urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/";
constexpr auto kMonitorPeriod = std::chrono::milliseconds(30000);
// How long a removal started by an event may reuse the reservation list. The monitor does not use
// this limit: it reads the list anew in each cycle.
constexpr auto kReservedMaxAge = std::chrono::seconds(30);
// The TransferTool's reservation list is a loopback answer; anything larger is not one.
constexpr size_t kReservedBodyMax = 4u * 1024u * 1024u;
// A longer list is refused as a whole. Cutting it would leave the recordings beyond the limit open
// to removal.
constexpr uint32_t kReservedMax = 10000u;

// This is a macro so that __LINE__ names the step that failed; in a function it would be the same
// line for all of them.
#define ARS_STEP_FAILED() pu_log_wv(kTag, "%s:%u", "ars", static_cast<unsigned>(__LINE__))

// These signatures have to match what the ContentDirectory registers under the names used in
// bind_cds. The pointers are cast from a general function type, so the compiler cannot notice a
// difference.
typedef pu_bool (*get_default_upload_directory_function)(pupnp_dvc_service_instance *instance,
                                                         const void *request, pu_uchar_array *path,
                                                         const char **error_code,
                                                         pu_uchar_array *description);
typedef pcdsrdb *(*get_pcdsrdb_function)(pupnp_dvc_service_instance *instance);
typedef pu_bool (*get_populator_manager_function)(pupnp_dvc_service_instance *instance,
                                                  pmetadata_populator_manager **manager);

// Guards the process-wide client. Users copy the function under the lock and call it after
// releasing it, so a slow request does not hold up ars_set_transfertool_client.
std::mutex g_client_mutex;
pemra::dmsp::util::transfertool_get_function g_client;

// The test subtracts instead of adding, so it cannot wrap itself. UINT64_MAX - 1 plus 5 gives
// UINT64_MAX rather than a small need that would stop a removal.
uint64_t add_saturated(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

bool ends_with(const std::string &s, const char *suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// An empty string stands for a path that does not resolve; callers have to test for it before
// comparing.
std::string real_path(const std::string &path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

bool default_fs_status(const char *path, uint64_t *total, uint64_t *free) {
    pu_file_system_status st;
    if (!pu_file_get_system_status(path, &st)) return false;
    *total = st.total;
    *free = st.available;
    return true;
}

// Takes the root when it is the item itself, otherwise the first item directly below it. A null or
// empty document gives null, so the caller needs no check before.
xmlNode *find_item(xmlDoc *doc) {
    xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (root == nullptr) return nullptr;
    if (pav_xml_element_name_equal(root, "item")) return root;
    for (xmlNode *n = root->children; n != nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE && pav_xml_element_name_equal(n, "item")) return n;
    }
    return nullptr;
}

// The MIME type without parameters is application/x-dtcp1.
bool is_dtcp_mime(const char *mime) {
    if (mime == nullptr) return false;
    const size_t n = strlen(kDtcpMime);
    // The character after the type is checked so that a longer name does not pass:
    // "application/x-dtcp1;x=1" matches, "application/x-dtcp10" does not. Reading mime[n] stays
    // inside the string because the first n characters have matched.
    return strncasecmp(mime, kDtcpMime, n) == 0 &&
           (mime[n] == '\0' || mime[n] == ';' || mime[n] == ' ');
}

}  // namespace

void ars_set_transfertool_client(pemra::dmsp::util::transfertool_get_function get) {
    std::lock_guard<std::mutex> guard(g_client_mutex);
    g_client = std::move(get);
}

namespace pemra::dmsp::ars {

// Only these four words, in any case, mean off. Everything else counts as on, an empty line
// included, and the whole line is compared, so "off " with a trailing blank is on.
bool settings_flag_value(const char *line) {
    static const char *const kOff[] = {"0", "false", "no", "off"};
    for (const char *word : kOff) {
        if (strcasecmp(line, word) == 0) return false;
    }
    return true;
}

bool settings_read_line(const std::string &path, std::string *line) {
    char buffer[ARS_SETTINGS_LINE_MAX];
    if (!pu_file_get_first_line(path.c_str(), buffer, sizeof buffer)) {
        pu_log_wv(kTag, "cannot read the first line of %s", path.c_str());
        return false;
    }
    *line = buffer;
    return true;
}

// Accepts decimal digits only, without sign or blanks. Twenty characters are the length of
// UINT64_MAX, and leading zeros count towards them. The output is untouched on failure.
bool settings_parse_uint64(const std::string &text, uint64_t *out) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Checks before multiplying that v * 10 + d fits. With v at 1844674407370955161 a last
        // digit of 5 passes and gives UINT64_MAX; a 6 lowers the limit by one and is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// Writes a temporary file beside the target, flushes it and renames it over the target, so a
// reader sees the old line or the new one, not half of one. The temporary name is fixed per path:
// the service's writers hold remover_mutex_, which keeps two of them from sharing it.
bool settings_write(const std::string &path, const std::string &text) {
    const std::string tmp = path + ".tmp";
    int fd = -1;
    bool ok = pu_file_open_truncate(&fd, tmp.c_str());
    ok = ok && pu_file_write_all(fd, text.data(), text.size()) && pu_file_flush(fd);
    // The close stands first in the expression so that it also runs after a failed write; its own
    // failure counts too, since the data may then not have arrived.
    ok = pu_file_close(fd) && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        pu_log_wv(kTag, "cannot rename %s to %s: %s", tmp.c_str(), path.c_str(), strerror(errno));
        ok = false;
    }
    if (!ok) {
        pu_log_wv(kTag, "cannot write the settings file %s", path.c_str());
        if (fd != -1 || pu_file_is_file(tmp.c_str())) pu_file_remove(tmp.c_str());
    }
    return ok;
}

std::string removable_pattern(const std::string &dir) {
    std::string out;
    out.reserve(dir.size() + 12);
    for (char c : dir) {
        switch (c) {
            case '*':
                out += "[*]";
                break;
            case '?':
                out += "[?]";
                break;
            case '[':
                out += "[[]";
                break;
            default:
                out.push_back(c);
        }
    }
    // The slash is added only when missing, so "/rec" and "/rec/" give the same pattern.
    if (out.empty() || out.back() != '/') out.push_back('/');
    out += "*";
    out += kSuffix;
    return out;
}

// The last check before a file is deleted. It looks at the disk and does not rely on the database
// row that named the path. The size is set only on success, the reason only on refusal, for the
// caller's log.
bool removable_on_disk(const std::string &path, const std::string &upload_dir, uint64_t *size,
                       std::string *reason) {
    struct stat st;
    // lstat describes the link itself; stat would follow it, and the check for symbolic links
    // below could then not see one.
    if (lstat(path.c_str(), &st) != 0) {
        *reason = std::string("its status cannot be read: ") + strerror(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        *reason = "it is a symbolic link";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *reason = "it is not a regular file";
        return false;
    }
    // Removing one name of a file with several links frees no space, so such a file would be lost
    // to the run without bringing it nearer its goal.
    if (st.st_nlink != 1) {
        *reason =
            "it has " + std::to_string(static_cast<unsigned long long>(st.st_nlink)) + " links";
        return false;
    }
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name[0] == '.') {
        *reason = "it is hidden";
        return false;
    }
    if (!ends_with(name, kSuffix) || name.size() == strlen(kSuffix)) {
        *reason = "it is not a .dtcp recording";
        return false;
    }
    if (st.st_size <= 0) {
        *reason = "it is empty";
        return false;
    }
    // Both paths are resolved before they are compared, so ".." parts or linked directories on the
    // way cannot make an outside file look as if it lay inside.
    const std::string base = real_path(upload_dir);
    const std::string real = real_path(path);
    if (base.empty() || real.empty()) {
        *reason = "its real path cannot be resolved";
        return false;
    }
    // The prefix ends in a slash so that with "/rec" as the base a file "/rec2/a.dtcp" is not
    // taken for one inside it.
    const std::string prefix = base.back() == '/' ? base : base + "/";
    if (real.compare(0, prefix.size(), prefix) != 0) {
        *reason = "it lies outside the upload directory " + base;
        return false;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

// Looks for the namespace by its URI among the root's own declarations, so a block that binds it
// to another prefix is left as it is. The root must not be null.
bool declare_pemra_namespace(xmlNode *root) {
    for (const xmlNs *ns = root->nsDef; ns != nullptr; ns = ns->next) {
        if (ns->href != nullptr &&
            strcmp(reinterpret_cast<const char *>(ns->href), kPemraNs) == 0) {
            return true;
        }
    }
    // libxml2 returns null when the root already binds this prefix to another URI; callers then
    // refuse the document instead of using the prefix with a wrong meaning.
    return xmlNewNs(root, reinterpret_cast<const xmlChar *>(kPemraNs),
                    reinterpret_cast<const xmlChar *>("pemra")) != nullptr;
}

// Null text counts as 0, as for an element without a value. Blanks around the number are dropped,
// so "6" followed by a newline gives 6, but text of blanks alone has no digits and fails.
bool info_number(const char *text, uint64_t *out) {
    if (text == nullptr) {
        *out = 0;
        return true;
    }
    std::string t(text);
    while (!t.empty() &&
           (t.back() == ' ' || t.back() == '\n' || t.back() == '\r' || t.back() == '\t'))
        t.pop_back();
    size_t start = 0;
    while (start < t.size() && (t[start] == ' ' || t[start] == '\n' || t[start] == '\t')) ++start;
    return settings_parse_uint64(t.substr(start), out);
}

// ---- the service

service::service(std::string availability_path, std::string default_protect_path,
                 std::string threshold_path, std::string ratio_path)
    : availability_path_(std::move(availability_path)),
      default_protect_path_(std::move(default_protect_path)),
      threshold_path_(std::move(threshold_path)),
      ratio_path_(std::move(ratio_path)) {
    // The free-space reading has a default from the start, while the upload directory stays unset
    // until bind_cds supplies it. Both can be replaced through the hook.
    hook.fs_status = default_fs_status;
}

// The monitor has to end before the tasks are deleted, because its cycle walks the list in
// needed_from_tasks. The list owns its tasks by raw pointer, and those whose end event did not
// come are freed here.
service::~service() {
    stop_monitor();
    for (task *t : tasks_) delete t;
}

// Reads the availability alone. The default flag is read at start, and the threshold and ratio
// from their files at each use, so a changed file counts at the next use.
bool service::init() {
    std::string line;
    if (!settings_read_line(availability_path_, &line)) return false;
    std::lock_guard<std::mutex> guard(settings_mutex_);
    availability_ = settings_flag_value(line.c_str());
    return true;
}

bool service::availability() {
    std::lock_guard<std::mutex> guard(settings_mutex_);
    return availability_;
}

// Taking remover_mutex_ first makes the change wait for a removal run in progress. The settings
// mutex is taken inside it and only briefly; availability() locks it by itself, so it must not be
// held across that call.
bool service::set_availability(bool on) {
    std::lock_guard<std::mutex> remover(remover_mutex_);
    if (availability() == on) return true;
    // The file is written before the value in memory changes, so after a failed write both still
    // hold the old state.
    if (!settings_write(availability_path_, on ? "yes" : "no")) return false;
    std::lock_guard<std::mutex> guard(settings_mutex_);
    availability_ = on;
    pu_log_iv(kTag, "automatic removal is %s", on ? "available" : "not available");
    return true;
}

bool service::read_threshold(uint64_t *out) {
    std::string line;
    if (!settings_read_line(threshold_path_, &line)) return false;
    if (!settings_parse_uint64(line, out)) {
        pu_log_wv(kTag, "the threshold in %s is not a number: %s", threshold_path_.c_str(),
                  line.c_str());
        return false;
    }
    return true;
}

// The maximum is a percentage of the total size of the file system holding the upload directory:
// 1000000000000 bytes and a ratio of 90 give 900000000000. The free space plays no part.
bool service::max_threshold(uint64_t *out) {
    std::string line;
    uint64_t ratio = 0;
    if (!settings_read_line(ratio_path_, &line) || !settings_parse_uint64(line, &ratio)) {
        pu_log_wv(kTag, "no ratio in %s", ratio_path_.c_str());
        return false;
    }
    std::string dir;
    if (!hook.upload_dir || !hook.upload_dir(&dir) || dir.empty()) {
        pu_log_wv(kTag, "no default upload directory for the threshold's maximum");
        return false;
    }
    uint64_t total = 0, free = 0;
    if (!hook.fs_status || !hook.fs_status(dir.c_str(), &total, &free)) {
        pu_log_wv(kTag, "cannot read the size of the file system of %s", dir.c_str());
        return false;
    }
    // Computed in floating point because total times ratio could overflow 64 bits. For very large
    // sizes the result is rounded.
    const double max = static_cast<double>(total) / 100.0 * static_cast<double>(ratio);
    // 2^64 as a double: a larger value would not convert.
    *out = max >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(max);
    return true;
}

// The mutex keeps a removal run from seeing the threshold change under it. A value equal to the
// maximum is accepted, and without a known maximum nothing is stored.
service::set_result service::set_threshold(uint64_t value) {
    std::lock_guard<std::mutex> remover(remover_mutex_);
    uint64_t max = 0;
    if (!max_threshold(&max)) return set_result::failed;
    if (value > max) return set_result::above_max;
    return settings_write(threshold_path_, std::to_string(value)) ? set_result::ok
                                                                  : set_result::failed;
}

// The maximum can have dropped below the stored threshold since it was set, for instance through a
// smaller disk or ratio. This runs at each start after the ContentDirectory is bound, since the
// maximum needs the upload directory.
bool service::clamp_threshold() {
    std::lock_guard<std::mutex> remover(remover_mutex_);
    uint64_t threshold = 0, max = 0;
    if (!read_threshold(&threshold) || !max_threshold(&max)) return false;
    if (threshold <= max) return true;
    pu_log_iv(kTag, "the threshold %llu is above its maximum %llu: lowered",
              static_cast<unsigned long long>(threshold), static_cast<unsigned long long>(max));
    return settings_write(threshold_path_, std::to_string(max));
}

// Kept in memory because the populator hook asks for it for each recording; a change to the file
// counts from the next start.
bool service::read_default_protect() {
    std::string line;
    if (!settings_read_line(default_protect_path_, &line)) return false;
    std::lock_guard<std::mutex> guard(settings_mutex_);
    default_protect_ = settings_flag_value(line.c_str());
    return true;
}

bool service::default_protect() {
    std::lock_guard<std::mutex> guard(settings_mutex_);
    return default_protect_;
}

// Downloads and uploads are tracked as tasks for the space they still need; streams, moves and
// exports are tracked by object id so that their recordings are not removed. Events are dropped
// while removal is switched off, so a transfer that starts then is not listed later either.
void service::on_event(const transfer_event &event, void *user) {
    auto *s = static_cast<service *>(user);
    if (s == nullptr || !s->availability()) return;
    using namespace pemra::dmsp::util;
    switch (event.type) {
        case transfer_event_type_download:
        case transfer_event_type_upload:
            if (event.status == transfer_event_status_started) {
                // Space is made before the new transfer joins the list, so the request covers its
                // own total alone. With a total of 0, remove() goes by the transfers already
                // listed. No list mutex is held here, because remove() takes remover_mutex_ first
                // and tasks_mutex_ inside it.
                s->remove(event.total);
                auto *t = new (std::nothrow) task(event.type, event.total);
                if (t == nullptr) return;
                std::lock_guard<std::mutex> guard(s->tasks_mutex_);
                s->tasks_.push_back(t);
                pu_log_iv(kTag, "taskmgr:add: added [type:%d total_size:%llu]",
                          static_cast<int>(event.type),
                          static_cast<unsigned long long>(event.total));
            } else if (event.status == transfer_event_status_progress) {
                std::lock_guard<std::mutex> guard(s->tasks_mutex_);
                for (task *t : s->tasks_) {
                    // A task is known by its type and total only. Where two tasks have the same
                    // pair, the first in the list is taken, and the break keeps one event from
                    // changing both.
                    if (t->type == event.type && t->total == event.total) {
                        t->done = event.done;
                        break;
                    }
                }
            } else if (event.status == transfer_event_status_ended) {
                std::lock_guard<std::mutex> guard(s->tasks_mutex_);
                for (auto it = s->tasks_.begin(); it != s->tasks_.end(); ++it) {
                    if ((*it)->type == event.type && (*it)->total == event.total) {
                        delete *it;
                        s->tasks_.erase(it);
                        pu_log_iv(kTag, "taskmgr:del: deleted [type:%d total_size:%llu]",
                                  static_cast<int>(event.type),
                                  static_cast<unsigned long long>(event.total));
                        break;
                    }
                }
            }
            break;
        case transfer_event_type_stream:
        case transfer_event_type_move:
        case transfer_event_type_export:
            if (event.object_id == nullptr) return;
            if (event.status == transfer_event_status_started) {
                std::lock_guard<std::mutex> guard(s->in_use_mutex_);
                // The same object may be entered more than once. Each end event takes out one
                // entry, so a recording streamed twice stays excluded until both streams have
                // ended.
                s->in_use_.emplace_back(event.object_id);
            } else if (event.status == transfer_event_status_ended) {
                std::lock_guard<std::mutex> guard(s->in_use_mutex_);
                auto it = std::find(s->in_use_.begin(), s->in_use_.end(), event.object_id);
                if (it != s->in_use_.end()) s->in_use_.erase(it);
            }
            break;
        default:
            break;
    }
}

// Adds up what the listed transfers still have to write. A total of 5000 with 2000 done adds 3000;
// a task whose total is 0 or already reached gives no usable difference and adds
// ARS_TASK_DEFAULT_NEED instead.
uint64_t service::needed_from_tasks() {
    std::lock_guard<std::mutex> guard(tasks_mutex_);
    uint64_t n = 0;
    for (const task *t : tasks_) {
        n = add_saturated(n, t->done < t->total ? t->total - t->done : ARS_TASK_DEFAULT_NEED);
    }
    return n;
}

// Returns a copy, so a removal run can use the list without blocking the events that change it.
std::vector<std::string> service::in_use() {
    std::lock_guard<std::mutex> guard(in_use_mutex_);
    return in_use_;
}

size_t service::task_count() {
    std::lock_guard<std::mutex> guard(tasks_mutex_);
    return tasks_.size();
}

// Shares the mutex with the removal runs, so this call waits until a run has ended.
std::vector<std::string> service::reserved() {
    std::lock_guard<std::mutex> guard(remover_mutex_);
    return reserved_;
}

// The caller holds remover_mutex_, which guards the list and its age. The list is emptied and
// marked stale at once and marked fresh only at the end, so each failing return leaves it unknown
// and the caller removes nothing.
bool service::get_reserved_object_ids() {
    reserved_.clear();
    reserved_fresh_ = false;
    if (!transfertool_found) {
        reserved_fresh_ = true;
        reserved_at_ = std::chrono::steady_clock::now();
        return true;
    }
    std::string body;
    util::transfertool_get_function get = hook.transfertool_get;
    // A client set on this service goes before the process-wide one, which is copied under its
    // lock and called outside it.
    if (!get) {
        std::lock_guard<std::mutex> guard(g_client_mutex);
        get = g_client;
    }
    if (!get || !get(transfertool_url, "api/reservation_list", &body)) {
        pu_log_wv(kTag, "cannot read the reservation list of the TransferTool at %s",
                  transfertool_url.c_str());
        return false;
    }
    if (body.size() > kReservedBodyMax) {
        pu_log_wv(kTag, "the reservation list of the TransferTool at %s is too long (%zu bytes)",
                  transfertool_url.c_str(), body.size());
        return false;
    }
    rapidjson::Document d;
    d.Parse(body.c_str(), body.size());
    // An answer without an array of results is a failure, not an empty list: read as empty it
    // would open all reserved recordings to removal.
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("results") || !d["results"].IsArray()) {
        pu_log_wv(kTag, "the reservation list of the TransferTool at %s does not parse",
                  transfertool_url.c_str());
        return false;
    }
    const auto &results = d["results"];
    if (results.Size() > kReservedMax) {
        pu_log_wv(kTag, "the reservation list of the TransferTool at %s has %u entries",
                  transfertool_url.c_str(), results.Size());
        return false;
    }
    // An entry without a textual id and type is skipped and does not spoil the rest. Only entries
    // of type upload keep their recording from being removed.
    for (const auto &r : results.GetArray()) {
        if (!r.IsObject()) continue;
        auto id = r.FindMember("objectId");
        auto type = r.FindMember("type");
        if (id == r.MemberEnd() || type == r.MemberEnd() || !id->value.IsString() ||
            !type->value.IsString()) {
            continue;
        }
        if (strcmp(type->value.GetString(), "upload") != 0) continue;
        // The length is passed along so that an id with a NUL inside is not cut short.
        reserved_.emplace_back(id->value.GetString(), id->value.GetStringLength());
    }
    reserved_fresh_ = true;
    reserved_at_ = std::chrono::steady_clock::now();
    return true;
}

// The age is measured on the steady clock, so setting the system time neither prolongs nor ends
// it. After a failed read the list is not fresh, and the next call asks again.
bool service::refresh_reserved_if_stale() {
    if (reserved_fresh_ && std::chrono::steady_clock::now() - reserved_at_ < kReservedMaxAge) {
        return true;
    }
    return get_reserved_object_ids();
}

// A need of 0 asks for the sum of the listed transfers; if that is 0 too, there is nothing to do.
// The mutex lets one run go at a time and is held to its end, so callers wait for the deletions.
void service::remove(uint64_t needed) {
    std::lock_guard<std::mutex> guard(remover_mutex_);
    if (needed == 0) needed = needed_from_tasks();
    if (needed == 0) return;
    if (!refresh_reserved_if_stale()) {
        pu_log_wv(kTag, "remover:remove: the reserved recordings are not known: nothing removed");
        return;
    }
    run_locked(needed);
}

// The return value tells whether the reading can be used, and *need whether space is short. With a
// threshold of 100 and a need of 50, 150 free still counts as short and 151 does not. The free
// space is handed back so that the caller can see what a deletion gained.
bool service::need_remove(const std::string &dir, uint64_t threshold, uint64_t needed,
                          uint64_t *free, bool *need) {
    uint64_t total = 0;
    if (!hook.fs_status || !hook.fs_status(dir.c_str(), &total, free)) {
        pu_log_wv(kTag, "ars:is_need_remove: cannot read the free space of %s", dir.c_str());
        return false;
    }
    // A size of 0 or more free than total cannot be right. It is turned into a failure because a
    // wrong reading could otherwise drive the run to delete recordings for no reason.
    if (total == 0 || *free > total) {
        pu_log_wv(kTag, "ars:is_need_remove: implausible reading for %s: free %llu of %llu",
                  dir.c_str(), static_cast<unsigned long long>(*free),
                  static_cast<unsigned long long>(total));
        return false;
    }
    *need = add_saturated(threshold, needed) >= *free;
    pu_log_iv(kTag, "ars:is_need_remove: rc=%d: threshold:%llu + total:%llu < free:%llu",
              *need ? 1 : 0, static_cast<unsigned long long>(threshold),
              static_cast<unsigned long long>(needed), static_cast<unsigned long long>(*free));
    return true;
}

// Opens a connection and a read transaction for one page and closes both before returning, so none
// of them is held while files are deleted. The paths are the caller's to free, also on failure.
bool service::fetch_page(const std::string &pattern, uint32_t offset, const pu_str_array *excluded,
                         pu_str_array *paths) {
    if (db == nullptr) {
        pu_log_wv(kTag, "ars:process: no content database");
        return false;
    }
    pcdsrdb_connection *c = pcdsrdb_create_connection(db);
    if (c == nullptr) {
        pu_log_wv(kTag, "ars:process: no connection to the content database");
        return false;
    }
    bool ok = pcdsrdb_begin_with_flags(db, c, PCDSRDB_READ);
    if (ok) {
        ok = pcdsrdb_get_removable_items(db, c, pattern.c_str(), offset, ARS_PAGE_SIZE, paths,
                                         excluded);
        pcdsrdb_rollback(db, c);
    }
    pcdsrdb_free_connection(db, c);
    if (!ok) pu_log_wv(kTag, "ars:process: cannot read the removable items at %u", offset);
    return ok;
}

// The caller holds remover_mutex_ and has made sure that reserved_ is known. Recordings are
// deleted one by one, with the free space read after each, until threshold and need fit or the
// candidates run out. Each doubt on the way ends the run without further deletions.
void service::run_locked(uint64_t needed) {
    // The exclusions are gathered once and apply to all pages of the run: recordings in use now
    // and those reserved for an upload.
    std::vector<std::string> excluded = in_use();
    excluded.insert(excluded.end(), reserved_.begin(), reserved_.end());
    pu_log_iv(kTag, "remover:remove: total_size=%llu", static_cast<unsigned long long>(needed));
    uint64_t threshold = 0;
    if (!read_threshold(&threshold)) return;
    std::string dir;
    // A relative directory is refused as well, since the pattern and the disk checks would then
    // depend on the working directory.
    if (!hook.upload_dir || !hook.upload_dir(&dir) || dir.empty() || dir[0] != '/') {
        pu_log_wv(kTag, "remover:remove: no default upload directory: nothing removed");
        return;
    }
    const std::string pattern = removable_pattern(dir);
    uint64_t free = 0;
    bool need = false;
    if (!need_remove(dir, threshold, needed, &free, &need) || !need) return;
    pu_log_iv(kTag, "dump_filter_object_ids:");
    pu_str_array ids;
    pu_str_array_init(&ids);
    bool ok = true;
    for (size_t i = 0; i < excluded.size(); ++i) {
        pu_log_iv(kTag, "  %u: %s", static_cast<unsigned>(i), excluded[i].c_str());
        ok = ok && pu_str_array_cato(&ids, excluded[i].c_str());
    }
    // A list that is only partly filled would let a recording in use pass the query, so the run
    // ends before the first page.
    if (!ok) {
        pu_log_wv(kTag, "remover:remove: cannot list the excluded objects: nothing removed");
        pu_str_array_free(&ids);
        return;
    }
    uint32_t fruitless = 0;
    bool done = false;
    // The offset goes on by a full page whatever was deleted from the last one; the run itself
    // removes files and leaves the database rows alone.
    for (uint32_t offset = 0; !done; offset += ARS_PAGE_SIZE) {
        pu_str_array paths;
        pu_str_array_init(&paths);
        if (!fetch_page(pattern, offset, &ids, &paths)) {
            pu_str_array_free(&paths);
            break;
        }
        const uint32_t n = pu_array_count(&paths.list);
        for (uint32_t i = 0; i < n && !done; ++i) {
            const std::string path = pu_str_array_get_pos(&paths, i);
            uint64_t size = 0;
            std::string reason;
            // A refused file is logged and passed over. It does not count as a fruitless deletion,
            // since nothing was deleted.
            if (!removable_on_disk(path, dir, &size, &reason)) {
                pu_log_wv(kTag, "ars:process: %s is not removed: %s", path.c_str(), reason.c_str());
                continue;
            }
            pu_log_iv(kTag, "ars:process: remove file[%s] size[%llu]", path.c_str(),
                      static_cast<unsigned long long>(size));
            if (!pu_file_remove(path.c_str())) {
                pu_log_wv(kTag, "ars:process: cannot remove %s", path.c_str());
                continue;
            }
            const uint64_t before = free;
            // Ends the run both when enough space is free and when the free space can no longer be
            // read, because without a reading no one could tell when to stop.
            if (!need_remove(dir, threshold, needed, &free, &need) || !need) {
                done = true;
                break;
            }
            // Only deletions in a row without gain are counted; one that raises the free space
            // starts the count anew. The limit keeps the run from emptying the directory when the
            // space does not come back, for example while a deleted file is still open or another
            // writer takes it up.
            if (free > before) {
                fruitless = 0;
            } else if (++fruitless >= ARS_MAX_FRUITLESS_DELETIONS) {
                pu_log_wv(kTag,
                          "ars:process: %u deletions in %s freed nothing (free %llu): the run "
                          "stops",
                          fruitless, dir.c_str(), static_cast<unsigned long long>(free));
                done = true;
            }
        }
        pu_str_array_free(&paths);
        // A page that is not full was the last one, so no further query is needed.
        if (n < ARS_PAGE_SIZE) break;
    }
    pu_str_array_free(&ids);
}

void service::monitor_cycle() {
    if (!availability()) return;
    std::lock_guard<std::mutex> guard(remover_mutex_);
    // The list is read before the need is known, also when no transfer is listed, so that an event
    // shortly afterwards can start its removal without waiting for the TransferTool.
    const bool known = get_reserved_object_ids();
    const uint64_t needed = needed_from_tasks();
    if (needed == 0) return;
    if (!known) {
        pu_log_wv(kTag, "monitor: the reserved recordings are not known: nothing removed");
        return;
    }
    run_locked(needed);
}

void service::monitor(service *s) {
    std::unique_lock<std::mutex> lock(s->monitor_mutex_);
    while (s->running_) {
        // The wait comes first, so the first cycle runs one period after the start. There is no
        // predicate: an early wake-up only brings a cycle forward, and running_ is checked again
        // so that a stop does not start one more.
        s->monitor_cv_.wait_for(lock, kMonitorPeriod);
        if (!s->running_) break;
        // The mutex is released during the cycle, which may take long; stop_monitor could not even
        // clear running_ otherwise.
        lock.unlock();
        s->monitor_cycle();
        lock.lock();
    }
}

void service::start_monitor() {
    std::lock_guard<std::mutex> guard(monitor_mutex_);
    // A second call while a thread exists does nothing. Assigning over a joinable std::thread
    // would end the process.
    if (monitor_thread_.joinable()) return;
    running_ = true;
    monitor_thread_ = std::thread(monitor, this);
}

void service::stop_monitor() {
    {
        std::lock_guard<std::mutex> guard(monitor_mutex_);
        running_ = false;
        monitor_cv_.notify_all();
    }
    // The join is done without the mutex, because the thread needs it to leave its loop. It waits
    // for a cycle in progress, which takes remover_mutex_, so the caller must not hold that one.
    // Once joined, the monitor can be started again, and a second stop finds nothing to join.
    if (monitor_thread_.joinable()) monitor_thread_.join();
}

namespace remover {
void remove(service *s, uint64_t needed) {
    if (s != nullptr) s->remove(needed);
}
}  // namespace remover

// ---- the populator hook

namespace populator {

// Sets the flag but does not clear it: with protect an info of 4 becomes 6, and without it a 2
// stays 2. The element is written in either case, so a document without one gets 0 or 2.
bool apply_default_protect(xmlDoc *doc, bool protect) {
    xmlNode *item = find_item(doc);
    if (item == nullptr || !declare_pemra_namespace(xmlDocGetRootElement(doc))) return false;
    xmlNode *element =
        item->children != nullptr ? pav_xml_find_element(item->children, "pemra:info") : nullptr;
    uint64_t info = 0;
    if (element != nullptr) {
        xmlChar *text = xmlNodeGetContent(element);
        const bool ok = info_number(reinterpret_cast<const char *>(text), &info);
        xmlFree(text);
        // A value that is not a number is left in place and reported as a failure; writing over it
        // would lose the other bits it was meant to hold.
        if (!ok) return false;
    }
    if ((info & ARS_REMOVE_PROTECT_BIT) == 0 && protect) info |= ARS_REMOVE_PROTECT_BIT;
    return pav_xml_set_element(item, "pemra:info", std::to_string(info).c_str(), true) != nullptr;
}

pu_bool post_common_populator_populate(pmetadata_populator *, pmedia_metadata *metadata,
                                       xmlDoc *doc, void *, void *user) {
    auto *s = static_cast<service *>(user);
    // True without a change: other media types and an absent service or metadata are not errors,
    // and the document goes on as it is.
    if (s == nullptr || metadata == nullptr || !is_dtcp_mime(metadata->mime_type)) return true;
    return apply_default_protect(doc, s->default_protect());
}

// Passes over the populators by returning 1 until the one with the common id is met. The result of
// adding the hook is kept in hook_installed, so that stopping removes only a hook that was really
// added.
int32_t prepare_populator_visitor(pmetadata_populator *p, void *user) {
    if (p->id == nullptr || strcmp(p->id, pmetadata_common_populator_get_id()) != 0) return 1;
    auto *s = static_cast<service *>(user);
    s->hook_installed = p->add_hook(p, pmetadata_populator_hook_type_post_populate(),
                                    post_common_populator_populate, s);
    return 0;
}

int32_t clear_populator_visitor(pmetadata_populator *p, void *user) {
    if (p->id == nullptr || strcmp(p->id, pmetadata_common_populator_get_id()) != 0) return 1;
    auto *s = static_cast<service *>(user);
    // The same type, function and service have to be given as when the hook was added.
    p->remove_hook(p, pmetadata_populator_hook_type_post_populate(), post_common_populator_populate,
                   s);
    s->hook_installed = false;
    return 0;
}

}  // namespace populator

}  // namespace pemra::dmsp::ars

// ---- the service steps

using pemra::dmsp::ars::service;

namespace {

// The private data is the frame's state, which holds the service as its accessor. Null is returned
// for an instance without either, so callers have to check.
service *service_of(pupnp_dvc_service_instance *instance) {
    auto *s = instance != nullptr ? static_cast<json_state *>(instance->private_data) : nullptr;
    return s != nullptr ? static_cast<service *>(s->accessor) : nullptr;
}

// Step 1: the TransferTool of the own device and its loopback URL.
void find_transfertool(service *s) {
    pupnp_dvc_service_instance *instance = s->instance;
    // The former results are reset first, so a restart cannot go on with the URL of an earlier
    // run.
    s->transfertool_searched = true;
    s->transfertool_found = false;
    s->transfertool_url.clear();
    if (instance->device == nullptr) return;
    for (uint32_t i = 0; i < pu_array_count(&instance->device->services); ++i) {
        auto *entry =
            static_cast<pupnp_dvcdsc_service *>(pu_array_get_pos(&instance->device->services, i));
        if (entry->service_id == nullptr ||
            strcmp(entry->service_id, ARS_TRANSFER_TOOL_SERVICE_ID) != 0) {
            continue;
        }
        uint32_t flags = 0;
        uint16_t port = 0;
        if (!pupnp_get_ip_version(instance->handle, &flags) ||
            !pupnp_get_http_port(instance->handle, &port)) {
            return;
        }
        // The host is a loopback address in a version the stack has enabled, with IPv4 preferred.
        // An IPv6 address needs the brackets, as its colons would otherwise run into the port.
        std::string host = (flags & PUPNP_IP_VERSION_V4) != 0
                               ? std::string(pu_ip_str_loopback4())
                               : "[" + std::string(pu_ip_str_loopback6()) + "]";
        s->transfertool_url = "http://" + host + ":" + std::to_string(port) +
                              (entry->http_url_path != nullptr ? entry->http_url_path : "/");
        s->transfertool_found = true;
        return;
    }
}

// The function has to be called with the component it was resolved with, so the two are stored and
// read together under g_cds_mutex.
struct cds_binding {
    get_default_upload_directory_function get_dir = nullptr;
    pupnp_dvc_service_instance *dir_component = nullptr;
};
cds_binding g_cds_binding;  // one ContentDirectory per process
std::mutex g_cds_mutex;

// The mutex is held across the call so that a new binding cannot change the function or its
// component in the middle. The output is written only when the action succeeded with a path.
bool default_upload_dir(std::string *out) {
    std::lock_guard<std::mutex> guard(g_cds_mutex);
    if (g_cds_binding.get_dir == nullptr) return false;
    pu_uchar_array path, description;
    pu_uchar_array_init(&path);
    pu_uchar_array_init(&description);
    const char *code = nullptr;
    const bool ok =
        g_cds_binding.get_dir(g_cds_binding.dir_component, nullptr, &path, &code, &description) &&
        path.used > 0;
    if (ok) *out = pu_uchar_array_str(&path);
    pu_array_free(&path);
    pu_array_free(&description);
    return ok && !out->empty();
}

// Step 2: the content database, the populator manager and X_GetDefaultUploadDirectory.
bool bind_cds(service *s) {
    pupnp_dvc_service_instance *instance = s->instance;
    pupnp_dvc_service *cds = nullptr;
    if (!dmspu_upnp_get_device_service(instance->handle, instance->device, kCdsType, &cds) ||
        cds == nullptr) {
        return false;
    }
    auto get = reinterpret_cast<pupnp_dvc_service_get_component_function>(pupnp_query_interface_get(
        cds->query_interface, pupnp_dvc_service_interface_name_get_component2()));
    if (get == nullptr) return false;
    // Looks up a component by name and then asks its query interface for a function of the same
    // name. A null function means that either step failed, and the check below covers all three
    // lookups at once.
    auto resolve = [&](const char *name, pupnp_dvc_service_instance **component) {
        pupnp_query_interface qi = nullptr;
        if (!get(&cds->instance, name, &qi, component) || qi == nullptr) return pupnp_function();
        return pupnp_query_interface_get(qi, name);
    };
    pupnp_dvc_service_instance *db_component = nullptr, *pm_component = nullptr,
                               *dir_component = nullptr;
    auto get_db = reinterpret_cast<get_pcdsrdb_function>(
        resolve(pmsd_cds_entity_interface_name_get_pcdsrdb(), &db_component));
    auto get_pm = reinterpret_cast<get_populator_manager_function>(
        resolve(pmsd_cds_entity_interface_name_get_populator_manager(), &pm_component));
    auto get_dir = reinterpret_cast<get_default_upload_directory_function>(
        resolve("X_GetDefaultUploadDirectory", &dir_component));
    if (get_db == nullptr || get_pm == nullptr || get_dir == nullptr) return false;
    s->db = get_db(db_component);
    pmetadata_populator_manager *manager = nullptr;
    if (s->db == nullptr || !get_pm(pm_component, &manager) || manager == nullptr) return false;
    s->populator_manager = manager;
    {
        // The binding is published only after everything has been resolved, so a failed attempt
        // leaves the earlier one as it was.
        std::lock_guard<std::mutex> guard(g_cds_mutex);
        g_cds_binding.get_dir = get_dir;
        g_cds_binding.dir_component = dir_component;
    }
    // A directory function set beforehand is kept and not replaced by the ContentDirectory's.
    if (!s->hook.upload_dir) s->hook.upload_dir = default_upload_dir;
    return true;
}

// Runs after a failed start as well as at stop. eds_del is set only once the handler has been
// added, and it is cleared here, so a second call or one without a registration removes nothing.
void unbind_eds(service *s) {
    if (s->eds_del != nullptr) {
        reinterpret_cast<eds_del_event_handler_function>(s->eds_del)(s->eds_service,
                                                                     service::on_event);
    }
    s->eds_service = nullptr;
    s->eds_del = nullptr;
}

void remove_populator_hook(service *s) {
    if (s->hook_installed && s->populator_manager != nullptr) {
        pmetadata_populator_manager_for_each(
            s->populator_manager, pemra::dmsp::ars::populator::clear_populator_visitor, s);
    }
}

// Binds from the inside out: the ContentDirectory, the settings, the populator hook, the events,
// and the monitor last. A failure before the hook leaves nothing to take back; later ones go
// through one common exit that undoes the events and the hook.
bool start_parts(service *s) {
    if (s->running()) return true;
    pu_log_iv(kTag, "+++ ars_service_start");
    find_transfertool(s);
    if (!bind_cds(s)) {
        ARS_STEP_FAILED();
        pu_log_ev(kTag, "!!! ars_service_start");
        return false;
    }
    if (!s->read_default_protect()) {
        ARS_STEP_FAILED();
        pu_log_ev(kTag, "!!! ars_service_start");
        return false;
    }
    // The hook comes after the default flag has been read, so the first recording it sees already
    // gets the configured value.
    pmetadata_populator_manager_for_each(s->populator_manager,
                                         pemra::dmsp::ars::populator::prepare_populator_visitor, s);
    bool ok = true;
    pupnp_dvc_service *eds = nullptr;
    if (!dmspu_upnp_find_service_by_type(s->instance->handle, kDocumentType, EDS_SERVICE_ID,
                                         &eds) ||
        eds == nullptr || eds->query_interface == nullptr) {
        ARS_STEP_FAILED();
        ok = false;
    }
    if (ok) {
        auto add = reinterpret_cast<eds_add_event_handler_function>(
            eds->query_interface(eds_interface_name_add_event_handler()));
        auto del = reinterpret_cast<eds_del_event_handler_function>(
            eds->query_interface(eds_interface_name_del_event_handler()));
        ok = add != nullptr && del != nullptr &&
             add(eds->instance.private_data, service::on_event, s);
        if (ok) {
            // Stored only after the handler was added, because unbind_eds takes the stored pointer
            // as a sign that there is one to remove.
            s->eds_service = eds->instance.private_data;
            s->eds_del = reinterpret_cast<void *>(del);
        } else {
            ARS_STEP_FAILED();
        }
    }
    if (ok && !s->clamp_threshold()) {
        ARS_STEP_FAILED();
        ok = false;
    }
    if (!ok) {
        unbind_eds(s);
        remove_populator_hook(s);
        pu_log_ev(kTag, "!!! ars_service_start");
        return false;
    }
    s->start_monitor();
    pu_log_iv(kTag, "--- ars_service_start");
    return true;
}

// The sources of new work are cut off first, then the monitor is joined. Only after that is the
// database pointer cleared, because a cycle in progress still reads its pages through it.
void stop_parts(service *s) {
    if (!s->running()) return;
    pu_log_iv(kTag, "+++ ars_service_stop");
    unbind_eds(s);
    remove_populator_hook(s);
    s->stop_monitor();
    s->db = nullptr;
    s->transfertool_found = false;
    s->transfertool_url.clear();
    pu_log_iv(kTag, "--- ars_service_stop");
}

// These functions tie the frame's life cycle to the service: the second deletes the service
// object, the third starts its parts and the last stops them.
const json_binding kBinding = {
    nullptr,
    [](void *a) { delete static_cast<service *>(a); },
    [](void *a, pupnp *) -> pu_bool { return start_parts(static_cast<service *>(a)); },
    [](void *a) { stop_parts(static_cast<service *>(a)); },
};

const json_service_def &service_def() {
    static const json_service_def def = {kTag,           ARS_SERVICE_ID,
                                         ars_http_paths, ars_http_path_count,
                                         &kBinding,      ARS_HTTP_MAX_REQUESTS};
    return def;
}

}  // namespace

pu_bool ars_service_init(pupnp_dvc_service_instance *instance) {
    if (instance == nullptr || instance->service == nullptr) return false;
    // The order has to match the constructor's arguments. All four are plain strings, so a swap
    // would compile and mix up the files.
    static const char *const kParams[] = {
        "availability_path", "default_remove_protect_flag_value_path", "free_space_threshold_path",
        "max_free_space_threshold_ratio_path"};
    std::string values[4];
    for (int i = 0; i < 4; ++i) {
        const char *v = pu_param_get_value_by_name(&instance->service->params, kParams[i]);
        if (v == nullptr || *v == '\0') {
            pu_log_ev(kTag, "the service parameter %s is missing", kParams[i]);
            ARS_STEP_FAILED();
            return false;
        }
        values[i] = v;
    }
    auto *s = new (std::nothrow) service(values[0], values[1], values[2], values[3]);
    // Until the frame has accepted the service it belongs to this function, which deletes it on
    // any failure; deleting null does no harm. After success the frame owns it and frees it
    // through kBinding.
    if (s == nullptr || !s->init() || !json_service_init_with(instance, &service_def(), s)) {
        ARS_STEP_FAILED();
        pu_log_ev(kTag, "!!! ars_service_init");
        delete s;
        return false;
    }
    return true;
}

void ars_service_free(pupnp_dvc_service_instance *instance) {
    json_service_free(instance);
}

// The stack hands init a record of its own; start and the later steps get the lasting one.
pu_bool ars_service_start(pupnp_dvc_service_instance *instance) {
    service *s = service_of(instance);
    if (s == nullptr) return false;
    if (s->running()) return true;
    // Stored before the frame's start is called, because start_parts finds the device, its handle
    // and its services through this pointer.
    s->instance = instance;
    return json_service_start(instance);
}

pu_bool ars_service_stop(pupnp_dvc_service_instance *instance) {
    return json_service_stop(instance);
}

// Start, stop and free are the service's own functions, since start has to note the instance
// first. Every other name goes to the frame, which is given the init function to hand out.
pupnp_function ars_service_query_interface(const char *name) {
    if (name == nullptr) return nullptr;
    if (strcmp(name, pupnp_dvc_service_interface_name_start()) == 0) {
        return reinterpret_cast<pupnp_function>(ars_service_start);
    }
    if (strcmp(name, pupnp_dvc_service_interface_name_stop()) == 0) {
        return reinterpret_cast<pupnp_function>(ars_service_stop);
    }
    if (strcmp(name, pupnp_dvc_service_interface_name_free()) == 0) {
        return reinterpret_cast<pupnp_function>(ars_service_free);
    }
    return json_service_query_interface(name, ars_service_init);
}

pu_bool ars_register_service(digital_media_server *server) {
    pupnp *device = dms_get_device(server);
    // A device whose description does not name the service runs without it, and that counts as
    // success. Only a failed registration returns false.
    if (!pupnp_dvc_declares_service(device, ARS_SERVICE_ID)) {
        pu_log_iv(kTag, "no description declares %s; the service is left out", ARS_SERVICE_ID);
        return true;
    }
    // Static, so that the record is still there after this function returns, however long the
    // stack holds on to the pointer.
    static const pupnp_dvc_service_interface service_interface = {ARS_SERVICE_ID,
                                                                  ars_service_query_interface};
    if (!pupnp_dvc_register_service(device, &service_interface)) {
        pu_log_ev(kTag, "cannot register %s", ARS_SERVICE_ID);
        return false;
    }
    return true;
}
