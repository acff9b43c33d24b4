// The makers' chapter lists into the tag document: sony chapter documents, panasonic,
// toshiba and sharp chapter lists. Every chapter becomes a tag of type "Chapter" with a new
// id, its position as posTime and a dc:title (empty for the formats without titles); item
// has no id, since the maker's list does not name the recording by the box's object id.
#include <string.h>

#include "transfer/chapter/chapter_converter.h"
#include "transfer/chapter/chapter_converter_private.h"
#include "transfer/tag/tshr_xml.h"
#include "util/pu_npt.h"
#include "util/pu_xml.h"

namespace {

// Turns four chapter list formats into one tag document while the input is being parsed. Each
// public converter gives run its element path, a start and an end handler and, where needed, a
// user pointer; run then drives the stream that calls the handlers. The handlers match depth and
// name together, and the start and end sides must test the same pairs, or the output loses its
// nesting. sony carries state because a title is held back until its chapter ends, while toshiba
// and sharp share handlers that receive their element names through the user pointer.
constexpr const char *kItem = "item";
const char *kTitle = "dc:title";

bool named(const char *name, const char *expected) {
    return strcmp(name, expected) == 0;
}

// The chapter's lines are written in whole pieces: a list of thousands of chapters is mostly
// these few lines.
void pos_time_open(cc_stream *s) {
    // These literals carry their own indentation, 8 spaces for the children of a tag and 6 for its
    // end, so they must be changed along with any change to the levels used elsewhere.
    cc_cat_literal(s->out, "        <posTime>");
}

void empty_title(cc_stream *s) {
    cc_cat_literal(s->out, "        <dc:title></dc:title>\r\n");
}

void chapter_close(cc_stream *s) {
    cc_cat_literal(s->out, "      </tag>\r\n");
}

// The element's text as the posTime value, then the end tag.
void pos_time_close(cc_stream *s, bool sony_seconds) {
    const char *text = cc_stream_text(s);
    bool ok;
    // sony's text is scanned as seconds into milliseconds before it is written; the other formats
    // hand their text to cc_cat_npt_time as it stands.
    if (sony_seconds) {
        uint32_t msec = 0;
        // Empty text is ruled out first, and the scan has to report a nonzero result before msec
        // is used.
        ok = *text != '\0' && pu_npt_sec_scan(text, &msec) != 0 &&
             tshr_xml_cat_pos_time(s->out, msec);
    } else {
        ok = cc_cat_npt_time(s->out, text);
    }
    if (!ok) {
        // posTime stays unclosed here, since the conversion fails as a whole. Callers that write
        // more afterwards have to test s->error.
        cc_stream_fail(s);
        return;
    }
    cc_cat_literal(s->out, "</posTime>\r\n");
}

// Opens item and the tag list inside it; tag_list_close ends them in reverse order. sony does not
// use this pair because it opens the two at different depths.
void tag_list_open(pu_uchar_array *out) {
    tshr_xml_cat_start(out, 1, kItem);
    tshr_xml_cat_start(out, 2, ptshrsc_cds_element_name_tag_list());
}

void tag_list_close(pu_uchar_array *out) {
    tshr_xml_cat_end(out, 2, ptshrsc_cds_element_name_tag_list());
    tshr_xml_cat_end(out, 1, kItem);
}

void chapter_open(cc_stream *s) {
    // A tag start that cannot be written fails the whole conversion, not just this chapter.
    if (!cc_cat_chapter_tag_start(s->out)) cc_stream_fail(s);
}

// sony: the title is saved at its end and written when the chapter ends.
struct sony_state {
    // The title of the chapter being read, empty as long as none was seen.
    pu_uchar_array title;
};

void sony_start(cc_stream *s, const char *name, const char **) {
    switch (s->depth) {
        case 1:
            // item opens together with the root, so a contentInfo without content_chapter_info
            // still gives an item, only without a tag list.
            if (!named(name, "contentInfo")) return;
            tshr_xml_cat_root_start(s->out);
            tshr_xml_cat_start(s->out, 1, kItem);
            return;
        case 2:
            if (named(name, "content_chapter_info"))
                tshr_xml_cat_start(s->out, 2, ptshrsc_cds_element_name_tag_list());
            return;
        case 3:
            if (named(name, "chapter")) chapter_open(s);
            return;
        case 4:
            // chapter_title writes nothing at its start. That keeps posTime ahead of dc:title in
            // the output, whichever of the two comes first in the input.
            if (named(name, "chapter_point")) pos_time_open(s);
            return;
        default:
            return;
    }
}

void sony_end(cc_stream *s, const char *name) {
    sony_state *state = static_cast<sony_state *>(s->user);
    switch (s->depth) {
        case 1:
            if (!named(name, "contentInfo")) return;
            tshr_xml_cat_end(s->out, 1, kItem);
            tshr_xml_cat_end(s->out, 0, ptshrsc_cds_element_name_tshr());
            return;
        case 2:
            if (named(name, "content_chapter_info"))
                tshr_xml_cat_end(s->out, 2, ptshrsc_cds_element_name_tag_list());
            return;
        case 3:
            if (!named(name, "chapter")) return;
            // Runs for every chapter, so one without a title gets an empty dc:title from the empty
            // buffer.
            tshr_xml_indent(s->out, 4);
            pu_xml_element_start(s->out, kTitle, true);
            if (!tshr_xml_cat_text(s->out, &state->title)) cc_stream_fail(s);
            pu_xml_element_end(s->out, kTitle);
            chapter_close(s);
            // Without this, a chapter that has no title would take over the one of the chapter
            // before it.
            pu_array_truncate(&state->title);
            return;
        case 4:
            if (named(name, "chapter_point")) {
                pos_time_close(s, true);
            } else if (named(name, "chapter_title")) {
                // Saved in the state because s->text belongs to the stream and serves the other
                // elements too, while the title is needed only when the chapter ends.
                if (!pu_uchar_array_copy(&state->title, &s->text)) cc_stream_fail(s);
            }
            return;
        default:
            return;
    }
}

void pana_start(cc_stream *s, const char *name, const char **) {
    if (s->depth == 1 && named(name, "result")) {
        tshr_xml_cat_root_start(s->out);
    } else if (s->depth == 2 && named(name, "chapterList")) {
        // item and the tag list wait for chapterList, so a result without one gives a root with
        // nothing in it.
        tag_list_open(s->out);
    } else if (s->depth == 3 && named(name, kItem)) {
        // In the input, item is one chapter and becomes a tag; in the output, the same word names
        // the element around the tag list.
        chapter_open(s);
    } else if (s->depth == 4 && named(name, "timeCode")) {
        pos_time_open(s);
    }
}

void pana_end(cc_stream *s, const char *name) {
    if (s->depth == 1 && named(name, "result")) {
        tshr_xml_cat_end(s->out, 0, ptshrsc_cds_element_name_tshr());
    } else if (s->depth == 2 && named(name, "chapterList")) {
        tag_list_close(s->out);
    } else if (s->depth == 3 && named(name, kItem)) {
        chapter_close(s);
    } else if (s->depth == 4 && named(name, "timeCode")) {
        pos_time_close(s, false);
        // The title follows the time directly, as this format brings none. The literal goes
        // straight to the output, so the error has to be tested here to keep anything from
        // following a failed time.
        if (!s->error) empty_title(s);
    }
}

// toshiba and sharp share one layout: the root holds the chapters, each chapter's text is
// its position.
struct list_names {
    const char *root;
    const char *chapter;
};

void list_start(cc_stream *s, const char *name, const char **) {
    const list_names *names = static_cast<const list_names *>(s->user);
    if (s->depth == 1 && named(name, names->root)) {
        // One root element stands for three levels of the output, the root, item and the tag list.
        // An input without chapters therefore still gives an empty tag list.
        tshr_xml_cat_root_start(s->out);
        tag_list_open(s->out);
    } else if (s->depth == 2 && named(name, names->chapter)) {
        // One input element becomes two, the tag and its posTime, which is why list_end closes the
        // time first and the tag last.
        chapter_open(s);
        pos_time_open(s);
    }
}

void list_end(cc_stream *s, const char *name) {
    const list_names *names = static_cast<const list_names *>(s->user);
    if (s->depth == 1 && named(name, names->root)) {
        tag_list_close(s->out);
        tshr_xml_cat_end(s->out, 0, ptshrsc_cds_element_name_tshr());
    } else if (s->depth == 2 && named(name, names->chapter)) {
        pos_time_close(s, false);
        // After a failed time neither the title nor the end of the tag may be written.
        if (s->error) return;
        empty_title(s);
        chapter_close(s);
    }
}

// NULL input gives the empty tag document without an object id, and no stream is set up. user must
// stay valid until run returns; the converters keep it in their own stack frames.
pu_bool run(const char *tag, const char *input, pu_uchar_array *out, const cc_path &path,
            cc_start_handler start, cc_end_handler end, void *user) {
    if (input == nullptr) return tshr_xml_make_empty(out, nullptr);
    cc_stream s;
    cc_stream_init(&s, tag, out, path, start, end, user);
    const pu_bool ok = cc_stream_run(&s, input);
    cc_stream_free(&s);
    return ok;
}

}  // namespace

