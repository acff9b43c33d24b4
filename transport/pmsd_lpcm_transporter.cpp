// The LPCM transporter (see transport/pmsd_lpcm_transporter.h).
#include "transport/pmsd_lpcm_transporter.h"

#include <string.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "av/pav_didl_format.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "av/pav_dlna.h"
#include "media/pmedia_lpcm.h"
#include "media/pmedia_sink.h"
#include "upnp/pupnp_dvc_context.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_date.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_http_server.h"
#include "util/http/pu_mime.h"
#include "util/http/pu_socket_stream.h"
#include "util/net/pu_poll.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

// Answers GET and HEAD for PCM resources by decoding the source file while it is sent.
// entry_transport drives a request: it screens the headers, finds the requested res and its source
// in the DIDL-Lite, works out length and time seek, writes the head and, for GET, calls send_body.
// That registers a poll set in the shared state and lets transcode push the audio through a
// counting sink to the socket. The shared state, under one lock, also holds the decoder selector
// and two listeners; init resets it, and start must precede the first body.
const char kTag[] = "pmsd_lpcm_transporter";
const char kName[] = "lpcm";
const char kAudioClass[] = "object.item.audioItem";

struct listener_pair {
    pmsd_transport_event_listener listener = nullptr;
    void *user = nullptr;
};

// cancel_list and running change together: enter adds to both and leave takes from both under the
// lock. entry_stop relies on that when it waits for running to reach zero.
struct state {
    std::recursive_mutex lock;  // everything below
    pmedia_audio_codec_factory_list *selector = nullptr;
    std::vector<pu_poll *> cancel_list;  // the poll sets of the running transcodes
    uint32_t running = 0;
    bool started = false;
    listener_pair pre;
    listener_pair post;
};

state &module() {
    // A function-local static is built on first use, and C++ guarantees that concurrent first
    // calls build it once.
    static state s;
    return s;
}

// --- Small readers ----------------------------------------------------------------------------

bool scan_uint32(const char *text, uint32_t *out) {
    // The scan has to cover the whole text, so "44100" passes and "44100 Hz" does not. The empty
    // text is refused first, since a scan of nothing would equal its length of zero.
    return text != nullptr && *text != '\0' && pu_str_scan_uint32(text, out) == strlen(text);
}

