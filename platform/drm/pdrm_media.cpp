// The DRM stand-in's MPEG checker and protected-recording parser (see
// platform/drm/pdrm_media.h).
#include "platform/drm/pdrm_media.h"

#include <string>

#include "media/pmedia_metadata.h"
#include "media/pmedia_source.h"
#include "platform/drm/pdrm_private.h"
#include "util/http/pu_mime.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

// Decides whether a transfer is admitted, and turns a container's header into metadata for the
// media layer. The checker keeps its settings behind the state pointer of media_mpeg: init comes
// first, then command and domains, then the check, and the parental rating only after a check that
// passed. The parser clones the source it is given and, when parsing, reads the container's header
// but not the recording. The factory matches by MIME type and hands out such parsers.
constexpr uint32_t kBroadcastDomain = 2;
constexpr uint32_t kStorageDomain = 8;

// A cmd of 0 means that none was set, which media_mpeg_check refuses. checked holds only for the
// current command and domains, so their setters clear it.
struct checker_state {
    uint32_t cmd = 0;
    uint32_t src = 0;
    uint32_t dst = 0;
    uint32_t margin = 0;
    uint32_t rating = 0;
    bool checked = false;
};

checker_state *state_of(media_mpeg *checker) {
    return checker ? static_cast<checker_state *>(checker->state) : nullptr;
}

// ops must stay the first member: callers hold a pointer to it, and the functions below cast that
// pointer back to the whole parser.
struct dtcp_parser {
    pmedia_parser ops;
    pmedia_source *source = nullptr;  // owned clone
    bool no_check_open = false;
};

void parser_free(pmedia_parser *p) {
    auto *parser = reinterpret_cast<dtcp_parser *>(p);
    if (parser->source) parser->source->free(parser->source);
    delete parser;
}

// The new source is cloned before the old one is freed, so a failed clone leaves the parser with
// the source it had.
pu_bool parser_set_source(pmedia_parser *p, pmedia_source *source) {
    auto *parser = reinterpret_cast<dtcp_parser *>(p);
    pmedia_source *clone = nullptr;
    if (!source || !source->clone(source, &clone)) return false;
    if (parser->source) parser->source->free(parser->source);
    parser->source = clone;
    return true;
}

void info_free(void *info) {
    pu_alloc_free(info);
}

pu_bool parser_parse(pmedia_parser *p, pmedia_metadata **metadata) {
    auto *parser = reinterpret_cast<dtcp_parser *>(p);
    const char *path = nullptr;
    if (parser->source && parser->source->type_id == pmedia_file_source_get_type_id()) {
        path = pmedia_file_source_get_path(parser->source);
    }
    pdrm_cipher_file_header header;
    if (!path || !pdrm_cipher_file_read_header(path, &header)) return false;
    if (!parser->no_check_open && header.status != PDRM_CIPHER_FILE_STATUS_USABLE) {
        pu_log_wv(PDRM_TAG, "container is not usable: %s", path);
        return false;
    }
    auto *info =
        static_cast<pdrm_media_recording_info *>(pu_alloc_zero(sizeof(pdrm_media_recording_info)));
    pmedia_format_metadata *m =
        info ? pmedia_format_metadata_create(pdrm_media_metadata_get_type_id(), info_free)
             : nullptr;
    // info is not attached to the metadata yet, so it is freed by hand here; after
    // pmedia_format_metadata_set_info the failure path frees only the metadata.
    if (!m) {
        pu_alloc_free(info);
        return false;
    }
    info->content_length = header.content_length;
    info->cci = header.cci;
    info->movable = header.movable;
    pmedia_format_metadata_set_info(m, info);
    std::string name(path);
    // The title is the file name without its last extension: "/rec/News.at.ten.dtcp" gives
    // "News.at.ten". Without a slash, npos + 1 wraps to 0 and keeps the whole name; without a dot,
    // substr up to npos does the same.
    name = name.substr(name.rfind('/') + 1);
    name = name.substr(0, name.rfind('.'));
    pmedia_metadata *base = &m->base;
    if (!base->set_title(base, name.c_str()) ||
        !base->set_mime_type(base, pdrm_media_recording_mime_type()) ||
        !base->set_class(base, "object.item.videoItem") ||
        !base->set_source(base, parser->source)) {
        base->free(base);
        return false;
    }
    *metadata = base;
    return true;
}

// No named parameter is accepted; the status check is switched off through
// media_dtcp_parser_enable_no_check_open instead.
pu_bool parser_set_parameter(pmedia_parser *, const char *, const void *) {
    return false;
}

pu_bool parser_get_parameter(pmedia_parser *, const char *, const void **) {
    return false;
}

void factory_free(pmedia_parser_factory *factory) {
    delete factory;
}

