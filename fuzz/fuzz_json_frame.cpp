// Fuzzes what the JSON control services read from outside: request parameters as a URI query
// and as a body (json_read_params), and the comma-separated lists of ContentDirectory replies
// through the readers that turn them into JSON. Every JSON text written must parse with
// RapidJSON (validating UTF-8) whenever its input texts are valid UTF-8, and give back exactly
// the strings that went in. The first byte chooses the path; the rest is the input, split at
// the first NUL where two texts are needed.
#include <rapidjson/document.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "control/cdsj.h"
#include "control/json_frame.h"
#include "upnp/pupnp_dvc_service.h"
#include "util/http/pu_uri.h"
#include "util/pu_csv.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // n counts the continuation bytes after the lead byte, and cp starts with the lead byte's
        // payload bits. A lone continuation byte (0x80 to 0xbf) matches none of the lead patterns
        // and ends in the final else.
        size_t n = 0;
        uint32_t cp = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xe0) == 0xc0) {
            n = 1;
            cp = b & 0x1f;
        } else if ((b & 0xf0) == 0xe0) {
            n = 2;
            cp = b & 0x0f;
        } else if ((b & 0xf8) == 0xf0) {
            n = 3;
            cp = b & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + n, so that index must lie inside the string. E2
        // 82 at the end of the text gives i + 2 equal to the size and is refused before the loop
        // reads past it.
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xc0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (c & 0x3f);
        }
        // Smallest code point that needs n continuation bytes; anything below it is an overlong
        // form. C0 80 decodes to 0 with n = 1, and 0 < 0x80 refuses it.
        const uint32_t min[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += n + 1;
    }
    return true;
}

// Takes the length from the value, so a string holding U+0000 is compared whole instead of ending
// at its first NUL.
std::string string_of(const rapidjson::Value &v) {
    return std::string(v.GetString(), v.GetStringLength());
}

bool parses(const std::string &text, rapidjson::Document *d) {
    d->Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
    return !d->HasParseError();
}

// The expected items for check_lists; a text that pu_csv_split refuses gives an empty vector.
std::vector<std::string> split(const std::string &text) {
    std::vector<std::string> out;
    pu_str_array items;
    pu_str_array_init(&items);
    if (pu_csv_split(text.c_str(), &items)) {
        for (uint32_t i = 0; i < pu_array_count(&items.list); ++i) {
            out.emplace_back(pu_str_array_get_pos(&items, i));
        }
    }
    pu_str_array_free(&items);
    return out;
}

// The writer runs on every input, invalid UTF-8 included; only the round trip is limited to valid
// text, since the validating parse would reject the rest.
void check_string(const std::string &text) {
    std::string out;
    json_write_string(&out, text);
    if (!valid_utf8(text)) return;
    rapidjson::Document d;
    if (!parses(out, &d) || !d.IsString() || string_of(d) != text) abort();
}

void check_params(const std::string &text, bool as_body) {
    pu_uri uri;
    pu_uri_init(&uri);
    const std::string target =
        as_body ? "/json/cds/language/set" : "/json/cds/language/set?" + text;
    // The target goes to the parser as a C string, so a NUL in a query would cut it short. The
    // same test also skips bodies that contain a NUL.
    if (text.find('\0') == std::string::npos && pu_uri_parse(&uri, target.c_str())) {
        pupnp_dvc_service_http_request request{};
        request.method = "POST";
        request.uri = &uri;
        request.body = as_body ? reinterpret_cast<const uint8_t *>(text.data()) : nullptr;
        request.body_length = as_body ? static_cast<uint32_t>(text.size()) : 0;
        pu_param params;
        pu_str_array_init(&params);
        const char *status = nullptr;
        if (json_read_params(&request, &params, &status)) {
            // Success must bring at least one parameter, and a refusal must set a status; either
            // one missing aborts.
            if (pu_param_length(&params) == 0) abort();
            for (uint32_t i = 0; i < pu_param_length(&params); ++i) {
                check_string(pu_param_get_value(&params, static_cast<int32_t>(i)));
            }
        } else if (status == nullptr) {
            abort();
        }
        pu_str_array_free(&params);
    }
    pu_uri_free(&uri);
}

void check_lists(const std::string &first, const std::string &second) {
    // Both texts must be valid before any output is checked. The writers stand left of the && and
    // so run on invalid text too.
    const bool utf8 = valid_utf8(first) && valid_utf8(second);
    const std::vector<std::string> a = split(first);
    const std::vector<std::string> b = split(second);
    std::string out;
    rapidjson::Document d;
    if (cdsj_write_shared_folders(first.c_str(), &out) && utf8) {
        // Parsing comes first in the condition, as the member lookup needs a parsed object. The
        // document and the output string are reused by all four writers, so text left over from an
        // earlier one would make the next parse fail.
        if (!parses(out, &d) || d["sharedFolders"].Size() != a.size()) abort();
        for (rapidjson::SizeType i = 0; i < a.size(); ++i) {
            if (string_of(d["sharedFolders"][i]) != a[i]) abort();
        }
    }
    if (cdsj_write_shared_folders2(first.c_str(), second.c_str(), &out) && utf8) {
        // Paths and media types are paired by position, so accepting lists of different lengths
        // counts as a failure.
        if (!parses(out, &d) || d["sharedFolders"].Size() != a.size() || a.size() != b.size()) {
            abort();
        }
        for (rapidjson::SizeType i = 0; i < a.size(); ++i) {
            const rapidjson::Value &item = d["sharedFolders"][i];
            if (string_of(item["path"]) != a[i] || !item["mediaType"].IsUint()) abort();
        }
    }
    if (cdsj_write_shared_types(first.c_str(), second.c_str(), &out) && utf8) {
        if (!parses(out, &d) || d["sharedTypes"].Size() != a.size()) abort();
        for (rapidjson::SizeType i = 0; i < a.size(); ++i) {
            const rapidjson::Value &item = d["sharedTypes"][i];
            if (string_of(item["extension"]) != a[i] || string_of(item["mimeType"]) != b[i]) {
                abort();
            }
        }
    }
    if (cdsj_write_language(first.c_str(), &out) && utf8) {
        // The language is compared with the whole text, not with split items, so a comma in it has
        // to survive.
        if (!parses(out, &d) || string_of(d["language"]) != first) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            check_params(input, false);
            break;
        case 1:
            check_params(input, true);
            break;
        case 2: {
            const size_t nul = input.find('\0');
            // Without a NUL, the npos length makes the first text the entire input and the second
            // stays empty.
            const std::string first = input.substr(0, nul);
            const std::string second = nul == std::string::npos ? "" : input.substr(nul + 1);
            // The list writers take C strings, so a further NUL would hide the tail from them
            // while valid_utf8 still saw it.
            if (second.find('\0') == std::string::npos) check_lists(first, second);
            break;
        }
        default:
            check_string(input);
            break;
    }
    return 0;
}
