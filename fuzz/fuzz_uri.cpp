// Fuzzes the URI, MIME, SOAP envelope and SOAPACTION parsers with outside text. The first byte
// chooses the parser; the rest is the text. Results are checked for the invariants callers rely
// on: a parsed URI prints and parses back to the same parts (scheme, host, port, path, query), and
// decoded text holds no NUL and, for file paths, no ".." segment.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "util/http/pu_mime.h"
#include "util/http/pu_soap.h"
#include "util/http/pu_uri.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

void fuzz_uri(const char *text) {
    pu_uri uri, again;
    pu_uri_init(&uri);
    pu_uri_init(&again);
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    // A URI with a scheme and a host that needs no brackets of its own prints back as itself.
    if (pu_uri_parse(&uri, text) && *pu_uri_get_protocol(&uri) &&
        !strchr(pu_uri_get_host(&uri), '[')) {
        check(pu_uri_to_string(&uri, &out));
        check(pu_uri_parse(&again, pu_uchar_array_str(&out)));
        check(strcmp(pu_uri_get_protocol(&uri), pu_uri_get_protocol(&again)) == 0);
        check(strcmp(pu_uri_get_host(&uri), pu_uri_get_host(&again)) == 0);
        check(strcmp(pu_uri_get_port(&uri), pu_uri_get_port(&again)) == 0);
        check(strcmp(pu_uri_get_path(&uri), pu_uri_get_path(&again)) == 0);
        check(strcmp(pu_uri_get_query(&uri), pu_uri_get_query(&again)) == 0);
    }
    pu_uri_resolve("http://host:80/dir/file.xml", text, &out);
    pu_uri_resolve(text, "icon.png", &out);
    std::string copy(text);
    pu_uri_trim_path_prefix(copy.data());
    if (pu_uri_unescape(text, &out)) check(strlen(pu_uchar_array_str(&out)) + 1 == out.used);
    if (pu_uri_unescape_path(text, &out)) {
        std::string p = "/" + std::string(pu_uchar_array_str(&out)) + "/";
        check(p.find("/../") == std::string::npos);
        check(strlen(pu_uchar_array_str(&out)) + 1 == out.used);
    }
    pu_param list;
    pu_str_array_init(&list);
    pu_uri_parse_query2(text, &list);
    pu_str_array_free(&list);
    pu_uri_free(&uri);
    pu_uri_free(&again);
    pu_array_free(&out);
}

void fuzz_mime(const char *text) {
    char buf[64];
    pu_mime_type_major_equal(text, "audio");
    pu_mime_type_sub_equal(text, "mpeg");
    pu_mime_type_get_parameter_value(text, "charset", buf, sizeof buf);
    pu_mime_type_get_major(text, buf, sizeof buf);
    pu_mime_type_get_sub(text, buf, sizeof buf);
    pu_soapaction action;
    pu_soapaction_init(&action);
    if (pu_soapaction_parse(&action, text)) check(*action.service_type != '\0');
    pu_soapaction_free(&action);
}

void fuzz_soap(const char *text, size_t length, bool response) {
    pu_param args;
    pu_str_array_init(&args);
    bool ok = response ? pu_soap_envelope_parse_response(&args, text, length)
                       : pu_soap_envelope_parse_request(&args, text, length);
    if (ok) check(pu_array_count(&args.list) % 2 == 0);
    pu_str_array_free(&args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            fuzz_uri(text.c_str());
            break;
        case 1:
            fuzz_mime(text.c_str());
            break;
        default:
            fuzz_soap(text.data(), text.size(), data[0] % 4 == 3);
            break;
    }
    return 0;
}
