// The software code's check value and the check of a peer's description (see the header). The
// description is read without namespace processing, as the description sender writes it; the
// first UDN element (with or without a prefix) names the device, and the texts are taken with
// their surrounding white space removed.
#include "upnp/pupnp_dvcdsc_software_code.h"

#include <expat.h>
#include <string.h>

#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/pu_md5.h"
#include "util/pu_str.h"
#include "util/pu_xml_expat.h"

namespace {

// The MD5 input block size in bytes, which HMAC uses as the width of its padded key.
constexpr size_t kBlock = 64;
constexpr const char *kUdn = "UDN";

// Computes HMAC-MD5 over the three messages as if they were joined, so no joined copy is needed.
// The digest doesn't show where one part ends and the next begins; a caller that needs the
// boundary must pass a separator as one of the parts.
void hmac_md5(const char *key, const void *message1, size_t length1, const void *message2,
              size_t length2, const void *message3, size_t length3, uint8_t digest[16]) {
    // The zero fill is the key padding HMAC requires: a 20-byte key leaves 44 zero bytes, and a
    // key over 64 bytes becomes its 16-byte digest followed by 48 zeros.
    uint8_t block[kBlock] = {0};
    size_t key_length = pu_str_len(key);
    if (key_length > kBlock) {
        pu_md5 ctx;
        pu_md5_init(&ctx);
        pu_md5_write(&ctx, key, key_length);
        pu_md5_final(&ctx, block);
    } else {
        memcpy(block, key, key_length);
    }
    uint8_t pad[kBlock];
    for (size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
    pu_md5 inner;
    pu_md5_init(&inner);
    pu_md5_write(&inner, pad, kBlock);
    pu_md5_write(&inner, message1, length1);
    pu_md5_write(&inner, message2, length2);
    pu_md5_write(&inner, message3, length3);
    uint8_t inner_digest[16];
    pu_md5_final(&inner, inner_digest);
    // Derived again from block, not from the inner pad, so the one buffer can serve both passes.
    for (size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
    pu_md5 outer;
    pu_md5_init(&outer);
    pu_md5_write(&outer, pad, kBlock);
    pu_md5_write(&outer, inner_digest, sizeof(inner_digest));
    pu_md5_final(&outer, digest);
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The text without surrounding white space, NUL-terminated in place.
const char *trimmed(pu_uchar_array *text) {
    if (!pu_uchar_array_cat0(text)) return nullptr;
    char *s = static_cast<char *>(text->data);
    size_t n = pu_str_len(s);
    while (n > 0 && is_space(s[n - 1])) s[--n] = '\0';
    size_t start = 0;
    while (start < n && is_space(s[start])) ++start;
    // Points into the array's own buffer, so the result is valid only until the array is changed
    // or freed.
    return s + start;
}

// Compares what follows the first colon, so "UDN" and "x:UDN" both match.
bool is_udn(const char *name) {
    const char *colon = strchr(name, ':');
    return strcmp(colon == nullptr ? name : colon + 1, kUdn) == 0;
}

struct reader {
    pu_uchar_array udn;
    pu_uchar_array code;
    pu_uchar_array sum;
    bool have_udn;
    bool have_element;
    bool have_sum;
    // Set when an append or copy fails. Parsing carries on, and the caller tests the flag
    // afterwards.
    bool failed;
    int collecting;  // 1 the UDN, 2 the code, 0 nothing
    uint32_t depth;  // of the element being collected, counting nested ones
};

void XMLCALL on_start(void *data, const XML_Char *name, const XML_Char **attributes) {
    reader *r = static_cast<reader *>(data);
    // Elements nested in a collected one are only counted, so a UDN inside the code element is not
    // taken for the device's.
    if (r->collecting != 0) {
        ++r->depth;
        return;
    }
    if (!r->have_udn && is_udn(name)) {
        r->collecting = 1;
        r->depth = 1;
        pu_array_truncate(&r->udn);
    } else if (!r->have_element && strcmp(name, PUPNP_DVCDSC_SOFTWARE_CODE_ELEMENT) == 0) {
        r->collecting = 2;
        r->depth = 1;
        r->have_element = true;
        for (const XML_Char **a = attributes; a[0] != nullptr; a += 2) {
            if (strcmp(a[0], PUPNP_DVCDSC_SOFTWARE_CODE_SUM) != 0) continue;
            r->have_sum = true;
            if (!pu_uchar_array_copys0(&r->sum, a[1])) r->failed = true;
            break;
        }
    }
}

void XMLCALL on_end(void *data, const XML_Char *) {
    reader *r = static_cast<reader *>(data);
    // The depth is touched only while collecting. For <UDN>a<b/>c</UDN> it runs 1, 2, 1, 0, and
    // only the last step ends the collection.
    if (r->collecting == 0 || --r->depth != 0) return;
    if (r->collecting == 1) r->have_udn = true;
    r->collecting = 0;
}

void XMLCALL on_text(void *data, const XML_Char *s, int length) {
    reader *r = static_cast<reader *>(data);
    // Keeps only the element's direct text: "a<b>x</b>c" yields "ac". Expat may deliver one text
    // in several calls, hence the append.
    if (r->collecting == 0 || r->depth != 1) return;
    pu_uchar_array *target = r->collecting == 1 ? &r->udn : &r->code;
    if (!pu_array_catn(target, s, static_cast<uint32_t>(length))) r->failed = true;
}

}  // namespace

void pupnp_dvcdsc_software_code_init(pupnp_dvcdsc_software_code *check) {
    check->result = PUPNP_DVCDSC_SOFTWARE_CODE_NONE;
    pu_str_array_init(&check->codes);
}

void pupnp_dvcdsc_software_code_free(pupnp_dvcdsc_software_code *check) {
    pu_str_array_free(&check->codes);
}

// Keys the HMAC with the code and feeds it the Date header's value, a newline and the UDN. Fails
// when there is no Date header, or when the UDN or code is empty.
pu_bool pupnp_dvcdsc_software_code_calc_sum(const pu_str_array *headers, const char *udn,
                                            const char *code, pu_uchar_array *out) {
    if (out == nullptr || udn == nullptr || code == nullptr || *udn == '\0' || *code == '\0') {
        return false;
    }
    const char *date = pu_http_header_get_value2(headers, pu_http_header_date());
    if (date == nullptr) return false;
    uint8_t digest[16];
    hmac_md5(code, date, pu_str_len(date), "\n", 1, udn, pu_str_len(udn), digest);
    char hex[PUPNP_DVCDSC_SOFTWARE_CODE_SUM_LENGTH + 1];
    // Byte i fills positions 2 * i and 2 * i + 1, so 16 bytes give 32 digits.
    for (size_t i = 0; i < sizeof(digest); ++i) pu_str_fmt_0xint8(hex + 2 * i, digest[i], 2);
    hex[PUPNP_DVCDSC_SOFTWARE_CODE_SUM_LENGTH] = '\0';
    // The parser compares sums with strcmp, so the case of the digits matters.
    pu_str_case_lower(hex);
    return pu_uchar_array_copys0(out, hex);
}

// The return value tells whether the description could be read and names a device; it doesn't tell
// whether the sum matched. A description without the code element returns true with the result
// left at NONE.
pu_bool pupnp_dvcdsc_software_code_parser_parse(const char *text, uint32_t length,
                                                const pu_str_array *headers,
                                                pupnp_dvcdsc_software_code *check) {
    if (text == nullptr || check == nullptr) return false;
    pu_str_array_truncate(&check->codes);
    check->result = PUPNP_DVCDSC_SOFTWARE_CODE_NONE;
    reader r{};
    pu_uchar_array_init(&r.udn);
    pu_uchar_array_init(&r.code);
    pu_uchar_array_init(&r.sum);
    XML_Parser xml = pu_xml_expat_create(nullptr, 0);
    bool ok = xml != nullptr;
    if (ok) {
        XML_SetUserData(xml, &r);
        XML_SetElementHandler(xml, on_start, on_end);
        XML_SetCharacterDataHandler(xml, on_text);
        // XML_TRUE marks the text as complete, so a document that breaks off early is an error.
        ok = pu_xml_expat_parse(xml, text, static_cast<int>(length), XML_TRUE) == XML_STATUS_OK &&
             !r.failed;
        XML_ParserFree(xml);
    }
    const char *udn = ok && r.have_udn ? trimmed(&r.udn) : nullptr;
    ok = udn != nullptr && *udn != '\0';
    if (ok && r.have_element) {
        const char *code = trimmed(&r.code);
        // The codes are split out before the sum is checked, so they are also filled for
        // NOT_VERIFIED; callers must look at the result as well.
        ok = code != nullptr && pu_str_split_by_char(code, ',', &check->codes);
        // Stays in place when the sum attribute or Date header is absent, the code is empty, or
        // the sums differ.
        check->result = PUPNP_DVCDSC_SOFTWARE_CODE_NOT_VERIFIED;
        pu_uchar_array expected;
        pu_uchar_array_init(&expected);
        if (ok && r.have_sum &&
            pupnp_dvcdsc_software_code_calc_sum(headers, udn, code, &expected) &&
            strcmp(pu_uchar_array_str(&expected), pu_uchar_array_str(&r.sum)) == 0) {
            check->result = PUPNP_DVCDSC_SOFTWARE_CODE_VERIFIED;
        }
        pu_array_free(&expected);
    }
    // Released last because udn and code point into these buffers.
    pu_array_free(&r.udn);
    pu_array_free(&r.code);
    pu_array_free(&r.sum);
    return ok;
}