// "/a/b.lpcm" gives "b.lpcm", a path without a slash gives itself, and NULL or a trailing slash
// gives the empty text.
const char *last_segment(const char *path) {
    if (path == nullptr) return "";
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

const char *attribute(const pav_didl_object_attribute_array *attributes, const char *name) {
    if (attributes == nullptr) return nullptr;
    return pav_didl_object_attribute_array_get_value(attributes, pav_didl_get_attribute_name(name));
}

// The two fields of a protocolInfo text that the answer needs.
bool split_protocol_info(const char *text, std::string *content_format, std::string *features) {
    pav_protocol_info info;
    pav_protocol_info_init(&info);
    const bool ok = text != nullptr && pav_protocol_info_parse(&info, text) &&
                    pav_protocol_info_get_content_format(&info) != nullptr &&
                    pav_protocol_info_get_additional_info(&info) != nullptr;
    // The fields are copied into the strings before info, which they were read from, is freed. On
    // failure the outputs stay untouched.
    if (ok) {
        *content_format = pav_protocol_info_get_content_format(&info);
        *features = pav_protocol_info_get_additional_info(&info);
    }
    pav_protocol_info_free(&info);
    return ok;
}

// --- The request ------------------------------------------------------------------------------

struct request_headers {
    int32_t mode = PAV_TRANSFER_MODE_NONE;
    std::string time_seek;  // the value; empty without the header
    bool has_time_seek = false;
};

// The headers that decide before anything is looked up; NULL when they pass.
const char *check_headers(const pu_str_array *headers, request_headers *out) {
    // A second time-seek header, or a comma that would join two values in one header, is a bad
    // request: one answer can describe one slice only.
    uint32_t seeks = 0;
    bool play_speed = false;
    bool real_time = false;
    bool mode_given = false;
    const uint32_t n = headers != nullptr ? pu_array_count(&headers->list) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        const char *line = pu_str_array_get_pos(headers, i);
        const char *value = pu_http_header_get_value(line);
        // A line without a value is passed over, so it counts neither as given nor as a repeat.
        if (value == nullptr) continue;
        if (pu_http_header_name_equal(line, pu_http_header_range())) {
            // The whole stream from its start is what every answer sends anyway.
            if (!pu_http_header_range_is_whole(value)) return pu_http_status_not_acceptable();
        } else if (pu_http_header_name_equal(line, pav_http_header_time_seek_range())) {
            if (++seeks > 1 || strchr(value, ',') != nullptr) return pu_http_status_bad_request();
            out->time_seek = value;
            out->has_time_seek = true;
        } else if (pu_http_header_name_equal(line, pav_http_header_play_speed())) {
            play_speed = true;
        } else if (pu_http_header_name_equal(line, pav_http_header_real_time_info())) {
            real_time = true;
        } else if (pu_http_header_name_equal(line, pav_http_header_transfer_mode())) {
            pav_transfer_mode_scan(value, &out->mode);
            // Remembers that the header was there, so that an absent mode (allowed) can be told
            // from a given one that left the mode at NONE (406 below).
            mode_given = true;
        }
    }
    if (mode_given && out->mode == PAV_TRANSFER_MODE_NONE) return pu_http_status_not_acceptable();
    // These tests wait until all headers are read, because the mode may come after the headers it
    // conflicts with. They also precede the play-speed test: play speed in interactive or
    // background mode gets 400, in other modes 406.
    if ((out->mode == PAV_TRANSFER_MODE_INTERACTIVE || out->mode == PAV_TRANSFER_MODE_BACKGROUND) &&
        (out->has_time_seek || play_speed || real_time)) {
        return pu_http_status_bad_request();
    }
    if (play_speed) return pu_http_status_not_acceptable();
    return nullptr;
}

// What the object's DIDL-Lite says about the requested res and its source.
struct resources {
    uint32_t sample_frequency = 0;  // of the requested res
    uint32_t bits_per_sample = 0;
    uint32_t channels = 0;
    std::string content_format;  // the requested res's protocolInfo fields
    std::string features;
    uint32_t duration = 0;  // ms
    uint32_t bitrate = 0;   // bytes per second
    std::string source_mime;
    std::string source_path;
};

// The requested res's own values; false when one is missing or zero.
bool read_requested(const pav_didl_object_property *res, resources *out) {
    const pav_didl_object_attribute_array *a = res->attributes;
    // The zero tests stand behind the scans, so they see only values that were really read. Later
    // code depends on channels not being zero, since it divides by the frame size.
    return scan_uint32(attribute(a, "sampleFrequency"), &out->sample_frequency) &&
           scan_uint32(attribute(a, "bitsPerSample"), &out->bits_per_sample) &&
           scan_uint32(attribute(a, "nrAudioChannels"), &out->channels) &&
           out->sample_frequency != 0 && out->bits_per_sample != 0 && out->channels != 0;
}

