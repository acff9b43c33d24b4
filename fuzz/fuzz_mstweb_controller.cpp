// Fuzzes the web administration plug-in's controller with outside form bytes: the form parser,
// the session gate and every page that needs no SOAP request, on the plug-in's own templates
// and texts. The first byte picks the method (GET or POST) and the peer (the box itself, with
// the free pass, or another host); the rest is the query or body. Whatever arrives, a partial
// reply must be well-formed XML of valid UTF-8, and a refused form must leave no fields.
#include <libxml/parser.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "plugins/veltrano/mstweb_controller.h"
#include "plugins/veltrano/mstweb_request.h"
#include "plugins/veltrano/mstweb_util.h"
#include "util/http/pu_http_header.h"
#include "util/pu_log.h"
#include "util/pu_xml.h"

namespace {

std::string g_scratch;

void remove_scratch() {
    std::error_code ignored;
    if (!g_scratch.empty()) std::filesystem::remove_all(g_scratch, ignored);
}

void check(bool condition) {
    if (!condition) abort();
}

bool write_text(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// A document directory whose parameter file points at the plug-in's templates and texts and
// at a scratch configuration directory, in which no password is ever stored: a login is then
// refused before any slow hash.
bool prepare() {
    char pattern[] = "/tmp/fuzz_mstweb_XXXXXX";
    const char *dir = mkdtemp(pattern);
    if (dir == nullptr) return false;
    g_scratch = dir;
    atexit(remove_scratch);
    const std::string base = std::string(dir) + "/";
    const std::string www = std::string(PU_SOURCE_DIR) + "/plugins/veltrano/www/";
    if (mkdir((base + "parameter").c_str(), 0700) != 0) return false;
    const std::string parameters =
        "<parameter_list>"
        "<parameter><id>LANG_CONFIG_PATH</id><value>[[HOME]]lang.conf</value></parameter>"
        "<parameter><id>VIEW_CONFIG_PATH</id><value>[[HOME]]view.conf</value></parameter>"
        "<parameter><id>CONFIG_RESOURCE_DIR</id><value>[[HOME]]config</value></parameter>"
        "<parameter><id>TEXT_RESOURCE_DIR</id><value>" +
        www +
        "text</value></parameter>"
        "<parameter><id>HTML_RESOURCE_DIR</id><value>" +
        www +
        "html</value></parameter>"
        "<parameter><id>TEXT_RESOURCE_FILE_PREFIX</id><value>text_</value></parameter>"
        "<parameter><id>TEXT_RESOURCE_FILE_SUFFIX</id><value>.xml</value></parameter>"
        "<parameter><id>DEFAULT_SERVER_NAME</id><value>fuzz</value></parameter>"
        "</parameter_list>";
    return write_text(base + "parameter/parameter.xml", parameters) &&
           write_text(base + "lang.conf", "LANGUAGE=ja\n") &&
           write_text(base + "view.conf", "SHOW_SECURITY_DIALOG=true\n") &&
           mkdir((base + "config").c_str(), 0700) == 0 &&
           mstweb_util_parameter_init(base.c_str()) && mstweb_util_config_init() &&
           mstweb_util_config_read_lang_conf() && mstweb_util_config_read_view_conf() &&
           mstweb_util_text_init();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pu_log_set_level(0);
    xmlInitParser();
    if (!prepare()) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const bool post = (data[0] & 1) != 0;
    const bool box = (data[0] & 2) != 0;
    const char *form = reinterpret_cast<const char *>(data + 1);
    const uint32_t length = static_cast<uint32_t>(size - 1);

    pu_str_array names, values, headers;
    pu_str_array_init(&names);
    pu_str_array_init(&values);
    pu_str_array_init(&headers);
    pu_uchar_array body;
    pu_uchar_array_init(&body);
    const mstweb_request_result parsed = mstweb_request_parse_query(form, length, &names, &values);
    if (parsed != MSTWEB_REQUEST_OK) {
        check(pu_array_count(&names.list) == 0 && pu_array_count(&values.list) == 0);
    } else {
        check(pu_array_count(&names.list) == pu_array_count(&values.list));
        check(pu_array_count(&names.list) <= MSTWEB_REQUEST_PAIRS_MAX);
        pu_ip local, remote;
        pu_ip_set(&local, "10.77.1.1", 50002);
        pu_ip_set(&remote, box ? "127.0.0.1" : "10.77.1.2", 40000);
        const bool ok =
            mstweb_controller_control(nullptr, nullptr, 0, post ? "POST" : "GET", &names, &values,
                                      &local, &remote, &headers, &body);
        const uint32_t at = pu_http_header_find(&headers, "Content-Type");
        const bool xml = at < pu_array_count(&headers.list) &&
                         strstr(pu_str_array_get_pos(&headers, at), "text/xml") != nullptr;
        if (ok && xml) {
            check(pu_uchar_array_cat0(&body));
            check(pu_xml_is_legal_value(pu_uchar_array_str(&body)));
            xmlDocPtr doc =
                xmlReadMemory(reinterpret_cast<const char *>(body.data),
                              static_cast<int>(pu_array_count(&body) - 1), "reply.xml", "UTF-8",
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
            check(doc != nullptr);
            xmlFreeDoc(doc);
        }
    }
    pu_str_array_free(&names);
    pu_str_array_free(&values);
    pu_str_array_free(&headers);
    pu_array_free(&body);
    return 0;
}
