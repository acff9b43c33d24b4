// share-control (see tools/share_control.h). Each action is one row: its name, the argument
// count of its command line, the usage text, the request maker and the response parser of the
// action's codec, with up to two inputs from the command line and up to three outputs printed
// before "SUCCESS". The control URL must name the box itself; arguments reach the request only
// through the codecs, which encode them.
#include "tools/share_control.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "av/pav_urn.h"
#include "server/cds/pmsd_cds_action.h"
#include "tools/control_client.h"
#include "upnp/pupnp_soap.h"
#include "upnp/pupnp_soap_fault.h"
#include "util/http/pu_http_client.h"
#include "util/http/pu_http_header.h"
#include "util/pu_param.h"

namespace {

// Turns one command line into one SOAP request and reports the reply. A table drives it: the row
// matched by action name gives the exact argument count, the function that writes the request body
// and the one that reads the response. The client struct owns the connection, headers and buffers;
// its setup must come first, then the control URL, then the invoke. Output text is gathered in a
// string and reaches stdout only once the whole exchange has succeeded, while a failure ends with
// ERROR on stderr and exit status 1.
constexpr uint32_t kVersion = 1;
constexpr const char *kServiceType = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr const char *kUserAgent = "DLNADOC/1.50";

// The name is a function, called at each lookup, because that is how the codec hands out action
// names. make returns false when the body cannot be built, parse when the response cannot be read.
struct share_control_action {
    const char *(*name)(void);
    int argc;  // the program name included
    // A printf format, not plain text: it must hold exactly one %s, which usage() fills with the
    // action name.
    const char *usage;
    // in always has two entries, NULL where the command line gave nothing. A maker may read only
    // what its row's argc guarantees: in[0] needs 4, in[1] needs 5.
    pu_bool (*make)(pu_uchar_array *body, const char *const *in);
    // Reads the outputs; prints them (into out) when it succeeds.
    pu_bool (*parse)(const char *body, size_t length, pu_param *params, std::string *out);
};

// The codec function is a template argument, so each instantiation is a plain function of the type
// the row stores.
template <pu_bool (*maker)(pu_uchar_array *, uint32_t, const char *)>
pu_bool make_path(pu_uchar_array *body, const char *const *in) {
    return maker(body, kVersion, in[0]);
}
template <pu_bool (*maker)(pu_uchar_array *, uint32_t)>
pu_bool make_none(pu_uchar_array *body, const char *const *) {
    return maker(body, kVersion);
}
// For actions without outputs: the string is left untouched, so SUCCESS is all that gets printed.
template <pu_bool (*parser)(const char *, size_t, pu_param *)>
pu_bool parse_none(const char *body, size_t length, pu_param *params, std::string *) {
    return parser(body, length, params);
}

// The order on the command line is the codec's order. "mp3,flac audio/mpeg,audio/flac" gives in[0]
// the extensions and in[1] the MIME types.
pu_bool make_set_types(pu_uchar_array *body, const char *const *in) {
    return pmsd_cds_make_x_set_shared_file_type_list(body, kVersion, in[0], in[1]);
}
pu_bool make_remove_types(pu_uchar_array *body, const char *const *in) {
    return pmsd_cds_make_x_remove_shared_file_type_list(body, kVersion, in[0]);
}

// out is written only after the codec accepted the response. A NULL output prints as an empty
// value, since building a std::string from NULL is undefined.
pu_bool parse_folder_list(const char *body, size_t length, pu_param *params, std::string *out) {
    const char *list = nullptr;
    if (!pmsd_cds_parse_x_get_shared_folder_list_response(body, length, params, &list))
        return false;
    *out = std::string("PathList: ") + (list ? list : "") + "\n";
    return true;
}

pu_bool parse_type_list(const char *body, size_t length, pu_param *params, std::string *out) {
    const char *extensions = nullptr, *types = nullptr;
    if (!pmsd_cds_parse_x_get_shared_file_type_list_response(body, length, params, &extensions,
                                                             &types))
        return false;
    *out = std::string("FileExtensionList: ") + (extensions ? extensions : "") + "\n" +
           "MimeTypeList: " + (types ? types : "") + "\n";
    return true;
}

// The progress is signed and printed as received, so -5 gives "Progress: -5".
pu_bool parse_sync_status(const char *body, size_t length, pu_param *params, std::string *out) {
    const char *status = nullptr, *path = nullptr;
    int32_t progress = 0;
    if (!pmsd_cds_parse_x_sync_status_response(body, length, params, &status, &path, &progress))
        return false;
    *out = std::string("Status: ") + (status ? status : "") + "\nPath: " + (path ? path : "") +
           "\nProgress: " + std::to_string(progress) + "\n";
    return true;
}

// The row order is also the order of the usage lines. argc is 3 (program, URL, action) plus the
// action's own arguments, so one path makes 4 and the two type lists make 5.
const share_control_action kActions[] = {
    {pmsd_cds_action_name_x_share_folder, 4, "    %s : share specified folder.\n",
     make_path<pmsd_cds_make_x_share_folder>, parse_none<pmsd_cds_parse_x_share_folder_response>},
    {pmsd_cds_action_name_x_unshare_folder, 4, "    %s : unshare specified folder.\n",
     make_path<pmsd_cds_make_x_unshare_folder>,
     parse_none<pmsd_cds_parse_x_unshare_folder_response>},
    {pmsd_cds_action_name_x_share_folder2, 4,
     "    %s : share specified folder. (after unsharing the folder, the data doesn't remove "
     "from the database)\n",
     make_path<pmsd_cds_make_x_share_folder2>, parse_none<pmsd_cds_parse_x_share_folder2_response>},
    {pmsd_cds_action_name_x_unshare_folder2, 4,
     "    %s : unshare specified folder. (and forcibly remove the data from the database)\n",
     make_path<pmsd_cds_make_x_unshare_folder2>,
     parse_none<pmsd_cds_parse_x_unshare_folder2_response>},
    {pmsd_cds_action_name_x_get_shared_folder_list, 3, "    %s : list shared folder(s).\n",
     make_none<pmsd_cds_make_x_get_shared_folder_list>, parse_folder_list},
    {pmsd_cds_action_name_x_set_shared_file_type_list, 5, "    %s : set shared file type(s).\n",
     make_set_types, parse_none<pmsd_cds_parse_x_set_shared_file_type_list_response>},
    {pmsd_cds_action_name_x_remove_shared_file_type_list, 4,
     "    %s : remove shared file type(s).\n", make_remove_types,
     parse_none<pmsd_cds_parse_x_remove_shared_file_type_list_response>},
    {pmsd_cds_action_name_x_get_shared_file_type_list, 3, "    %s : list shared file type(s).\n",
     make_none<pmsd_cds_make_x_get_shared_file_type_list>, parse_type_list},
    {pmsd_cds_action_name_x_sync_directory, 4, "    %s : synchronize specified directory.\n",
     make_path<pmsd_cds_make_x_sync_directory>,
     parse_none<pmsd_cds_parse_x_sync_directory_response>},
    {pmsd_cds_action_name_x_sync_suspend, 3, "    %s : suspend synchronize process.\n",
     make_none<pmsd_cds_make_x_sync_suspend>, parse_none<pmsd_cds_parse_x_sync_suspend_response>},
    {pmsd_cds_action_name_x_sync_resume, 3, "    %s : resume synchronize process.\n",
     make_none<pmsd_cds_make_x_sync_resume>, parse_none<pmsd_cds_parse_x_sync_resume_response>},
    {pmsd_cds_action_name_x_sync_status, 3, "    %s : get status of synchronize process.\n",
     make_none<pmsd_cds_make_x_sync_status>, parse_sync_status},
};

void usage(const char *program) {
    fprintf(stderr, "Usage: %s control_url action_name [args..]\n", program);
    fprintf(stderr, "  [Available action]\n");
    for (const share_control_action &a : kActions) fprintf(stderr, a.usage, a.name());
    fprintf(stderr, "ERROR\n");
}

// Everything one request needs, released together whichever step fails.
struct share_control_client {
    // Kept as text: invoke tests the first character for the 2xx class and the whole string for
    // 500.
    char status[PU_HTTP_CLIENT_STATUS_SIZE] = {};
    std::string fault_code, fault_description;
    pu_http_client http;
    pu_str_array headers;
    pu_uchar_array body, reply;
    pu_param params;
    // Set only when the HTTP client was initialised, because the constructor leaves http alone and
    // the destructor must not free it in that state.
    bool http_ready = false;