// Finds both res; *status_out is the refusal when the transfer mode is refused.
bool find_resources(const char *didl, const char *request_path, int32_t *mode, resources *out,
                    const char **status_out) {
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    bool ok = didl != nullptr && pav_didl_parser_packed_parse(didl, strlen(didl), &objects) &&
              pu_array_count(&objects) > 0;
    const pav_didl_object_property *requested = nullptr;
    const pav_didl_object_property *source = nullptr;
    const pav_didl_object *object = nullptr;
    if (ok) {
        // Only the first object of the parsed DIDL-Lite is used.
        object = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0));
        const char *segment = last_segment(request_path);
        const char *res_name = pav_didl_get_element_name("res");
        const uint32_t count = object->properties != nullptr ? object->properties->count : 0;
        for (uint32_t i = 0; i < count; ++i) {
            const pav_didl_object_property *p = &object->properties->properties[i];
            // Names are compared by address, not by content, so res_name has to come from the DIDL
            // name lookup and not from a literal.
            if (p->name != res_name) continue;
            if (requested == nullptr && p->value != nullptr &&
                strcmp(last_segment(p->value), segment) == 0) {
                requested = p;
                // Keeps the requested res from being taken as its own source. The loop goes on
                // afterwards because the source may stand before or after it.
                continue;
            }
            if (source != nullptr) continue;
            std::string format;
            std::string features;
            if (split_protocol_info(attribute(p->attributes, "protocolInfo"), &format, &features) &&
                pav_dlna_is_unconverted(features.c_str())) {
                source = p;
                out->source_mime = format;
            }
        }
        ok = requested != nullptr && source != nullptr && read_requested(requested, out);
    }
    if (ok) {
        const char *file = attribute(source->attributes, "pemra:file");
        // The source res's own file attribute wins; the one on the object is the fallback.
        if (file == nullptr) file = attribute(object->attributes, "pemra:file");
        ok = file != nullptr;
        if (ok) out->source_path = file;
    }
    if (ok) {
        const char *duration = attribute(requested->attributes, "duration");
        ok = split_protocol_info(attribute(requested->attributes, "protocolInfo"),
                                 &out->content_format, &out->features) &&
             duration != nullptr && pav_didl_duration_scan(duration, &out->duration) > 0 &&
             scan_uint32(attribute(requested->attributes, "bitrate"), &out->bitrate);
    }
    if (ok) {
        // mode is both read and possibly changed here, and entry_transport later writes the head
        // with the result. status_out is what separates a refused mode from the plain failures
        // above.
        ok = pmsd_transporter_check_transfer_mode(out->features.c_str(), kAudioClass, mode,
                                                  status_out);
    }
    // requested, source and object point into objects, so this comes last, after all that the
    // caller needs has been copied into out.
    pav_didl_object_array_free_object(&objects);
    return ok;
}

// n raised to the next multiple of unit.
uint64_t round_up(uint64_t n, uint64_t unit) {
    // With unit 4, 10 becomes 12 and 12 stays 12. unit must not be zero; the callers pass twice a
    // channel count already checked for that.
    return n % unit != 0 ? n + (unit - n % unit) : n;
}

struct seek_answer {
    uint32_t start = 0;  // ms
    uint32_t end = 0;    // ms
    std::string line;    // the value of the answer's time-seek header
};

