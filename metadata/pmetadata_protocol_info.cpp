// protocolInfo normalisation, building with overrides and the internal resource form.
#include "metadata/pmetadata_protocol_info.h"

#include <string.h>

#include "av/pav_dlna.h"
#include "av/pav_xml.h"
#include "util/pu_str.h"
#include "util/pu_xml_dom.h"

namespace {

// The four fields and the parameters of one protocolInfo string, freed on scope exit.
class parsed_info {
public:
    parsed_info() {
        pav_protocol_info_init(&info_);
        pav_dlna_params_init(&params_);
    }
    ~parsed_info() {
        pav_dlna_params_free(&params_);
        pav_protocol_info_free(&info_);
    }
    // Both members hold memory that the destructor frees, so a copy would free it twice.
    parsed_info(const parsed_info &) = delete;
    parsed_info &operator=(const parsed_info &) = delete;

    // Stops at the first failing step and accepts a null text as a failure. The fourth field is
    // parsed only after the split has produced it, and the accessors are meant for use after a
    // true result.
    bool parse(const char *text) {
        return text != nullptr && pav_protocol_info_parse(&info_, text) &&
               pav_dlna_params_parse(&params_, pav_protocol_info_get_additional_info(&info_));
    }
    const char *protocol() const { return pav_protocol_info_get_protocol(&info_); }
    const char *network() const { return pav_protocol_info_get_network(&info_); }
    const char *content_format() const { return pav_protocol_info_get_content_format(&info_); }
    uint32_t count() const { return pu_param_length(&params_); }
    const char *name(uint32_t i) const {
        return pu_param_get_name(&params_, static_cast<int32_t>(i));
    }
    const char *value(uint32_t i) const {
        return pu_param_get_value(&params_, static_cast<int32_t>(i));
    }
    const char *find(const char *n) const { return pu_param_get_value_by_name(&params_, n); }

private:
    pav_protocol_info info_;
    pav_dlna_params params_;
};

// Tells the four parameters that get a fixed place from the rest. The comparison is
// case-sensitive, so a name in another case is handled as an ordinary parameter.
bool is_named(const char *name) {
    return strcmp(name, pav_dlna_org_pn()) == 0 || strcmp(name, pav_dlna_org_op()) == 0 ||
           strcmp(name, pav_dlna_org_ci()) == 0 || strcmp(name, pav_dlna_org_flags()) == 0;
}

// Appends text with ":" and "\" escaped, so that the field survives the next parse.
bool cat_field(pu_uchar_array *out, const char *text) {
    for (const char *p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        // The backslash goes in front of the character: "a:b" becomes "a\:b". A null text writes
        // nothing and leaves the field empty.
        if ((*p == ':' || *p == '\\') && !pu_uchar_array_cato(out, '\\')) return false;
        if (!pu_uchar_array_cato(out, static_cast<uint8_t>(*p))) return false;
    }
    return !out->failed;
}

// Writes parameters of the fourth field, ";" between them, "*" when none was written.
class params_writer {
public:
    // Call add for each parameter and then finish once. The writer expects the output to end just
    // after the third ":", as write_head leaves it.
    explicit params_writer(pu_uchar_array *out) : out_(out) {}
    bool add(const char *name, const char *value) {
        // The separator precedes every parameter but the first, so no trailing ";" has to be taken
        // back.
        if (written_ && !pu_uchar_array_cato(out_, ';')) return false;
        written_ = true;
        return cat_field(out_, name) && pu_uchar_array_cato(out_, '=') && cat_field(out_, value);
    }
    bool finish() {
        if (!written_ && !pu_uchar_array_cato(out_, '*')) return false;
        // The terminator is written last; the failed flag is checked as well, so an earlier failed
        // append also makes the result false.
        return pu_uchar_array_cat0(out_) && !out_->failed;
    }

private:
    pu_uchar_array *out_;
    bool written_ = false;
};

// Writes the first three fields with the ":" after each. The protocol is passed apart from info
// because callers may substitute their own.
bool write_head(pu_uchar_array *out, const char *protocol, const parsed_info &info) {
    return cat_field(out, protocol) && pu_uchar_array_cato(out, ':') &&
           cat_field(out, info.network()) && pu_uchar_array_cato(out, ':') &&
           cat_field(out, info.content_format()) && pu_uchar_array_cato(out, ':');
}

// Must follow the four named parameters, which it skips; this keeps them from being written a
// second time.
bool write_others(params_writer *w, const parsed_info &info) {
    for (uint32_t i = 0; i < info.count(); ++i) {
        if (!is_named(info.name(i)) && !w->add(info.name(i), info.value(i))) return false;
    }
    return true;
}

}  // namespace

