// FLAC files: libFLAC's stream decoder over a pmedia_source, the metadata callback that fills
// the information record, FLAC metadata, parser, factory, extractor, audio-codec entry and the
// decoder to big-endian PCM.
#include "media/pmedia_flac.h"

#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <vector>

#include "media/container/pmedia_container_private.h"
#include "media/pmedia_audio_parse_private.h"
#include "media/pmedia_file_decoder_private.h"
#include "media/pmedia_id3.h"
#include "media/pmedia_picture_private.h"
#include "media/pmedia_registry_private.h"
#include "util/http/pu_mime.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

const char kTypeId[] = "279894e8-9030-4223-b53e-2a65391e7ede";
const char kDecoderTag[] = "pmedia_flac_decoder";
constexpr uint32_t kUtf8OrDetected = 3;  // the ID3v2.4 encoding byte of UTF-8

// ---- stream callbacks over a pmedia_source

// The client word of every callback: the stream callbacks read the source, the metadata and
// write callbacks the record that derives from it.
struct stream_client {
    pmedia_source *source;
};

pmedia_source *source_of(void *user) {
    return static_cast<stream_client *>(user)->source;
}

bool at_end(pmedia_source *s) {
    uint64_t position = 0, size = 0;
    // A source that cannot tell its position or size does not count as ended, so reading goes on
    // until a read returns nothing or fails.
    return s->get_position(s, &position) && s->get_size(s, &size) && position >= size;
}