// The time-seek answer; NULL when it can be given, else the refusal.
const char *time_seek(const resources &r, const std::string &value, uint64_t length,
                      seek_answer *out) {
    const size_t op = r.features.find("DLNA.ORG_OP=");
    // "DLNA.ORG_OP=" has 12 characters, so this looks at the first digit after it, which is the
    // time-seek one. Both "10" and "11" pass, "01" does not.
    if (op == std::string::npos || r.features.compare(op + 12, 1, "1") != 0)
        return pu_http_status_not_acceptable();
    char text[16];
    uint32_t channels = 0;
    uint32_t rate = 0;
    const char *format = r.content_format.c_str();
    // The format comes from the stored res and not from the client, hence a server error.
    // Requiring L16 matches the two bytes per sample in the frame size below.
    if (!pu_mime_type_major_equal(format, "audio") || !pu_mime_type_sub_equal(format, "L16") ||
        !pu_mime_type_get_parameter_value(format, "rate", text, sizeof text) ||
        !scan_uint32(text, &rate) ||
        !pu_mime_type_get_parameter_value(format, "channels", text, sizeof text) ||
        !scan_uint32(text, &channels) || channels == 0) {
        return pu_http_status_internal_server_error();
    }
    uint32_t start = 0;
    uint32_t end = 0;
    pu_bool has_end = false;
    if (!pav_http_header_time_seek_range_scan(value.c_str(), &start, &end, &has_end))
        return pu_http_status_bad_request();
    // For a res of 10000 ms, a start of 10000 is already outside. An end that is missing or beyond
    // the duration is cut to 10000, while an end at or before the start is refused.
    if (start >= r.duration) return pu_http_status_requested_range_not_satisfiable();
    if (has_end && end <= start) return pu_http_status_requested_range_not_satisfiable();
    if (!has_end || end > r.duration) end = r.duration;
    const uint64_t frame = 2 * uint64_t{channels};
    // The start is rounded down to a whole frame and the end up. At 176400 bytes per second in
    // stereo (frame 4), 1003 ms gives byte 176929, lowered to 176928; an end of 2005 ms gives
    // 353682, raised to 353684. The 64-bit factor matters: at this rate a 32-bit product would
    // overflow from 24348 ms on.
    uint64_t byte_start = uint64_t{start} * r.bitrate / 1000;
    byte_start -= byte_start % frame;
    // At the full duration the stream's own length is taken, so the slice ends exactly at the
    // total named after the slash.
    const uint64_t byte_end =
        end == r.duration ? length : round_up(uint64_t{end} * r.bitrate / 1000, frame);
    pu_uchar_array line;
    pu_uchar_array_init(&line);
    bool ok = pav_http_header_time_seek_range_start(&line) &&
              pav_http_header_time_seek_range_cat_start(&line, start) &&
              pav_http_header_time_seek_range_cat_end(&line, end) &&
              pav_http_header_time_seek_range_cat_duration(&line, r.duration);
    if (ok) {
        // The helpers build a complete header line. Its name and the two characters after it are
        // cut off here, because the caller sets the header by name and value.
        const size_t skip = strlen(pav_http_header_time_seek_range()) + 2;
        const std::string whole(static_cast<const char *>(line.data), line.used);
        ok = whole.size() > skip;
        if (ok) {
            // The last byte is inclusive, so the end 353684 is written as 353683, as in
            // "bytes=176928-353683/1764000" for a res of 10000 ms. The test for zero keeps the
            // subtraction from wrapping.
            out->line = whole.substr(skip) + " bytes=" + std::to_string(byte_start) + '-' +
                        std::to_string(byte_end > 0 ? byte_end - 1 : 0) + '/' +
                        std::to_string(length);
        }
    }
    pu_array_free(&line);
    if (!ok) return pu_http_status_internal_server_error();
    // Start and end go out only now, so the caller's slice moves only when the whole answer could
    // be built.
    out->start = start;
    out->end = end;
    return nullptr;
}

// --- The body ---------------------------------------------------------------------------------

// Counts what the HTTP sink took; the transcoder itself counts nothing.
struct counting_sink {
    // base has to stay the first member: the transcoder sees only a pmedia_sink pointer, and
    // as_counting casts it back to the whole struct.
    pmedia_sink base;
    pmedia_sink *inner;
    uint64_t bytes;
};

counting_sink *as_counting(pmedia_sink *s) {
    return reinterpret_cast<counting_sink *>(s);
}

void counting_set_user_word(pmedia_sink *s, uintptr_t word) {
    s->user_word = word;
}

// Nothing to release: the counter lives on transcode's stack, and the inner sink is freed there
// directly.
void counting_free(pmedia_sink *) {}

// Hands the bytes on in pieces of the output buffer's size, so that a client that leaves
// mid-piece is still credited with what it took before.
pu_bool counting_write(pmedia_sink *s, const void *data, uint32_t length, uint32_t *written) {
    counting_sink *c = as_counting(s);
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t done = 0;
    bool ok = true;
    while (ok && done < length) {
        // A write of 20000 bytes goes on as 8192, 8192 and 3616. If the second piece fails, 8192
        // bytes are counted.
        const uint32_t piece = length - done < PMSD_LPCM_TRANSPORTER_BUFFER_SIZE
                                   ? length - done
                                   : PMSD_LPCM_TRANSPORTER_BUFFER_SIZE;
        uint32_t n = 0;
        // A piece taken only in part counts as a failure too, and none of it is added to the
        // total.
        ok = c->inner->write(c->inner, p + done, piece, &n) && n == piece;
        if (ok) done += piece;
    }
    c->bytes += done;
    if (written != nullptr) *written = done;
    return ok;
}

