// A media server device with the X_AccessControl and X_DeviceConfiguration services for the
// access-control tests, an access-control database of the shape the box ships, SOAP requests
// by curl, and a collector of failed checks for code that runs in a child process.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "server/services/pacs_action.h"
#include "server/services/pacs_db_sqlite.h"
#include "server/services/pacs_service.h"
#include "server/services/xdcs_action.h"
#include "server/services/xdcs_service.h"
#include "testing/pu_test_support.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_cp_gena.h"
#include "upnp/pupnp_cp_ssdp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_evtmgr.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_soap.h"
#include "upnp/pupnp_ssdp.h"
#include "upnp/tests/pupnp_http_test_client.h"
#include "upnp/tests/pupnp_test_files.h"

namespace pacs_test {

constexpr const char *kUdn = "uuid:3f2a6c1e-5b7d-4e90-8a1b-2c3d4e5f6a7b";
constexpr const char *kAcsControl = "/dms/control/X_AccessControl";
constexpr const char *kDcsControl = "/dms/control/X_DeviceConfiguration";

// Writes a database file with the props row and the given entries (SQL INSERT statements).
inline bool make_db(const std::string &path, int default_permission, uint32_t update_id,
                    const std::vector<std::string> &inserts = {}) {
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    std::string sql =
        "CREATE TABLE entry (mac TEXT PRIMARY KEY, friendly_name TEXT, dvcdsc_url TEXT, "
        "permission INTEGER);"
        "CREATE TABLE props (default_permission INTEGER, update_id INTEGER);"
        "INSERT INTO props VALUES (" +
        std::to_string(default_permission) + ", " + std::to_string(update_id) + ");";
    for (const std::string &insert : inserts) sql += insert + ";";
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

inline std::string allow_entry(const std::string &mac) {
    return "INSERT INTO entry VALUES ('" + mac + "', NULL, NULL, 1)";
}

// The entries of the table as "mac=permission" in MAC order, read through a connection of
// its own.
inline std::string entries(const std::string &path) {
    int status = -1;
    return pu_testing::sqlite_tool(path, "SELECT mac || '=' || permission FROM entry ORDER BY mac;",
                                   true, &status);
}

inline std::string param(const std::string &name, const std::string &value) {
    return "<pemra:X_param><pemra:X_name>" + name + "</pemra:X_name><pemra:X_value>" + value +
           "</pemra:X_value></pemra:X_param>";
}

// The control point's parts only for a device with X_AccessControl.
inline void install_parts(bool control_point) {
    static const bool installed = [control_point] {
        pupnp_http_install();
        if (control_point) {
            pupnp_ssdp_part_install();
            pupnp_ssdp_cp_install();
            pupnp_gena_cp_install();
        }
        pupnp_dvc_evtmgr_install();
        return true;
    }();
    (void)installed;
}

// The device. acs_params are the X_AccessControl service's parameters (db_path among them),
// dcs_params those of X_DeviceConfiguration. It listens on listen4 only; the control point of
// X_AccessControl makes the stack use SSDP, so start a device with it (with_acs) only inside a
// network namespace. One test program makes devices of one kind only.
class device {
public:
    device(const std::string &dir, const std::string &listen4, const std::string &acs_params,
           const std::string &dcs_params = "", bool with_acs = true)
        : dir_(dir) {
        install_parts(with_acs);
        const std::string acs_service = "<service><serviceType>" + std::string(pacs_urn_acs(1)) +
                                        "</serviceType><serviceId>" + PACS_SERVICE_ID +
                                        "</serviceId><SCPDURL>/dms/X_AccessControl.xml</SCPDURL>"
                                        "<controlURL>" +
                                        kAcsControl +
                                        "</controlURL><eventSubURL>/dms/event/X_AccessControl"
                                        "</eventSubURL><pemra:X_paramList>" +
                                        acs_params + "</pemra:X_paramList></service>";
        const std::string services =
            (with_acs ? acs_service : std::string()) + "<service><serviceType>" + xdcs_urn(1) +
            "</serviceType><serviceId>" + XDCS_SERVICE_ID +
            "</serviceId><SCPDURL>/dms/X_DeviceConfiguration.xml</SCPDURL>"
            "<controlURL>" +
            kDcsControl +
            "</controlURL><eventSubURL>"
            "/dms/event/X_DeviceConfiguration</eventSubURL><pemra:X_paramList>" +
            dcs_params + "</pemra:X_paramList></service>";
        pu_testing::write_file(
            dir + "/desc.xml",
            "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
            "xmlns:pemra=\"urn:schemas-harlok-com:device-1-0\"><device>"
            "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
            "<UDN>" +
                std::string(kUdn) + "</UDN><friendlyName>Box</friendlyName><serviceList>" +
                services + "</serviceList></device></root>\n");
        pu_testing::write_file(
            dir + "/conf.xml",
            "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-harlok-com:device_conf-1-0\">"
            "<desc_list><desc><path>" +
                dir +
                "/desc.xml</path><location>/dms/desc.xml</location></desc></desc_list>"
                "</root>");
        static const pupnp_dvc_service_interface acs = {PACS_SERVICE_ID,
                                                        pacs_service_get_query_interface()};
        static const pupnp_dvc_service_interface dcs = {XDCS_SERVICE_ID,
                                                        xdcs_service_get_query_interface()};
        inited_ = pupnp_init(&handle_, 0, 0);
        const std::string conf = dir + "/conf.xml";
        registered_ = inited_ && pupnp_set_ip_version(&handle_, PUPNP_IP_VERSION_V4) &&
                      pupnp_set_http_listen_address(&handle_, listen4.c_str(), nullptr) &&
                      pupnp_dvc_enable_http_server(&handle_, true) &&
                      pupnp_dvc_setup(&handle_, conf.c_str()) &&
                      pupnp_dvc_register_service(&handle_, &dcs) &&
                      (!with_acs || pupnp_dvc_register_service(&handle_, &acs));
        ok_ = registered_ && pupnp_start(&handle_) && pupnp_get_http_port(&handle_, &port_);
        host_ = listen4;
    }
    ~device() {
        if (!inited_) return;
        pupnp_stop(&handle_);
        pupnp_free(&handle_);
    }
    device(const device &) = delete;
    device &operator=(const device &) = delete;

    // Registration succeeded (the services' init ran).
    bool registered() const { return registered_; }
    bool ok() const { return ok_; }
    pupnp *handle() { return &handle_; }
    std::string url(const std::string &path) const {
        return "http://" + host_ + ":" + std::to_string(port_) + path;
    }

    // A SOAP request; prefix runs curl elsewhere ("ip netns exec NAME "), extra adds curl
    // arguments (headers, --interface).
    pupnp_test::http_answer post(const std::string &path, const char *type, const char *action,
                                 const std::string &body, const std::string &prefix = "",
                                 const std::string &extra = "") const {
        const std::string file = dir_ + "/request.xml";
        pu_testing::write_file(file, body);
        std::string args = "-X POST -H 'Content-Type: text/xml; charset=\"utf-8\"' ";
        if (action != nullptr) {
            args += "-H 'SOAPACTION: \"" + std::string(type) + "#" + action + "\"' ";
        }
        args += "--data-binary @'" + file + "' " + extra + " '" + url(path) + "'";
        return curl(args, prefix);
    }
    const std::string &dir() const { return dir_; }
    pupnp_test::http_answer curl(const std::string &args, const std::string &prefix) const {
        const std::string head = dir_ + "/curl.head", out = dir_ + "/curl.body";
        pupnp_test::http_answer answer;
        pu_testing::write_file(head, "");
        pu_testing::write_file(out, "");
        pu_testing::run_command(
            prefix + "curl -s --max-time 15 -D '" + head + "' -o '" + out + "' " + args,
            &answer.exit);
        answer.headers = pu_testing::read_file(head);
        answer.body = pu_testing::read_file(out);
        if (answer.headers.compare(0, 5, "HTTP/") == 0) {
            const size_t space = answer.headers.find(' ');
            if (space != std::string::npos)
                answer.status = atoi(answer.headers.c_str() + space + 1);
        }
        return answer;
    }

    // GetFriendlyName, the request a client on the network makes of the gated service.
    int get_friendly_name(const std::string &prefix = "", const std::string &extra = "") const {
        pu_uchar_array body;
        pu_uchar_array_init(&body);
        xdcs_make_get_friendly_name(&body, 1);
        const std::string text = pu_uchar_array_str(&body);
        pu_array_free(&body);
        return post(kDcsControl, xdcs_urn(1), xdcs_action_name_get_friendly_name(), text, prefix,
                    extra)
            .status;
    }

private:
    std::string dir_;
    std::string host_;
    pupnp handle_{};
    bool inited_ = false;
    bool registered_ = false;
    bool ok_ = false;
    uint16_t port_ = 0;
};

// The UPnP error code of a fault body, "" when there is none.
inline std::string fault_code(const std::string &body) {
    const size_t start = body.find("<errorCode>");
    const size_t end = body.find("</errorCode>");
    if (start == std::string::npos || end == std::string::npos || end < start) return "";
    return body.substr(start + 11, end - start - 11);
}

// Failed checks of code that runs in a child process, which reports them as one text.
class checks {
public:
    template <typename A, typename B>
    void equal(const A &actual, const B &expected, const std::string &what) {
        if (actual == expected) return;
        std::ostringstream out;
        out << what << ": got " << actual << ", expected " << expected << "; ";
        text_ += out.str();
    }
    void that(bool condition, const std::string &what) {
        if (!condition) text_ += what + "; ";
    }
    const std::string &text() const { return text_; }

private:
    std::string text_;
};

}  // namespace pacs_test