FLAC__StreamDecoderReadStatus read_cb(const FLAC__StreamDecoder *, FLAC__byte buffer[],
                                      size_t *bytes, void *user) {
    pmedia_source *s = source_of(user);
    // A memory source fails a read at its end; both kinds end the stream there.
    if (*bytes == 0 || at_end(s)) {
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    const uint32_t want = *bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(*bytes);
    uint32_t got = 0;
    if (!s->read(s, buffer, want, &got)) {
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    *bytes = got;
    return got ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE
               : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
}

FLAC__StreamDecoderSeekStatus seek_cb(const FLAC__StreamDecoder *, FLAC__uint64 offset,
                                      void *user) {
    pmedia_source *s = source_of(user);
    // A false answer here is reported as unsupported, which tells libFLAC that the stream cannot
    // seek, rather than as a failed seek.
    if (!s->reserved(s, 0)) return FLAC__STREAM_DECODER_SEEK_STATUS_UNSUPPORTED;
    return s->seek(s, offset, nullptr) ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
                                       : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
}

FLAC__StreamDecoderTellStatus tell_cb(const FLAC__StreamDecoder *, FLAC__uint64 *offset,
                                      void *user) {
    pmedia_source *s = source_of(user);
    uint64_t position = 0;
    if (!s->get_position(s, &position)) return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    *offset = position;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus length_cb(const FLAC__StreamDecoder *, FLAC__uint64 *length,
                                          void *user) {
    pmedia_source *s = source_of(user);
    uint64_t size = 0;
    if (!s->get_size(s, &size)) return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
    *length = size;
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool eof_cb(const FLAC__StreamDecoder *, void *user) {
    return at_end(source_of(user));
}

// libFLAC will not initialise without an error callback. Lost sync or a bad frame is not acted on
// here; the outcome is judged from the decoder's state and, for a whole decode, its signature.
void error_cb(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus, void *) {}

struct decoder_deleter {
    // Deleting also finishes the decoder, so an early return needs no cleanup of its own.
    void operator()(FLAC__StreamDecoder *d) const { FLAC__stream_decoder_delete(d); }
};
using decoder_ptr = std::unique_ptr<FLAC__StreamDecoder, decoder_deleter>;

// ---- metadata

struct parse_state : stream_client {
    pmedia_flac_info *info;
};

void read_stream_info(const FLAC__StreamMetadata_StreamInfo &si, parse_state *p) {
    pmedia_flac_info *info = p->info;
    info->sample_rate = si.sample_rate;
    info->channels = si.channels;
    info->bits_per_sample = si.bits_per_sample;
    // A FLAC stream may leave its total at 0 for unknown; the duration is then 0 too. Otherwise
    // 441000 samples at 44100 Hz give 10000 ms, capped at what 32 bits hold.
    const uint64_t msec = si.sample_rate ? si.total_samples * 1000 / si.sample_rate : 0;
    info->duration_msec = msec > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(msec);
    uint64_t size = 0;
    info->bitrate = 0;
    if (info->duration_msec && p->source->get_size(p->source, &size)) {
        // Bytes times 8 bits times 1000, over milliseconds, gives bits per second: 5000000 bytes
        // in 200000 ms are 200000. The size is the whole source's, so tags and pictures count too.
        const uint64_t bitrate = size * 8000 / info->duration_msec;
        info->bitrate = bitrate > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bitrate);
    }
}

// The field a comment name fills (first value wins); NULL for ARTIST, TRACKNUMBER and others.
char **text_field(pmedia_flac_info *info, const char *name) {
    struct entry {
        const char *name;
        char *pmedia_flac_info::*field;
    };
    static const entry kFields[] = {
        {"TITLE", &pmedia_flac_info::title},
        {"ALBUMARTIST", &pmedia_flac_info::album_artist},
        {"ALBUM ARTIST", &pmedia_flac_info::album_artist},
        {"ALBUM", &pmedia_flac_info::album},
        {"GENRE", &pmedia_flac_info::genre},
        {"DESCRIPTION", &pmedia_flac_info::description},
        {"COMMENT", &pmedia_flac_info::comment},
        {"COPYRIGHT", &pmedia_flac_info::copyright},
        {"COMPOSER", &pmedia_flac_info::composer},
        {"DATE", &pmedia_flac_info::date},
    };
    // Names are compared whole and without regard to case, so ALBUM does not catch ALBUMARTIST.
    // The two spellings of album artist share a field, and the one met first in the file fills it.
    for (const entry &e : kFields)
        if (pu_str_case_diff(name, e.name) == 0) return &(info->*e.field);
    return nullptr;
}

// One comment; false when memory runs out.
bool read_comment(pmedia_flac_info *info, const char *name, const char *value) {
    if (pu_str_case_diff(name, "TRACKNUMBER") == 0) {
        uint32_t track = 0;
        // Unlike the text fields, the last readable number wins; an unreadable one leaves the
        // track as it was.
        if (pu_str_scan_uint32(value, &track) > 0) info->track = track;
        return true;
    }
    const bool artist = pu_str_case_diff(name, "ARTIST") == 0;
    char **field = artist ? nullptr : text_field(info, name);
    if (!artist && (!field || *field)) return true;
    char *utf8 = nullptr;
    // utf8 stays NULL when nothing could be converted; the field is then still empty, so a later
    // comment of the same name can fill it.
    pmedia_id3_convert_text(value, strlen(value), &utf8, kUtf8OrDetected);
    if (!utf8) return true;  // nothing valid: the value is dropped
    if (artist) {
        // Several ARTIST values may be kept, in file order. The converted text is released here
        // either way, whereas a text field takes it over and drop_results frees it.
        const bool ok = pu_str_array_cato(&info->artists, utf8);
        pu_alloc_free(utf8);
        return ok;
    }
    *field = utf8;
    return true;
}

void read_comments(const FLAC__StreamMetadata *block, pmedia_flac_info *info) {
    const FLAC__StreamMetadata_VorbisComment &vc = block->data.vorbis_comment;
    for (FLAC__uint32 i = 0; i < vc.num_comments; ++i) {
        char *name = nullptr, *value = nullptr;
        // An entry without an equals sign cannot be split and is passed over.
        if (!FLAC__metadata_object_vorbiscomment_entry_to_name_value_pair(vc.comments[i], &name,
                                                                          &value))
            continue;
        const bool ok = read_comment(info, name, value);
        // libFLAC allocates the pair with malloc, so it goes back through free and not
        // pu_alloc_free.
        free(name);
        free(value);
        // Running out of memory ends the comments but not the parse: the metadata callback has no
        // way to answer, and the fields filled so far stay.
        if (!ok) return;
    }
}

void read_picture(const FLAC__StreamMetadata_Picture &pic, pmedia_flac_info *info) {
    const char *mime = pic.mime_type;
    if (!mime || !pu_mime_type_major_equal(mime, "image") || pic.data_length == 0 ||
        pic.data_length > PMEDIA_FLAC_MAX_PICTURE)
        return;
    struct kind {
        const char *sub;
        uint32_t type;
    };
    static const kind kKinds[] = {{"jpeg", PMEDIA_IMAGE_TYPE_JPEG},
                                  {"png", PMEDIA_IMAGE_TYPE_PNG},
                                  {"bmp", PMEDIA_IMAGE_TYPE_BMP},
                                  {"gif", PMEDIA_IMAGE_TYPE_GIF}};
    const kind *k = nullptr;
    for (const kind &c : kKinds)
        if (pu_mime_type_sub_equal(mime, c.sub)) k = &c;
    if (!k) return;
    const bool jpeg = k->type == PMEDIA_IMAGE_TYPE_JPEG;
    // These formats take their dimensions from the block, so zeros make the picture useless; a
    // JPEG may have them because its own header is read instead.
    if (!jpeg && (pic.width == 0 || pic.height == 0 || pic.depth == 0)) return;
    pmedia_picture *picture = pmedia_picture_create();
    auto *data = static_cast<uint8_t *>(pu_alloc(pic.data_length));
    if (!picture || !data) {
        pu_alloc_free(data);
        pmedia_picture_free(picture);
        return;
    }
    // The block belongs to libFLAC and is gone after the callback returns, so the bytes are
    // copied.
    memcpy(data, pic.data, pic.data_length);
    if (jpeg) {
        // Until the header is accepted data still belongs to this function, so a failure frees
        // both; after success the picture answers for it.
        if (!pmedia_picture_read_header(picture, k->type, data, pic.data_length)) {
            pu_alloc_free(data);
            pmedia_picture_free(picture);
            return;
        }
    } else {
        picture->image_type = k->type;
        picture->width = pic.width;
        picture->height = pic.height;
        picture->depth = pic.depth;
        picture->data = data;
        picture->size = pic.data_length;
    }
    // The last usable picture wins, whatever its picture type; an unusable one has returned above
    // and leaves the earlier in place.
    pmedia_picture_free(info->picture);
    info->picture = picture;
}

void metadata_cb(const FLAC__StreamDecoder *, const FLAC__StreamMetadata *block, void *user) {
    // Two steps, because the void pointer was made from a stream_client pointer: it has to return
    // to that type before it can go down to parse_state.
    auto *p = static_cast<parse_state *>(static_cast<stream_client *>(user));
    switch (block->type) {
        case FLAC__METADATA_TYPE_STREAMINFO:
            read_stream_info(block->data.stream_info, p);
            break;
        case FLAC__METADATA_TYPE_VORBIS_COMMENT:
            read_comments(block, p->info);
            break;
        case FLAC__METADATA_TYPE_PICTURE:
            read_picture(block->data.picture, p->info);
            break;
        default:
            break;
    }
}

// libFLAC insists on a write callback even though the parse stops at the end of the metadata.
FLAC__StreamDecoderWriteStatus drop_frames(const FLAC__StreamDecoder *, const FLAC__Frame *,
                                           const FLAC__int32 *const[], void *) {
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// Leaves the pointers NULL and the artist list empty but usable, so it can run again, as it does
// when a failed parse is followed by pmedia_flac_info_free. Numbers such as the sample rate are
// not reset.
void drop_results(pmedia_flac_info *info) {
    for (char **s :
         {&info->title, &info->album_artist, &info->album, &info->genre, &info->description,
          &info->comment, &info->copyright, &info->composer, &info->date}) {
        pu_alloc_free(*s);
        *s = nullptr;
    }
    pu_str_array_free(&info->artists);
    pu_str_array_init(&info->artists);
    pmedia_picture_free(info->picture);
    info->picture = nullptr;
}

bool parse_open_source(pmedia_flac_info *info, pmedia_source *source) {
    decoder_ptr d(FLAC__stream_decoder_new());
    if (!d) return false;
    FLAC__stream_decoder_set_md5_checking(d.get(), true);
    // By default libFLAC reports only STREAMINFO; other blocks must be asked for, and before the
    // init call, which fixes the settings.
    FLAC__stream_decoder_set_metadata_respond(d.get(), FLAC__METADATA_TYPE_VORBIS_COMMENT);
    FLAC__stream_decoder_set_metadata_respond(d.get(), FLAC__METADATA_TYPE_PICTURE);
    parse_state state;
    state.source = source;
    state.info = info;
    if (FLAC__stream_decoder_init_stream(
            d.get(), read_cb, seek_cb, tell_cb, length_cb, eof_cb, drop_frames, metadata_cb,
            error_cb, static_cast<stream_client *>(&state)) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return false;
    if (!FLAC__stream_decoder_process_until_end_of_metadata(d.get())) return false;
    info->source_flag = source->reserved(source, 0) ? 1 : 0;
    return true;
}

// ---- decoder

struct flac_decoder : pmedia_file_decoder {
    pmedia_source *source;  // open during a run
    uint32_t offset;        // output bytes still to drop
    uint64_t content_len;
    uint64_t delivered;
    // While set, write_cb swallows frames without output.
    bool stop;
    // The range is complete. It tells an abort that ends a run well from one that refuses it.
    bool end;
    bool refused;  // the output callback answered false, or the frame could not be written
    // A pointer, since the record comes from pu_alloc_zero and is freed without a destructor; the
    // vector itself lives in decoder_run and keeps its capacity from frame to frame.
    std::vector<uint8_t> *block;
};

flac_decoder *as_flac(pmedia_audio_decoder *d) {
    return static_cast<flac_decoder *>(pmedia_file_decoder_of(d));
}

struct run_state : stream_client {
    flac_decoder *decoder;
};

FLAC__StreamDecoderWriteStatus write_cb(const FLAC__StreamDecoder *, const FLAC__Frame *frame,
                                        const FLAC__int32 *const buffer[], void *user) {
    flac_decoder *d = static_cast<run_state *>(static_cast<stream_client *>(user))->decoder;
    if (d->stop) return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    const uint32_t size = d->sample_size_byte, channels = frame->header.channels;
    // Every FLAC frame carries its own channel count, so it is compared again here: decoder_run
    // has checked only the stream header.
    if ((size != 2 && size != 3) || channels != d->num_channels) {
        d->refused = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    const uint32_t samples = frame->header.blocksize;
    std::vector<uint8_t> &out = *d->block;
    out.resize(size_t{samples} * channels * size);
    uint8_t *o = out.data();
    for (uint32_t i = 0; i < samples; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            // Samples are interleaved, high byte first. Going unsigned keeps the two's complement
            // bits: -2 becomes FF FE at 2 bytes and FF FF FE at 3.
            const uint32_t v = static_cast<uint32_t>(buffer[c][i]);
            if (size == 3) *o++ = static_cast<uint8_t>(v >> 16);
            *o++ = static_cast<uint8_t>(v >> 8);
            *o++ = static_cast<uint8_t>(v);
        }
    }
    uint64_t length = out.size();
    const uint8_t *p = out.data();
    const uint32_t drop = length < d->offset ? static_cast<uint32_t>(length) : d->offset;
    d->offset -= drop;
    p += drop;
    length -= drop;
    // delivered never passes content_len, so the difference cannot wrap. With a limit of 40000 and
    // blocks of 16384 bytes, two go out whole and the third is cut to 7232.
    if (length > d->content_len - d->delivered) length = d->content_len - d->delivered;
    // An empty piece is not passed on, because a call with length 0 is the end signal that
    // decoder_run sends.
    if (length && !d->callback(p, static_cast<uint32_t>(length), d->user)) {
        d->refused = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    d->delivered += length;
    if (d->delivered >= d->content_len) {
        d->end = true;
        // Aborting is how a write callback stops libFLAC; end, set first, marks it as success.
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void log_plan(const flac_decoder *d) {
    pmedia_file_decoder_log_settings(d, kDecoderTag);
    pu_log_dv(kDecoderTag, "x:offset         : %u", d->offset);
    pu_log_dv(kDecoderTag, "x:content_len    : %llu",
              static_cast<unsigned long long>(d->content_len));
}

// Steps 5 to 7 of a run on the open source; true when the range or the end was reached.
bool decode(flac_decoder *d) {
    decoder_ptr fd(FLAC__stream_decoder_new());
    if (!fd) return false;
    // libFLAC stops checking the signature after a seek, and a range cut short never
    // matches it: only a whole decode is checked.
    const bool whole = d->start_time_msec == 0 && d->content_len == PMEDIA_FILE_DECODER_UNLIMITED;
    FLAC__stream_decoder_set_md5_checking(fd.get(), whole);
    run_state state;
    state.source = d->source;
    state.decoder = d;
    if (FLAC__stream_decoder_init_stream(
            fd.get(), read_cb, seek_cb, tell_cb, length_cb, eof_cb, write_cb, nullptr, error_cb,
            static_cast<stream_client *>(&state)) != FLAC__STREAM_DECODER_INIT_STATUS_OK ||
        !FLAC__stream_decoder_process_until_end_of_metadata(fd.get()))
        return false;
    // The seek hands the frame that holds the target sample, from that sample on, to the
    // write callback: it must be written.
    d->stop = false;
    // The product needs 64 bits: 100000 ms at 44100 Hz is 4410000000, more than 32 bits hold,
    // before the division gives sample 4410000. The rate is the one the caller set.
    if (d->start_time_msec &&
        !FLAC__stream_decoder_seek_absolute(
            fd.get(), uint64_t{d->start_time_msec} * d->sample_frequency / 1000))
        return false;
    bool reached = d->end;
    while (!reached && !d->refused) {
        const bool stepped = FLAC__stream_decoder_process_single(fd.get());
        const FLAC__StreamDecoderState s = FLAC__stream_decoder_get_state(fd.get());
        if (s == FLAC__STREAM_DECODER_END_OF_STREAM) break;
        // Looked at before stepped, since the abort that ends a range must not be taken for an
        // error. An abort without end, from a refusal or a failed read, leaves reached false and
        // fails the run below.
        if (s == FLAC__STREAM_DECODER_ABORTED || d->end) {
            reached = d->end;
            break;
        }
        if (!stepped || s == FLAC__STREAM_DECODER_OGG_ERROR ||
            s == FLAC__STREAM_DECODER_SEEK_ERROR ||
            s == FLAC__STREAM_DECODER_MEMORY_ALLOCATION_ERROR)
            return false;
    }
    // Read before the finish call, which resets the decoder's state.
    const bool at_end =
        FLAC__stream_decoder_get_state(fd.get()) == FLAC__STREAM_DECODER_END_OF_STREAM;
    d->stop = true;
    const bool finished = FLAC__stream_decoder_finish(fd.get());
    if (d->refused || !(reached || at_end)) return false;
    // The finish call answers false when the MD5 signature does not match; that fails a whole
    // decode only.
    return finished || !whole;
}

// Parses the file once through a source of its own, then opens a second source for the decoding,
// so the metadata pass leaves no position or state behind.
pu_bool decoder_run(pmedia_audio_decoder *decoder) {
    flac_decoder *d = as_flac(decoder);
    if (!d->path || !d->callback) return false;
    pmedia_flac_info info;
    pmedia_flac_info_init(&info);
    const bool parsed = pmedia_flac_info_parse_file(&info, d->path);
    const uint32_t stream_channels = info.channels;
    // The stream's width replaces any size set by the caller, as write_cb does not convert: 24
    // bits give 3, 16 give 2. It must be known before the range is computed in bytes.
    d->sample_size_byte = info.bits_per_sample / 8;
    pmedia_flac_info_free(&info);
    if (!parsed) return false;
    d->source = pmedia_file_decoder_open_source(d->path);
    if (!d->source) return false;
    d->content_len = pmedia_file_decoder_range_bytes(d);
    d->offset = 0;
    d->delivered = 0;
    d->end = d->content_len == 0;
    d->stop = true;
    d->refused = false;
    log_plan(d);
    std::vector<uint8_t> block;
    d->block = &block;
    bool ok = false;
    if (stream_channels != d->num_channels) {
        pu_log_wv(kDecoderTag, "the stream has %u channels, %u asked", stream_channels,
                  d->num_channels);
    } else if (d->sample_size_byte != 2 && d->sample_size_byte != 3) {
        pu_log_wv(kDecoderTag, "cannot stream %u-byte samples", d->sample_size_byte);
    } else {
        ok = decode(d);
    }
    d->block = nullptr;
    // NULL with length 0 tells the receiver that the output is over. It is sent after a failed
    // decode too, but not when the run gave up before the source was open, and a false answer
    // fails the run.
    const bool ended = d->callback(nullptr, 0, d->user);
    d->source->free(d->source);
    d->source = nullptr;
    return ok && ended;
}

pu_bool decoder_check_input(pmedia_audio_decoder *d) {
    if (!as_flac(d)->path) return false;
    pmedia_flac_info info;
    pmedia_flac_info_init(&info);
    // Narrower than decoder_run, which leaves the stream's sample rate untested: a 96000 Hz file
    // is turned down here.
    const bool ok = pmedia_flac_info_parse_file(&info, as_flac(d)->path) &&
                    (info.sample_rate == 48000 || info.sample_rate == 44100) &&
                    (info.channels == 1 || info.channels == 2) &&
                    (info.bits_per_sample == 16 || info.bits_per_sample == 24);
    pmedia_flac_info_free(&info);
    return ok;
}

// ---- parser and extractor

const pmedia_audio_parse_format<pmedia_flac_info> kParseFormat = {
    pmedia_flac_metadata_create,   "audio/x-flac",         pmedia_flac_info_create,
    pmedia_flac_metadata_set_info, pmedia_flac_info_parse, &pmedia_flac_info::title};

pu_bool flac_parse(pmedia_source *source, pmedia_metadata **out) {
    return pmedia_audio_parse(source, kParseFormat, out);
}

pu_bool extract(pmedia_picture *picture, const char *path) {
    pmedia_flac_info info;
    pmedia_flac_info_init(&info);
    // A file without a usable picture is a failure. The picture is copied because info, freed
    // next, owns the original.
    const bool ok = pmedia_flac_info_parse_file(&info, path) && info.picture &&
                    pmedia_picture_copy(picture, info.picture, true);
    pmedia_flac_info_free(&info);
    return ok;
}

}  // namespace

void pmedia_flac_info_init(pmedia_flac_info *info) {
    // For a fresh record only, as anything it held would be lost. heap_owned becomes 0, so
    // pmedia_flac_info_free empties a record on the stack without releasing it.
    memset(info, 0, sizeof *info);
    pu_str_array_init(&info->artists);
}

pmedia_flac_info *pmedia_flac_info_create(void) {
    auto *info = static_cast<pmedia_flac_info *>(pu_alloc_zero(sizeof(pmedia_flac_info)));
    if (!info) return nullptr;
    pmedia_flac_info_init(info);
    info->heap_owned = 1;
    return info;
}

void pmedia_flac_info_free(pmedia_flac_info *info) {
    if (!info) return;
    drop_results(info);
    pu_str_array_free(&info->artists);
    if (info->heap_owned) pu_alloc_free(info);
}

// Opens and closes source itself; the caller passes it closed and keeps it. Use an empty info:
// with one already filled, the old texts would win over the file's.
pu_bool pmedia_flac_info_parse(pmedia_flac_info *info, pmedia_source *source) {
    if (!info || !source || !source->open(source)) return false;
    const bool ok = parse_open_source(info, source);
    source->close(source);
    // A failed parse hands out no half-read texts or picture.
    if (!ok) drop_results(info);
    return ok;
}

pu_bool pmedia_flac_info_parse_file(pmedia_flac_info *info, const char *path) {
    pmedia_source *source = pmedia_file_source_create();
    const bool ok = source && path && pmedia_file_source_set_path(source, path) &&
                    pmedia_flac_info_parse(info, source);
    if (source) source->free(source);
    return ok;
}

const char *pmedia_flac_metadata_get_type_id(void) {
    return kTypeId;
}

pmedia_metadata *pmedia_flac_metadata_create(void) {
    // The metadata frees its info through a void pointer, so the lambda restores the type.
    pmedia_format_metadata *m = pmedia_format_metadata_create(
        kTypeId, [](void *info) { pmedia_flac_info_free(static_cast<pmedia_flac_info *>(info)); });
    return m ? &m->base : nullptr;
}

pu_bool pmedia_flac_metadata_set_info(pmedia_metadata *metadata, pmedia_flac_info *info) {
    pmedia_format_metadata_set_info(reinterpret_cast<pmedia_format_metadata *>(metadata), info);
    return true;
}

pu_bool pmedia_flac_metadata_get_info(pmedia_metadata *metadata, pmedia_flac_info **info) {
    *info = static_cast<pmedia_flac_info *>(pmedia_format_metadata_get_info(metadata));
    return true;
}

pu_bool pmedia_flac_is_mime_type_supported(const char *mime) {
    return mime && pu_mime_type_major_equal(mime, "audio") &&
           pu_mime_type_sub_equal(mime, "x-flac");
}

pu_bool pmedia_flac_is_extension_supported(const char *extension) {
    return extension && pu_str_case_diff(extension, "flac") == 0;
}

pmedia_parser_factory *pmedia_flac_parser_factory_create(void) {
    return pmedia_container_parser_factory_create(pmedia_flac_is_mime_type_supported,
                                                  pmedia_flac_is_extension_supported,
                                                  pmedia_flac_parser_create);
}

pmedia_parser *pmedia_flac_parser_create(void) {
    return pmedia_container_parser_create_for_any_source(flac_parse);
}

pmedia_extractor_query pmedia_flac_extractor_get_query_interface(void) {
    return pmedia_extractor_query_of<pmedia_flac_is_mime_type_supported, extract>;
}

pmedia_audio_codec_factory *pmedia_flac_audio_codec_factory_create(void) {
    return pmedia_audio_codec_factory_make(pmedia_flac_is_extension_supported,
                                           pmedia_flac_is_mime_type_supported, nullptr,
                                           pmedia_flac_decoder_create);
}

pmedia_audio_decoder *pmedia_flac_decoder_create(void) {
    // Zeroed memory stands in for constructors: path and callback start NULL, which decoder_run
    // tests for, and an end time of 0 means no end.
    auto *d = static_cast<flac_decoder *>(pu_alloc_zero(sizeof(flac_decoder)));
    if (!d) return nullptr;
    pmedia_file_decoder_init(d, 3, decoder_check_input, decoder_run);
    return &d->base;
}