pu_bool counting_flush(pmedia_sink *s) {
    counting_sink *c = as_counting(s);
    return c->inner->flush(c->inner);
}

struct transcode_request {
    const resources *r;
    uint32_t start;
    uint32_t end;
    bool chunked;
};

// Runs one transcode on the connection's socket; *bytes receives what the client took.
bool transcode(pupnp_dvc_context *context, pu_poll *poll, const transcode_request &q,
               uint64_t *bytes) {
    state &s = module();
    pmedia_audio_codec_factory_list *selector = nullptr;
    {
        // Only the pointer is read under the lock. Holding the lock through the transcode would
        // block stop and every other request until the body is done.
        std::lock_guard guard(s.lock);
        selector = s.selector;
    }
    pu_socket socket;
    if (selector == nullptr ||
        !pu_http_server_get_socket(pupnp_dvc_context_get_http_server(context), &socket)) {
        return false;
    }
    // Each of these may come back NULL. They are tested together further down, so that one release
    // sequence serves every outcome.
    pmedia_audio_transcoder *transcoder = pmedia_audio_transcoder_create();
    pmedia_audio_decoder *decoder =
        pmedia_audio_codec_factory_list_create_decoder(selector, q.r->source_mime.c_str());
    pmedia_audio_encoder *encoder = pmedia_lpcm_encoder_create();
    static_assert(PMSD_LPCM_TRANSPORTER_BUFFER_SIZE > 0);
    std::vector<uint8_t> memory;
    pu_http_output_buffer output;
    pmedia_sink *sink = nullptr;
    // An exception leaving here would skip the frees below, so a failed allocation is turned into
    // empty memory, which leaves sink NULL and ok false.
    try {
        memory.resize(PMSD_LPCM_TRANSPORTER_BUFFER_SIZE);
    } catch (...) {
        memory.clear();
    }
    if (!memory.empty()) {
        pu_http_output_buffer_init(&output, memory.data(), PMSD_LPCM_TRANSPORTER_BUFFER_SIZE,
                                   socket, poll, PMSD_LPCM_TRANSPORTER_WRITE_TIMEOUT_MSEC,
                                   q.chunked);
        sink = pmedia_output_buffer_sink_create(&output);
    }
    // Built even when sink is NULL; ok is then false and nothing writes through it. memory, output
    // and counter are locals that outlive the transcode using them.
    counting_sink counter = {
        {counting_set_user_word, counting_free, counting_write, counting_flush, 0}, sink, 0};
    bool ok = transcoder != nullptr && decoder != nullptr && encoder != nullptr && sink != nullptr;
    if (!ok) pu_log_wv(kTag, "cannot set up the transcode of %s", q.r->source_path.c_str());
    if (ok) {
        pmedia_audio_transcoder_set_uri(transcoder, q.r->source_path.c_str());
        pmedia_audio_transcoder_set_decoder(transcoder, decoder);
        pmedia_audio_transcoder_set_encoder(transcoder, encoder);
        pmedia_audio_transcoder_set_sink(transcoder, &counter.base);
        pmedia_audio_transcoder_set_sample_frequency(transcoder, q.r->sample_frequency);
        pmedia_audio_transcoder_set_bits_per_sample(transcoder, q.r->bits_per_sample);
        pmedia_audio_transcoder_set_num_channels(transcoder, q.r->channels);
        // The duration is that of the whole res; the slice to send is given by start and end
        // alone.
        pmedia_audio_transcoder_set_duration_msec(transcoder, q.r->duration);
        pmedia_audio_transcoder_set_start_time_msec(transcoder, q.start);
        pmedia_audio_transcoder_set_end_time_msec(transcoder, q.end);
        ok = pmedia_audio_transcoder_transcode(transcoder) &&
             pmedia_audio_transcoder_flush(transcoder);
    }
    *bytes = counter.bytes;
    // The parts set on the transcoder are still owned here and are freed one by one, whether or
    // not the transcode ran. The count was read out before.
    if (sink != nullptr) sink->free(sink);
    if (encoder != nullptr) encoder->free(encoder);
    if (decoder != nullptr) decoder->free(decoder);
    if (transcoder != nullptr) pmedia_audio_transcoder_free(transcoder);
    return ok;
}

