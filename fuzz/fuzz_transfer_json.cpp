// Fuzzes the TransferTool's content objects as JSON: the input is a DIDL-Lite text, written as
// this server's objects and as another server's, with an age limit of 0 (every rated object
// masked) and without a limit. A reply that succeeds must parse with RapidJSON (validating
// UTF-8) as one JSON object per DIDL-Lite object, and with the limit 0 the title of every
// rated item must be made of "＊" alone.
#include <rapidjson/document.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "transfer/tool/transfer_tool_json.h"
#include "transfer/tool/transfer_tool_pin.h"
#include "util/pu_array.h"

namespace {

const std::string kMask = "\xef\xbc\x8a";

bool only_masks(const rapidjson::Value &title) {
    const std::string t(title.GetString(), title.GetStringLength());
    if (t.size() % kMask.size() != 0) return false;
    for (size_t i = 0; i < t.size(); i += kMask.size()) {
        if (t.compare(i, kMask.size(), kMask) != 0) return false;
    }
    return true;
}

void check(const std::string &didl, uint32_t objects, uint32_t age, bool remote) {
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    pu_uchar_array_cats(&text, "[\r\n");
    const bool ok = transfer_tool_write_didl_json(nullptr, didl.data(), didl.size(), nullptr, &text,
                                                  age, false, nullptr, remote);
    pu_uchar_array_cats(&text, "]");
    const std::string reply(static_cast<const char *>(text.data), pu_array_count(&text));
    pu_array_free(&text);
    if (!ok) return;
    rapidjson::Document d;
    d.Parse<rapidjson::kParseValidateEncodingFlag>(reply.c_str(), reply.size());
    if (d.HasParseError() || !d.IsArray() || d.Size() != objects) abort();
    for (const auto &o : d.GetArray()) {
        if (!o.IsObject() || !o.HasMember("title") || !o["title"].IsString()) abort();
        if (age == 0 && o.HasMember("parentalLock") && !only_masks(o["title"])) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!transfer_tool_json_register_names()) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string didl(reinterpret_cast<const char *>(data), size);
    pu_array parsed;
    pu_array_init(&parsed, sizeof(pav_didl_object));
    const bool parses = pav_didl_parser_packed_parse(didl.data(), didl.size(), &parsed);
    const uint32_t objects = pu_array_count(&parsed);
    pav_didl_object_array_free_object(&parsed);
    if (!parses) return 0;
    for (const bool remote : {false, true}) {
        check(didl, objects, 0, remote);
        check(didl, objects, TRANSFER_TOOL_AGE_UNLIMITED, remote);
    }
    return 0;
}
