// The streaming machinery of the chapter converters (see chapter_converter_private.h).
//
// Decisions a reader would not guess:
// - Expat reads only UTF-8, UTF-16, ISO-8859-1 and US-ASCII itself. Recorders of one maker
//   declare Shift_JIS; any other character set that iconv knows is decoded through expat's
//   unknown-encoding hook, whose byte map is found by converting each lead byte (and, for a
//   byte that starts a longer sequence, each possible second and third byte) once per parse.
//   Expat then hands every converter UTF-8, which is why the copied declaration always says
//   "UTF-8".
// - A converter acts only on the elements of its path (each named as its format names it,
//   inside the elements it expects as parents), and on the first element that opens the
//   output's root: an input of another shape then gives no output rather than one with
//   stray or repeated roots that no reader could parse.
// - The depth limit stops the parse through the error state rather than by stopping expat, so
//   the failure is logged once as what it is and not as a parse error.
#include <errno.h>
#include <string.h>

#include "av/pav_didl_format.h"
#include "transfer/chapter/chapter_converter.h"
#include "transfer/chapter/chapter_converter_private.h"
#include "transfer/tag/tshr_xml.h"
#include "util/charset/pcu_iconv_private.h"
#include "util/pu_log.h"
#include "util/pu_npt.h"
#include "util/pu_str.h"
#include "util/pu_xml.h"
#include "util/pu_xml_expat.h"