// Registers the transcode for stop; false when the transporter is not started.
bool enter(pu_poll *poll) {
    state &s = module();
    std::lock_guard guard(s.lock);
    // Tested under the lock that entry_stop takes to clear started, so a transcode is either
    // registered before stop looks or refused.
    if (!s.started) return false;
    try {
        // The insertion can throw, so it comes before the count goes up; a failure then leaves
        // both as they were.
        s.cancel_list.push_back(poll);
    } catch (...) {
        return false;
    }
    ++s.running;
    return true;
}

// Must be called once for each successful enter: running is unsigned and would wrap below zero,
// leaving stop to wait without end.
void leave(pu_poll *poll) {
    state &s = module();
    std::lock_guard guard(s.lock);
    for (auto it = s.cancel_list.begin(); it != s.cancel_list.end(); ++it) {
        if (*it == poll) {
            s.cancel_list.erase(it);
            break;
        }
    }
    --s.running;
}

// The body of a GET: under the transporter's stop control.
bool send_body(pupnp_dvc_context *context, const transcode_request &q, uint64_t *bytes) {
    *bytes = 0;
    pu_poll poll;
    if (!pu_poll_create(&poll)) return false;
    bool ok = enter(&poll);
    if (ok) {
        ok = transcode(context, &poll, q, bytes);
        // The poll set has to leave the list before it is freed, or stop could cancel one that no
        // longer exists.
        leave(&poll);
    }
    pu_poll_free(&poll);
    return ok;
}

// --- Entries ----------------------------------------------------------------------------------

void fire_pre(pupnp_dvc_context *context, pupnp_dvc_service_http_request *request,
              const char *didl) {
    // The pair is copied under the lock and called outside it, so a slow listener does not hold up
    // other requests and the function always goes with its own user pointer.
    listener_pair pre;
    {
        state &s = module();
        std::lock_guard guard(s.lock);
        pre = s.pre;
    }
    if (pre.listener == nullptr) return;
    pmsd_transport_event event = {kName, context, request, didl, pre.user};
    pre.listener(&event);
}

void fire_post(pupnp_dvc_context *context, pupnp_dvc_service_http_request *request,
               const char *didl, const char *status, bool aborted, uint64_t bytes) {
    listener_pair post;
    {
        state &s = module();
        std::lock_guard guard(s.lock);
        post = s.post;
    }
    if (post.listener == nullptr) return;
    pmsd_transport_end_event event = {kName, context,  request,
                                      didl,  status,   static_cast<uint8_t>(aborted ? 1 : 0),
                                      bytes, post.user};
    post.listener(&event);
}

// The failure end: closes the connection and answers the status unless the head is out.
pu_bool fail(pupnp_dvc_context *context, pupnp_dvc_service_http_request *request, const char *didl,
             const char *status, bool head_sent, uint64_t bytes) {
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    // Once the head is out the client has seen 200, so the listener is told 200 with the aborted
    // mark instead of the status that could not be sent.
    fire_post(context, request, didl, head_sent ? pu_http_status_ok() : status, true, bytes);
    if (!head_sent) pupnp_dvc_service_write_error_response2(context, status, nullptr);
    return false;
}