pu_bool cc_sony2pemra(const char *input, pu_uchar_array *out) {
    sony_state state;
    pu_uchar_array_init(&state.title);
    // The fourth entry names no element, as two names are handled at that depth, chapter_point and
    // chapter_title.
    static const char *const names[] = {"contentInfo", "content_chapter_info", "chapter", nullptr};
    const pu_bool ok =
        run("cc_sony2pemra", input, out, {names, 4, 1, 4}, sony_start, sony_end, &state);
    // Freed after success and failure alike, since a conversion that stops inside a chapter can
    // leave a title behind.
    pu_array_free(&state.title);
    return ok;
}

pu_bool cc_pana2pemra(const char *input, pu_uchar_array *out) {
    static const char *const names[] = {"result", "chapterList", kItem, "timeCode"};
    return run("cc_pana2pemra", input, out, {names, 4, 1, 4}, pana_start, pana_end, nullptr);
}

pu_bool cc_toshiba2pemra(const char *input, pu_uchar_array *out) {
    static const char *const path[] = {"ChapterList", "Chapter"};
    // The handlers compare against the same strings that form the path, so the two cannot drift
    // apart.
    list_names names = {path[0], path[1]};
    return run("cc_toshiba2pemra", input, out, {path, 2, 1, 4}, list_start, list_end, &names);
}

pu_bool cc_sharp2pemra(const char *input, pu_uchar_array *out) {
    // These names differ from toshiba's only in their capital letters. strcmp tells them apart, so
    // neither converter accepts the other's list.
    static const char *const path[] = {"chapterList", "chapter"};
    list_names names = {path[0], path[1]};
    return run("cc_sharp2pemra", input, out, {path, 2, 1, 4}, list_start, list_end, &names);
}
