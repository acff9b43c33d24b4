// The streaming machinery the chapter converters share: one expat pass with the state of one
// conversion, the depth and error handling, the input limits and the time writers.
#pragma once

#include <expat.h>
#include <stddef.h>
#include <stdint.h>

#include "util/pu_array.h"
#include "util/pu_types.h"

struct cc_stream;
typedef void (*cc_start_handler)(cc_stream *s, const char *name, const char **attributes);
typedef void (*cc_end_handler)(cc_stream *s, const char *name);

// The elements a converter acts on: names[d - 1] is the name expected at depth d (NULL: any
// name), and an element is on the path only when its parent is. The element at root_depth
// opens the output's root, so only the first one is on the path: a second would give the
// output a second root.
struct cc_path {
    const char *const *names;
    uint32_t length;
    uint32_t root_depth;
    uint32_t out_per_in;  // output bytes expected per input byte, reserved before the pass
};

struct cc_stream {
    const char *tag;         // the converter's name and log tag
    pu_uchar_array *out;     // owned by the caller
    pu_uchar_array text;     // character data of the current element
    uint32_t depth;          // 1 for the root while it is open
    bool error;              // a handler failed: nothing more is written
    bool skip;               // the current tag is not converted
    uint32_t counter;        // chapters or positions written
    cc_start_handler start;  // called for the elements on the path only
    cc_end_handler end;
    void *user;  // the converter's own state
    cc_path path;
    uint64_t on_path;  // bit d - 1: the open element at depth d is on the path
    bool root_done;    // the output's root was closed
};

void cc_stream_init(cc_stream *s, const char *tag, pu_uchar_array *out, const cc_path &path,
                    cc_start_handler start, cc_end_handler end, void *user);
void cc_stream_free(cc_stream *s);
// Runs the parser over the whole input; true when it parsed and no handler failed.
pu_bool cc_stream_run(cc_stream *s, const char *input);
// Puts the conversion into the error state.
void cc_stream_fail(cc_stream *s);
// The accumulated text, NUL-terminated (the NUL is not counted); "" when it cannot be ended.
const char *cc_stream_text(cc_stream *s);

// The check every converter makes of its input first: at most CC_INPUT_MAX_BYTES; logs under
// tag and fails otherwise. *length receives the input's length.
pu_bool cc_input_check(const char *tag, const char *input, uint32_t *length);

// A time of the tag document or a maker's NPT list (the DIDL-Lite duration forms) written as
// the tag document's posTime form; false for an empty or unparsable time.
pu_bool cc_cat_npt_time(pu_uchar_array *out, const char *text);
// The same time written as sony seconds, always with three fraction digits.
pu_bool cc_cat_sony_seconds(pu_uchar_array *out, const char *text);
// The start tag of a converted chapter (indent 3, a new id, type "Chapter"), CR LF.
pu_bool cc_cat_chapter_tag_start(pu_uchar_array *out);
// The value of the attribute named name in expat's list, or NULL.
const char *cc_attribute(const char **attributes, const char *name);
// A text whose length the compiler knows, appended in one piece.
template <size_t N>
inline pu_bool cc_cat_literal(pu_uchar_array *out, const char (&text)[N]) {
    return pu_array_catn(out, text, static_cast<uint32_t>(N - 1));
}
// An unsigned number as decimal text.
pu_bool cc_cat_uint(pu_uchar_array *out, uint32_t value);