pu_bool entry_transport(pupnp_dvc_context *context, pupnp_dvc_service_http_request *request,
                        const char *didl) {
    if (context == nullptr || request == nullptr || request->method == nullptr) return false;
    // From here on each return goes through fail or fire_post, so a pre event is followed by one
    // post event. The test above returns before either.
    fire_pre(context, request, didl);
    const bool head = strcmp(request->method, "HEAD") == 0;
    if (!head && strcmp(request->method, "GET") != 0)
        return fail(context, request, didl, pu_http_status_not_implemented(), false, 0);
    request_headers asked;
    if (const char *refusal = check_headers(request->headers, &asked))
        return fail(context, request, didl, refusal, false, 0);

    resources r;
    const char *error = pu_http_status_internal_server_error();
    const char *refusal = nullptr;
    bool found = false;
    // Copying the res values into strings may run out of memory; the exception becomes a plain
    // 500.
    try {
        found = find_resources(didl, pu_uri_get_path(request->uri), &asked.mode, &r, &refusal);
    } catch (...) {
        found = false;
    }
    // A refused transfer mode brings its own status; other failures in the lookup are a 500.
    if (!found) return fail(context, request, didl, refusal != nullptr ? refusal : error, false, 0);
    // The source is tested before any byte of the head is written, while an error status can still
    // be answered.
    pu_file_status st{};
    if (!pu_file_get_status(r.source_path.c_str(), &st) || st.is_dir ||
        !pu_file_is_file(r.source_path.c_str())) {
        return fail(context, request, didl, error, false, 0);
    }
    // The duration in bytes, raised to whole frames: 1003 ms at 176400 bytes per second is 176929,
    // which becomes 176932 in stereo.
    const uint64_t length =
        round_up(uint64_t{r.duration} * r.bitrate / 1000, 2 * uint64_t{r.channels});
    char last_modified[PU_RFC1123_DATE_SIZE];
    pu_rfc1123_date_fmt(last_modified, st.mtime);
    if (pu_http_header_get_value2(request->headers, "If-Unmodified-Since") != nullptr)
        return fail(context, request, didl, pu_http_status_precondition_failed(), false, 0);

    // Starts out as the whole stream; a time seek narrows start and end below, and chunked is
    // settled just before the body.
    transcode_request q = {&r, 0, r.duration, true};
    pu_str_array headers;
    pu_str_array_init(&headers);
    bool ok = true;
    if (asked.has_time_seek) {
        seek_answer seek;
        const char *seek_error = nullptr;
        try {
            seek_error = time_seek(r, asked.time_seek, length, &seek);
        } catch (...) {
            seek_error = error;
        }
        if (seek_error != nullptr) {
            pu_str_array_free(&headers);
            return fail(context, request, didl, seek_error, false, 0);
        }
        q.start = seek.start;
        q.end = seek.end;
        ok = pu_http_header_set_str(&headers, pav_http_header_time_seek_range(), seek.line.c_str(),
                                    true);
    }
    pu_uchar_array scratch;
    pu_uchar_array_init(&scratch);
    // Kept apart from ok because it tells fail whether a response has begun. With the status line
    // out, a failure in the remaining headers must not write a second status.
    const bool status_written =
        ok && pupnp_dvc_service_write_status_line(context, pu_http_status_ok(), nullptr);
    ok = status_written && pmsd_transporter_write_response_header(
                               context, r.content_format.c_str(), r.features.c_str(), st.mtime,
                               last_modified, 0, asked.mode, true, &headers, &scratch);
    pu_array_free(&scratch);
    pu_str_array_free(&headers);
    if (!ok) return fail(context, request, didl, error, status_written, 0);
    // The head has been prepared just as for GET, so HEAD differs only by stopping here.
    if (head) {
        fire_post(context, request, didl, pu_http_status_ok(), false, 0);
        return true;
    }
    pu_http_server *server = pupnp_dvc_context_get_http_server(context);
    // HTTP/1.0 has no chunked coding. Without a server object to ask, chunked stays on.
    q.chunked = !(server != nullptr && pu_http_server_is_request_version_1_0(server));
    uint64_t bytes = 0;
    if (!send_body(context, q, &bytes)) return fail(context, request, didl, error, true, bytes);
    // Without chunked coding the body ends with the connection.
    if (!q.chunked) pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE);
    fire_post(context, request, didl, pu_http_status_ok(), false, bytes);
    // False here is not a failure: a complete HTTP/1.0 body also returns false, along with the
    // connection set to close.
    return q.chunked;
}