    // The arrays are prepared here rather than in the init function, as the destructor frees them
    // unconditionally, even after a failed init.
    share_control_client() {
        pu_str_array_init(&headers);
        pu_uchar_array_init(&body);
        pu_uchar_array_init(&reply);
        pu_str_array_init(&params);
    }
    ~share_control_client() {
        if (http_ready) pu_http_client_free(&http);
        pu_str_array_free(&headers);
        pu_array_free(&body);
        pu_array_free(&reply);
        pu_str_array_free(&params);
    }
    // A copy would share the array storage, and both destructors would free it.
    share_control_client(const share_control_client &) = delete;
    share_control_client &operator=(const share_control_client &) = delete;
};

// Sets the headers that are the same for every action; the SOAPACTION header depends on the row
// and is added by invoke. The result of the client setup is stored before anything else can fail,
// so the destructor knows what to release.
bool share_control_client_init(share_control_client *c) {
    c->http_ready = pu_http_client_init(&c->http, 8192, 256);
    return c->http_ready &&
           pu_http_header_set_str(&c->headers, pu_http_header_connection(), "close", false) &&
           pupnp_soap_header_set_content_type(&c->headers) &&
           pupnp_soap_header_set_user_agent(&c->headers, kUserAgent);
}

// Builds and posts the request, then picks the parser by status. It returns true only for a 2xx
// reply that the action's parser accepted.
bool share_control_client_invoke(share_control_client *c, const share_control_action &a,
                                 const char *const *in, std::string *out) {
    c->status[0] = '\0';
    c->fault_code.clear();
    c->fault_description.clear();
    // The steps run left to right and stop at the first failure, so a body that is marked failed
    // or is empty is never posted.
    if (!pupnp_soap_header_set_soapaction(&c->headers, kServiceType, a.name()) ||
        !a.make(&c->body, in) || c->body.failed || c->body.used == 0 ||
        !tools_post(&c->http, &c->headers, pu_uchar_array_str(&c->body), c->status, &c->reply)) {
        return false;
    }
    const char *text = static_cast<const char *>(c->reply.data);
    if (c->status[0] == '2') return a.parse(text, c->reply.used, &c->params, out);
    // A 500 may carry a SOAP fault. Its texts are copied into the client's own strings, with NULL
    // stored as empty, and the call still returns false.
    if (strcmp(c->status, "500") == 0) {
        const char *code = nullptr, *description = nullptr;
        if (pupnp_soap_parse_error_response(text, c->reply.used, &c->params, &code, &description)) {
            c->fault_code = code ? code : "";
            c->fault_description = description ? description : "";
        }
    }
    return false;
}

}  // namespace

