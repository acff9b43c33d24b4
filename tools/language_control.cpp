// language-control (see tools/language_control.h). The mode is chosen by the first letter of
// the second argument; the language code is passed on unchecked, since the server decides what
// it takes. The request carries Content-Length, the XML content type and SOAPACTION, and no
// User-Agent or Connection header. The control URL must name the box itself.
#include "tools/language_control.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "server/cds/pmsd_cds_action.h"
#include "tools/control_client.h"
#include "upnp/pupnp_soap.h"
#include "upnp/pupnp_soap_fault.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_client.h"
#include "util/http/pu_http_header.h"
#include "util/pu_log.h"
#include "util/pu_param.h"

namespace {

// Turns a command line into one SOAP request and the answer into printed text and an exit status.
// language_control_main picks an action name, and language_control_invoke finds its row in
// kActions, which supplies the functions that build the request and read the reply. The buffers of
// the call belong to an exchange object and are freed with it, so the result leaves as a copy in
// the caller's string. A failed step yields false, which main reports as ERROR and status 1.
constexpr const char *kTag = "language_control";
constexpr uint32_t kVersion = 1;

struct language_control_client {
    std::string url;
    std::string service_type;
};

bool language_control_client_set_url(language_control_client *c, const char *url) {
    c->url = url;
    return true;
}

bool language_control_client_set_service_type(language_control_client *c, const char *type) {
    c->service_type = type;
    return true;
}

// The unused second parameter gives both make functions the same signature, as the action table
// requires.
pu_bool language_control_make_get_language(pu_uchar_array *body, const char *) {
    return pmsd_cds_make_x_get_language(body, kVersion);
}
pu_bool language_control_make_set_language(pu_uchar_array *body, const char *language) {
    return pmsd_cds_make_x_set_language(body, kVersion, language);
}
// Appends a copy to out, because params and the reply body are freed when the invocation ends. A
// response that parses but has no language counts as success and adds nothing.
pu_bool language_control_parse_get_language(const char *body, size_t length, pu_param *params,
                                            std::string *out) {
    const char *language = nullptr;
    if (!pmsd_cds_parse_x_get_language_response(body, length, params, &language)) return false;
    *out += language != nullptr ? language : "";
    return true;
}

// One row per action. A null parse means that a successful reply carries nothing to hand back, so
// its body is not looked at.
struct language_control_action {
    const char *(*name)(void);
    pu_bool (*make)(pu_uchar_array *body, const char *language);
    pu_bool (*parse)(const char *body, size_t length, pu_param *params, std::string *out);
};

const language_control_action kActions[] = {
    {pmsd_cds_action_name_x_get_language, language_control_make_get_language,
     language_control_parse_get_language},
    {pmsd_cds_action_name_x_set_language, language_control_make_set_language, nullptr},
};

// Scope-lived buffers of one invocation.
struct exchange {
    pu_http_client http;
    // The constructor does not set up http, so this flag tells the destructor whether there is a
    // client to free. It must be set from the result of pu_http_client_init.
    bool http_ready = false;
    pu_str_array headers;
    pu_uchar_array body, reply;
    pu_param params;
    exchange() {
        pu_str_array_init(&headers);
        pu_uchar_array_init(&body);
        pu_uchar_array_init(&reply);
        pu_str_array_init(&params);
    }
    ~exchange() {
        if (http_ready) pu_http_client_free(&http);
        pu_str_array_free(&headers);
        pu_array_free(&body);
        pu_array_free(&reply);
        pu_str_array_free(&params);
    }
    exchange(const exchange &) = delete;
    exchange &operator=(const exchange &) = delete;
};

bool language_control_invoke(const language_control_client *c, const char *action_name,
                             const char *language, std::string *out) {
    const language_control_action *action = nullptr;
    for (const language_control_action &a : kActions) {
        if (strcmp(a.name(), action_name) == 0) action = &a;
    }
    if (action == nullptr) return false;
    exchange x;
    // An empty body is refused here because the subtraction below would wrap to 4294967295. With
    // 300 bytes used, the length sent is 299.
    if (!action->make(&x.body, language) || x.body.failed || x.body.used == 0) return false;
    const uint32_t length = x.body.used - 1;  // the NUL is not sent
    char status[PU_HTTP_CLIENT_STATUS_SIZE] = {};
    x.http_ready = pu_http_client_init(&x.http, 8192, 256);
    // The steps run left to right and stop at the first failure. The POST has to stay last: by
    // then the headers are complete and the URL has passed the loopback check, so a refused URL
    // means nothing is sent.
    if (!x.http_ready ||
        !pu_http_header_set_uint32(&x.headers, pu_http_header_content_length(), length, true) ||
        !pu_http_header_set_content_type_xml(&x.headers, true) ||
        !pupnp_soap_header_set_soapaction(&x.headers, c->service_type.c_str(), action_name) ||
        !tools_set_box_url(&x.http, c->url.c_str()) ||
        !tools_post(&x.http, &x.headers, pu_uchar_array_str(&x.body), status, &x.reply)) {
        return false;
    }
    const char *text = static_cast<const char *>(x.reply.data);
    // Any status in the 200 range counts as success.
    if (status[0] == '2') {
        return action->parse == nullptr || action->parse(text, x.reply.used, &x.params, out);
    }
    const char *code = nullptr, *description = nullptr;
    // The codes are logged when the reply parses as a SOAP fault; with or without one, the call
    // fails.
    if (pupnp_soap_parse_error_response(text, x.reply.used, &x.params, &code, &description)) {
        pu_log_wv(kTag, "http error code: %s", status);
        pu_log_wv(kTag, "soap error code: %s", code != nullptr ? code : "");
    }
    return false;
}

void usage(const char *program) {
    fprintf(stderr, "Usage: %s control_url (g[et]|s[et]) [(en|ja)]\n", program);
    fprintf(stderr, " get  : get current cds language code.\n");
    fprintf(stderr, " set  : set cds language code. language code must be en or ja.\n");
    fprintf(stderr, "ERROR\n");
}

}  // namespace

// Accepts three or four arguments, counting the program name. The URL is not checked here but
// during the invocation, so a bad one ends in ERROR without the usage text.
int language_control_main(int argc, char **argv) {
    tools_ignore_sigpipe();
    const char *program = argc > 0 ? argv[0] : "language-control";
    // "g", "get" and any other word starting with g select reading. An empty word gives the NUL
    // character and so the usage text, as does a wrong argument count.
    const char mode = argc >= 3 && argc <= 4 ? argv[2][0] : '\0';
    // Setting needs the language argument, since argv[3] is passed on below; reading ignores one
    // if given.
    if (mode != 'g' && !(mode == 's' && argc == 4)) {
        usage(program);
        return 1;
    }
    language_control_client client;
    language_control_client_set_url(&client, argv[1]);
    language_control_client_set_service_type(&client,
                                             "urn:schemas-upnp-org:service:ContentDirectory:1");
    std::string out;
    const bool ok =
        mode == 'g'
            ? language_control_invoke(&client, pmsd_cds_action_name_x_get_language(), nullptr, &out)
            : language_control_invoke(&client, pmsd_cds_action_name_x_set_language(), argv[3],
                                      &out);
    if (!ok) {
        fprintf(stderr, "ERROR\n");
        return 1;
    }
    // A successful set prints nothing, so its exit status is the sign of success.
    if (mode == 'g') printf("%s\n", out.c_str());
    return 0;
}
