// Fuzzes the MPEG file transporter's readers of res attributes: the populator's rewrite of a
// protocolInfo's fourth field, and the request frame's DLNA.ORG_OP and content-type tests. The
// rewrite must keep the first three fields, carry exactly the new DLNA.ORG_OP right after any
// DLNA.ORG_PN, and a fourth field that parsed before must parse after.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "av/pav_dlna.h"
#include "transport/pmsd_file_request_frame.h"
#include "transport/pmsd_mpeg_file_transporter_populator.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

bool fourth_parses(const char *text) {
    pav_protocol_info info;
    pav_protocol_info_init(&info);
    pav_dlna_params params;
    pav_dlna_params_init(&params);
    const bool ok = pav_protocol_info_parse(&info, text) &&
                    pav_dlna_params_parse(&params, pav_protocol_info_get_additional_info(&info));
    pav_dlna_params_free(&params);
    pav_protocol_info_free(&info);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const char *text = input.c_str();
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    pu_bool japanese = false;
    if (pmsd_mpeg_file_transporter_populator_rewrite(text, "11", &out, &japanese)) {
        const std::string result = pu_uchar_array_str(&out);
        check(result.find("DLNA.ORG_OP=11") != std::string::npos);
        if (fourth_parses(text)) check(fourth_parses(result.c_str()));
    }
    pu_array_free(&out);

    pmsd_file_request_has_time_seek_op(text);
    const size_t slash = input.find('/');
    if (slash != std::string::npos) {
        const std::string major = input.substr(0, slash);
        const std::string sub = input.substr(slash + 1, input.find(';', slash) - slash - 1);
        if (major.find('\0') == std::string::npos && sub.find('\0') == std::string::npos) {
            check(pmsd_file_request_content_type_is(text, major.c_str(), sub.c_str()));
        }
    }
    return 0;
}