// With default protocol "http-get", default_ci "0" and the other defaults null,
// "*:*:audio/mpeg:DLNA.ORG_OP=00;X=1" becomes "http-get:*:audio/mpeg:DLNA.ORG_CI=0;X=1".
pu_bool pmetadata_protocol_info_normalize(const char *protocol_info, const char *default_protocol,
                                          const char *default_op, const char *default_ci,
                                          const char *default_flags, pu_uchar_array *out) {
    pu_array_truncate(out);
    parsed_info info;
    if (!info.parse(protocol_info)) return false;
    // Only a protocol field of exactly "*" takes the default; a concrete protocol is kept.
    const char *protocol = strcmp(info.protocol(), "*") != 0 ? info.protocol() : default_protocol;
    if (!write_head(out, protocol, info)) return false;
    params_writer w(out);
    const char *pn = info.find(pav_dlna_org_pn());
    const char *op = info.find(pav_dlna_org_op());
    const char *ci = info.find(pav_dlna_org_ci());
    const char *flags = info.find(pav_dlna_org_flags());
    // The two cases must stay in one else-if chain: a missing value takes the default, while "00"
    // is turned into null so that nothing is written. Testing for null after the "00" case would
    // bring the default back.
    if (op == nullptr) {
        op = default_op;
    } else if (strcmp(op, "00") == 0) {
        op = nullptr;
    }
    if (ci == nullptr) ci = default_ci;
    if (flags == nullptr) flags = default_flags;
    // A null value skips its parameter and counts as success; the first failed write ends the
    // chain.
    bool ok = (pn == nullptr || w.add(pav_dlna_org_pn(), pn)) &&
              (op == nullptr || w.add(pav_dlna_org_op(), op)) &&
              (ci == nullptr || w.add(pav_dlna_org_ci(), ci)) &&
              (flags == nullptr || w.add(pav_dlna_org_flags(), flags));
    return ok && write_others(&w, info) && w.finish();
}

// With op "01" and the other overrides null, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3" gains
// ";DLNA.ORG_OP=01". Unlike normalisation, this keeps an op of "00" and adds no defaults.
pu_bool pmetadata_protocol_info_make(const char *protocol_info, const char *protocol,
                                     const char *pn, const char *op, const char *ci,
                                     const char *flags, pu_uchar_array *out) {
    pu_array_truncate(out);
    parsed_info info;
    if (!info.parse(protocol_info)) return false;
    if (!write_head(out, protocol != nullptr ? protocol : info.protocol(), info)) return false;
    params_writer w(out);
    const char *names[] = {pav_dlna_org_pn(), pav_dlna_org_op(), pav_dlna_org_ci(),
                           pav_dlna_org_flags()};
    // Must stay in the same order as names, since the loop pairs the two arrays by index.
    const char *given[] = {pn, op, ci, flags};
    for (size_t i = 0; i < 4; ++i) {
        // Only null means not given: an empty string overrides the present value and is written as
        // the name followed by "=".
        const char *value = given[i] != nullptr ? given[i] : info.find(names[i]);
        if (value != nullptr && !w.add(names[i], value)) return false;
    }
    return write_others(&w, info) && w.finish();
}

pu_bool pmetadata_res_normalize_protocol_info(xmlNode *res, const char *default_protocol,
                                              const char *default_op, const char *default_ci,
                                              const char *default_flags, pu_uchar_array *scratch) {
    xmlAttr *attr = pav_xml_find_attribute(res, "protocolInfo");
    if (attr == nullptr) return false;
    // The old value needs a buffer of its own, because normalising empties scratch before it
    // parses its input.
    pu_uchar_array value;
    pu_uchar_array_init(&value);
    const char *text = pu_xml_dom_attr_get_value_str(attr, &value);
    // The attribute is set only after normalising has succeeded, so text that does not parse stays
    // in the document unchanged. Every outcome reaches the free below.
    pu_bool ok = text != nullptr &&
                 pmetadata_protocol_info_normalize(text, default_protocol, default_op, default_ci,
                                                   default_flags, scratch) &&
                 pu_xml_dom_attr_set_value(attr, pu_uchar_array_str(scratch));
    pu_array_free(&value);
    return ok;
}

pu_bool pmetadata_protocol_info_make_internal(const char *protocol_info, pu_uchar_array *out) {
    pu_array_truncate(out);
    parsed_info info;
    if (!info.parse(protocol_info)) return false;
    // This prefix is appended raw because its colons are field separators; cat_field would escape
    // them.
    if (!pu_uchar_array_cats(out, "internal:127.0.0.1:") ||
        !cat_field(out, info.content_format()) || !pu_uchar_array_cato(out, ':')) {
        return false;
    }
    params_writer w(out);
    for (uint32_t i = 0; i < info.count(); ++i) {
        const char *name = info.name(i);
        // 9 is the length of "DLNA.ORG_". From "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;X=1" the result
        // keeps "DLNA.ORG_PN=MP3;X=1". The single pass keeps the input order and also any repeated
        // parameter.
        const bool keep = strncmp(name, "DLNA.ORG_", 9) != 0 ||
                          strcmp(name, pav_dlna_org_pn()) == 0 ||
                          strcmp(name, pav_dlna_org_ci()) == 0;
        if (keep && !w.add(name, info.value(i))) return false;
    }
    return w.finish();
}