namespace {

// The largest output reserved ahead of a conversion.
constexpr uint64_t kReserveMax = 4u * 1024u * 1024u;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void check_output(cc_stream *s) {
    if (s->out->failed) s->error = true;
}

// VersionNum of XML 1.0: "1." and digits. Expat takes more, which the copy would hand on to
// readers that refuse it.
bool is_version(const char *version) {
    if (strncmp(version, "1.", 2) != 0 || version[2] == '\0') return false;
    for (const char *c = version + 2; *c != '\0'; ++c)
        if (*c < '0' || *c > '9') return false;
    return true;
}

void XMLCALL on_declaration(void *user, const XML_Char *version, const XML_Char *encoding, int) {
    cc_stream *s = static_cast<cc_stream *>(user);
    if (s->error) return;
    if (version != nullptr && !is_version(version)) {
        pu_log_ev(s->tag, "parse error: version \"%s\" is no XML 1 version", version);
        s->error = true;
        return;
    }
    pu_uchar_array_cats(s->out, "<?xml");
    if (version != nullptr) pu_xml_attribute_cat(s->out, "version", version);
    if (encoding != nullptr) pu_xml_attribute_cat(s->out, "encoding", "UTF-8");
    pu_uchar_array_cats(s->out, "?>\r\n");
    check_output(s);
}

void XMLCALL on_start(void *user, const XML_Char *name, const XML_Char **attributes) {
    cc_stream *s = static_cast<cc_stream *>(user);
    if (s->error) return;
    if (++s->depth > CC_INPUT_MAX_DEPTH) {
        pu_log_ev(s->tag, "input nested deeper than %u levels at <%s>", CC_INPUT_MAX_DEPTH, name);
        s->error = true;
        return;
    }
    pu_array_truncate(&s->text);
    const uint32_t d = s->depth;
    const uint64_t bit = uint64_t{1} << (d - 1);
    s->on_path &= bit - 1;
    const bool parent_on = d == 1 || (s->on_path & (bit >> 1)) != 0;
    const char *expected = d <= s->path.length ? s->path.names[d - 1] : nullptr;
    const bool on = parent_on && d <= s->path.length &&
                    (expected == nullptr || strcmp(expected, name) == 0) &&
                    !(d == s->path.root_depth && s->root_done);
    if (!on) return;
    s->on_path |= bit;
    s->start(s, name, attributes);
    check_output(s);
}

void XMLCALL on_end(void *user, const XML_Char *name) {
    cc_stream *s = static_cast<cc_stream *>(user);
    if (s->error) return;
    const uint64_t bit = uint64_t{1} << (s->depth - 1);
    if ((s->on_path & bit) != 0) {
        s->end(s, name);
        check_output(s);
        if (s->depth == s->path.root_depth) s->root_done = true;
        s->on_path &= ~bit;
    }
    pu_array_truncate(&s->text);
    --s->depth;
}

void XMLCALL on_text(void *user, const XML_Char *data, int length) {
    cc_stream *s = static_cast<cc_stream *>(user);
    if (s->error || length <= 0) return;
    if (s->text.used == 0) {
        while (length > 0 && is_blank(*data)) ++data, --length;
        if (length == 0) return;
    }
    if (!pu_array_catn(&s->text, data, static_cast<uint32_t>(length))) s->error = true;
}

// An unknown encoding decoded through the iconv adapter, one character at a time.
struct decoder {
    pcu_iconv *cd;
};

// The code point of the bytes, -1 when they are no character, -2 when they start a longer
// sequence.
int decode(pcu_iconv *cd, const char *bytes, size_t length) {
    unsigned char ucs4[8];
    const char *in = bytes;
    size_t in_left = length;
    char *o = reinterpret_cast<char *>(ucs4);
    size_t out_left = sizeof ucs4;
    pcu_iconv_conv(cd, nullptr, nullptr, nullptr, nullptr);
    errno = 0;
    const size_t r = pcu_iconv_conv(cd, &in, &in_left, &o, &out_left);
    if (r == static_cast<size_t>(-1)) return errno == EINVAL ? -2 : -1;
    if (in_left != 0 || sizeof ucs4 - out_left != 4) return -1;
    const uint32_t c =
        (uint32_t{ucs4[0]} << 24) | (uint32_t{ucs4[1]} << 16) | (uint32_t{ucs4[2]} << 8) | ucs4[3];
    if (c > 0x10ffffu || (c >= 0xd800u && c <= 0xdfffu)) return -1;
    return static_cast<int>(c);
}

int XMLCALL convert(void *data, const char *bytes) {
    decoder *d = static_cast<decoder *>(data);
    // The map said how long the sequence is; find that length again from its lead.
    for (size_t n = 2; n <= 3; ++n) {
        const int c = decode(d->cd, bytes, n);
        if (c != -2) return c;
    }
    return -1;
}

void XMLCALL release(void *data) {
    decoder *d = static_cast<decoder *>(data);
    pcu_iconv_close(d->cd);
    delete d;
}

// The length of the sequences that start with lead, found from the first second (and third)
// byte that completes one; 0 when none does.
int sequence_length(pcu_iconv *converter, unsigned char lead) {
    char bytes[3] = {static_cast<char>(lead)};
    for (int second = 0x21; second <= 0xff; ++second) {
        bytes[1] = static_cast<char>(second);
        const int c = decode(converter, bytes, 2);
        if (c >= 0) return 2;
        if (c != -2) continue;
        for (int third = 0x21; third <= 0xff; ++third) {
            bytes[2] = static_cast<char>(third);
            if (decode(converter, bytes, 3) >= 0) return 3;
        }
    }
    return 0;
}

int XMLCALL on_unknown_encoding(void *, const XML_Char *name, XML_Encoding *info) {
    pcu_iconv *converter = pcu_iconv_open("UCS-4", name);
    if (converter == nullptr) return XML_STATUS_ERROR;
    for (int b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        const int c = decode(converter, &byte, 1);
        if (c != -2) {
            info->map[b] = c;
            continue;
        }
        const int n = sequence_length(converter, static_cast<unsigned char>(b));
        info->map[b] = n == 0 ? -1 : -n;
    }
    info->data = new decoder{converter};
    info->convert = convert;
    info->release = release;
    return XML_STATUS_OK;
}

}  // namespace