pu_bool factory_is_mime_type_supported(pmedia_parser_factory *, const char *mime) {
    return media_dtcp_is_mime_type_supported(mime) != 0;
}

pu_bool factory_is_extension_supported(pmedia_parser_factory *, const char *) {
    return false;
}

pmedia_parser *factory_create_parser(pmedia_parser_factory *) {
    return media_dtcp_parser_create();
}

}  // namespace

// The state pointer must be null on entry, so a second init without media_mpeg_free in between
// fails rather than leaking the first state.
int media_mpeg_init(media_mpeg *checker) {
    if (pdrm_injected_failure("media_mpeg_init") || !checker || checker->state) return 0;
    checker->state = new (std::nothrow) checker_state;
    return checker->state != nullptr;
}

int media_mpeg_set_cmd(media_mpeg *checker, uint32_t cmd) {
    checker_state *s = state_of(checker);
    if (!s || (cmd != MEDIA_MPEG_CMD_COPY && cmd != MEDIA_MPEG_CMD_MOVE)) return 0;
    s->cmd = cmd;
    s->checked = false;
    return 1;
}

int media_mpeg_set_src_domain(media_mpeg *checker, uint32_t domain) {
    checker_state *s = state_of(checker);
    if (!s) return 0;
    s->src = domain;
    s->checked = false;
    return 1;
}

int media_mpeg_set_dst_domain(media_mpeg *checker, uint32_t domain) {
    checker_state *s = state_of(checker);
    if (!s) return 0;
    s->dst = domain;
    s->checked = false;
    return 1;
}

int media_mpeg_set_margin_time(media_mpeg *checker, uint32_t msec) {
    checker_state *s = state_of(checker);
    if (!s) return 0;
    s->margin = msec;
    return 1;
}

// Works only while the last check still stands; changing the command or a domain afterwards calls
// for a new media_mpeg_check first.
int media_mpeg_enable_parental_rate_check(media_mpeg *checker, uint32_t rating) {
    checker_state *s = state_of(checker);
    if (pdrm_injected_failure("media_mpeg_enable_parental_rate_check") || !s || !s->checked) {
        return 0;
    }
    s->rating = rating;
    return 1;
}

int media_mpeg_check(media_mpeg *checker) {
    checker_state *s = state_of(checker);
    if (pdrm_injected_failure("media_mpeg_check") || !s) return 0;
    // Only one direction is admitted: with a command set, domains 2 to 8 pass, while 8 to 2 is
    // refused. A refusal also withdraws an earlier admission.
    s->checked = s->cmd != 0 && s->src == kBroadcastDomain && s->dst == kStorageDomain;
    if (!s->checked) {
        pu_log_wv(PDRM_TAG, "transfer not admitted: cmd %u, domains %u to %u", s->cmd, s->src,
                  s->dst);
    }
    return s->checked;
}

// Frees the state but not the checker itself. Resetting the pointer makes a repeated call harmless
// and allows another init.
void media_mpeg_free(media_mpeg *checker) {
    if (!checker) return;
    delete state_of(checker);
    checker->state = nullptr;
}

const char *pdrm_media_metadata_get_type_id(void) {
    return "6a0e4c1e-2f7b-4d2a-9c55-3b1f0d7e8a42";
}

const char *pdrm_media_recording_mime_type(void) {
    return "application/x-dtcp1;CONTENTFORMAT=\"video/vnd.dlna.mpeg-tts\"";
}

int media_dtcp_is_mime_type_supported(const char *mime) {
    return mime && pu_mime_type_major_equal(mime, "application") &&
           pu_mime_type_sub_equal(mime, "x-dtcp1");
}

pmedia_parser *media_dtcp_parser_create(void) {
    if (pdrm_injected_failure("media_dtcp_parser_create")) return nullptr;
    auto *parser = new (std::nothrow) dtcp_parser;
    if (!parser) return nullptr;
    parser->ops = {parser_free, parser_set_source, parser_parse, parser_set_parameter,
                   parser_get_parameter};
    return &parser->ops;
}

int media_dtcp_parser_enable_no_check_open(pmedia_parser *parser, int flag) {
    // The free function serves as the type mark: a parser from elsewhere has a different one and
    // is refused before the cast could misread its memory.
    if (!parser || parser->free != parser_free) return 0;
    reinterpret_cast<dtcp_parser *>(parser)->no_check_open = flag != 0;
    return 1;
}

pmedia_parser_factory *media_dtcp_parser_factory_create(void) {
    auto *factory = new (std::nothrow) pmedia_parser_factory;
    if (!factory) return nullptr;
    *factory = {factory_free, factory_is_mime_type_supported, factory_is_extension_supported,
                factory_create_parser};
    return factory;
}