pu_bool entry_init() {
    state &s = module();
    std::lock_guard guard(s.lock);
    // A selector or listener set before init is lost here, so both belong after it.
    s.selector = nullptr;
    s.cancel_list.clear();
    s.running = 0;
    s.started = false;
    s.pre = {};
    s.post = {};
    return true;
}

void entry_free() {
    state &s = module();
    std::lock_guard guard(s.lock);
    s.cancel_list.clear();
    s.pre = {};
    s.post = {};
}

pu_bool entry_start() {
    state &s = module();
    std::lock_guard guard(s.lock);
    s.started = true;
    return true;
}

void entry_stop() {
    state &s = module();
    // A unique_lock, because the loop has to release and retake it.
    std::unique_lock guard(s.lock);
    // Cleared first, so that enter refuses newcomers and running can only fall while the loop
    // waits.
    s.started = false;
    while (s.running > 0) {
        // A cancellation that a wait consumed ends only that write: cancel again until all
        // transcodes have noticed.
        for (pu_poll *poll : s.cancel_list) pu_poll_cancel(poll);
        // leave needs this lock to lower running. Sleeping with it held would keep the transcodes
        // from ever signing off.
        guard.unlock();
        std::this_thread::sleep_for(
            std::chrono::milliseconds(PMSD_LPCM_TRANSPORTER_STOP_INTERVAL_MSEC));
        guard.lock();
    }
    s.cancel_list.clear();
}

const char *entry_name() {
    return kName;
}

pu_bool entry_enable_thread(pupnp_dvc_context *, pupnp_dvc_service_http_request *request,
                            const char *) {
    return request != nullptr && request->method != nullptr && strcmp(request->method, "GET") == 0;
}

// Replaces the earlier listener instead of adding one. A NULL listener turns the event off, as
// fire_pre tests for it.
pu_bool entry_set_pre(pmsd_transport_event_listener listener, void *user) {
    state &s = module();
    std::lock_guard guard(s.lock);
    s.pre = {listener, user};
    return true;
}

pu_bool entry_set_post(pmsd_transport_event_listener listener, void *user) {
    state &s = module();
    std::lock_guard guard(s.lock);
    s.post = {listener, user};
    return true;
}

pupnp_function query_interface(const char *name) {
    // Static, so the table whose address is passed on outlives the call and is the same one for
    // each query.
    static const pmsd_transporter_entries entries = {
        .init = entry_init,
        .start = entry_start,
        .stop = entry_stop,
        .free = entry_free,
        .get_transporter_name = entry_name,
        .transport = entry_transport,
        .enable_thread = entry_enable_thread,
        .set_pre_transport_event_listener = entry_set_pre,
        .set_post_transport_event_listener = entry_set_post,
    };
    return pmsd_transporter_entry(&entries, name);
}

}  // namespace

pmsd_transporter pmsd_lpcm_transporter_get_query_interface(void) {
    return query_interface;
}

pu_bool pmsd_lpcm_transporter_set_audio_decoder_selector(
    pmedia_audio_codec_factory_list *selector) {
    state &s = module();
    std::lock_guard guard(s.lock);
    // A transcode already running keeps the pointer it copied, so the earlier list has to stay
    // alive until such transcodes are over.
    s.selector = selector;
    return true;
}