int share_control_main(int argc, char **argv) {
    // Has to come before the network is used: a write to a connection the peer has closed would
    // otherwise raise SIGPIPE and end the program before it could print ERROR.
    tools_ignore_sigpipe();
    const char *program = argc > 0 ? argv[0] : "share-control";
    const share_control_action *action = nullptr;
    if (argc >= 3) {
        for (const share_control_action &a : kActions) {
            // The match is exact and case-sensitive, so x_sharefolder finds no row and leads to
            // the usage text.
            if (strcmp(argv[2], a.name()) == 0) action = &a;
        }
    }
    // The NULL test must stay first, since the second test reads the row. "X_SetSharedFileTypeList
    // mp3" arrives with argc 4 against the row's 5 and is refused here, before a client exists.
    if (action == nullptr || argc != action->argc) {
        usage(program);
        return 1;
    }
    share_control_client client;
    std::string out;
    const char *in[2] = {argc > 3 ? argv[3] : nullptr, argc > 4 ? argv[4] : nullptr};
    // The URL needs an initialised HTTP client, and the post needs the URL, so this order is
    // fixed.
    if (!share_control_client_init(&client) || !tools_set_box_url(&client.http, argv[1]) ||
        !share_control_client_invoke(&client, *action, in, &out)) {
        fprintf(stderr, "ERROR\n");
        return 1;
    }
    fputs(out.c_str(), stdout);
    fputs("SUCCESS\n", stdout);
    return 0;
}