void cc_stream_init(cc_stream *s, const char *tag, pu_uchar_array *out, const cc_path &path,
                    cc_start_handler start, cc_end_handler end, void *user) {
    *s = cc_stream{};
    s->path = path;
    s->tag = tag;
    s->out = out;
    pu_uchar_array_init(&s->text);
    s->start = start;
    s->end = end;
    s->user = user;
}

void cc_stream_free(cc_stream *s) {
    pu_array_free(&s->text);
}

pu_bool cc_input_check(const char *tag, const char *input, uint32_t *length) {
    const size_t n = strnlen(input, CC_INPUT_MAX_BYTES + 1u);
    if (n > CC_INPUT_MAX_BYTES) {
        pu_log_ev(tag, "input refused: more than %u bytes", CC_INPUT_MAX_BYTES);
        return false;
    }
    *length = static_cast<uint32_t>(n);
    return true;
}

pu_bool cc_stream_run(cc_stream *s, const char *input) {
    uint32_t length = 0;
    if (!cc_input_check(s->tag, input, &length)) return false;
    // One reservation instead of the many small growths that copy the output again and again.
    const uint64_t expected = uint64_t{length} * s->path.out_per_in;
    if (expected > 0 && expected <= kReserveMax)
        pu_array_allocate(s->out, s->out->used + static_cast<uint32_t>(expected));
    XML_Parser parser = pu_xml_expat_create(nullptr, 0);
    if (parser == nullptr) {
        pu_log_e(s->tag, "parser creation error");
        return false;
    }
    XML_SetUserData(parser, s);
    XML_SetXmlDeclHandler(parser, on_declaration);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    XML_SetUnknownEncodingHandler(parser, on_unknown_encoding, nullptr);
    const bool parsed =
        pu_xml_expat_parse(parser, input, static_cast<int>(length), 1) == XML_STATUS_OK;
    if (!parsed)
        pu_log_ev(s->tag, "parse error: %s at line %lu", XML_ErrorString(XML_GetErrorCode(parser)),
                  static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)));
    XML_ParserFree(parser);
    return parsed && !s->error && !s->out->failed;
}

void cc_stream_fail(cc_stream *s) {
    s->error = true;
}

const char *cc_stream_text(cc_stream *s) {
    if (!pu_uchar_array_cat0(&s->text)) return "";
    pu_uchar_array_remove0(&s->text);
    return pu_uchar_array_str(&s->text);
}

pu_bool cc_cat_npt_time(pu_uchar_array *out, const char *text) {
    uint32_t msec = 0;
    return tshr_xml_scan_pos_time(text, &msec) && tshr_xml_cat_pos_time(out, msec);
}

pu_bool cc_cat_sony_seconds(pu_uchar_array *out, const char *text) {
    uint32_t msec = 0;
    if (!tshr_xml_scan_pos_time(text, &msec)) return false;
    char buffer[PU_NPT_SEC_FMT_MAX + 1];
    const size_t n = pu_npt_sec_fmt(buffer, msec);
    pu_array_catn(out, buffer, static_cast<uint32_t>(n));
    if (memchr(buffer, '.', n) == nullptr) pu_uchar_array_cats(out, ".000");
    return !out->failed;
}

pu_bool cc_cat_chapter_tag_start(pu_uchar_array *out) {
    cc_cat_literal(out, "      <tag id=\"");
    if (!tshr_xml_cat_tag_id(out)) return false;
    return cc_cat_literal(out, "\" type=\"" TSHR_XML_TYPE_CHAPTER "\">\r\n") && !out->failed;
}

const char *cc_attribute(const char **attributes, const char *name) {
    for (uint32_t i = 0; attributes != nullptr && attributes[i] != nullptr; i += 2)
        if (strcmp(attributes[i], name) == 0) return attributes[i + 1];
    return nullptr;
}

pu_bool cc_cat_uint(pu_uchar_array *out, uint32_t value) {
    char buffer[16];
    const size_t n = pu_str_fmt_uint32(buffer, value);
    return pu_array_catn(out, buffer, static_cast<uint32_t>(n));
}
