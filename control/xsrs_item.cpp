// The schedule item XML (see control/xsrs_item.h).
//
// Decisions a reader would not guess:
// - Documents are parsed with pu_xml_dom_doc_parse: no DTD, no entities, no network.
// - Each child element of an item is looked up by name, wherever it stands among the
//   children; a present element with no text is an empty string, not an absent one.
// - A start date is read into 64-bit seconds with the date scanner that covers the years 1 to
//   9999 and must be a whole date (year, month and day, with an optional time); a text the
//   scanner cannot read fails the read, so no date ever wraps. The end time is the start time
//   plus the duration in 64 bits.
#include "control/xsrs_item.h"

#include <libxml/tree.h>
#include <string.h>

#include "av/pav_didl_format.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_xml.h"
#include "util/pu_xml_dom.h"

namespace {

constexpr const char *kTag = "xsrs_item";

// A whole unsigned 32-bit decimal.
bool scan_uint32(const char *text, uint32_t *out) {
    // Null and empty are refused first: an empty text would otherwise match, with 0 characters
    // scanned and a length of 0.
    if (text == nullptr || *text == '\0') return false;
    // The scanner's count must cover the whole text. For "12x" it stops after 2 of 3 characters,
    // so the value is refused, not cut to 12.
    return pu_str_scan_uint32(text, out) == strlen(text);
}

// A whole date with at least year, month and day.
bool scan_date(const char *text, int64_t *out) {
    if (text == nullptr) return false;
    const size_t n = strlen(text);
    // The shortest full date, such as "2024-01-31", has 10 characters; "2024-01" has 7 and stops
    // here before the scanner sees it.
    if (n < 10) return false;
    return pav_didl_date_scan64(text, out) == n;
}

// Fills one record from one item element. All reads share a single scratch buffer, so a value has
// to be stored or scanned before the next DOM read that is handed the same buffer.
class reader {
public:
    reader() { pu_uchar_array_init(&buffer_); }
    ~reader() { pu_array_free(&buffer_); }
    reader(const reader &) = delete;
    reader &operator=(const reader &) = delete;

    // On false the record may be partly filled, and the caller has to free it. Once one step
    // fails, ok keeps the later blocks from running. Elements that are absent leave their fields
    // as xsrs_schedule_init set them.
    bool read_item(xmlNode *item, xsrs_schedule *s) {
        xmlAttr *id = pu_xml_dom_find_attr(item, nullptr, "id");
        if (id == nullptr) {
            pu_log_w(kTag, "a schedule item has no id attribute");
            return false;
        }
        // Read before everything else because the warnings further down name the item by s->id.
        if (!set(&s->id, pu_xml_dom_attr_get_value_str(id, &buffer_))) return false;
        xmlNode *first = item->children;
        xmlNode *e = nullptr;
        bool ok = text(first, "title", &s->title) &&
                  text(first, "scheduledConditionID", &s->condition_id) &&
                  text(first, "desiredQualityMode", &s->desired_quality_mode) &&
                  text(first, "conflictID", &s->conflict_id) &&
                  text(first, "mediaRemainAlertID", &s->media_remain_alert_id) &&
                  text(first, "reservationCreatorID", &s->reservation_creator_id) &&
                  text(first, "recordDestinationID", &s->record_destination_id);
        // The date is kept twice: as the text received, which the writer sends back unchanged, and
        // as start_time in seconds. The scan reads the stored copy, not the scratch buffer.
        if (ok && (e = find(first, "scheduledStartDateTime")) != nullptr) {
            ok = set(&s->start_date_time, pu_xml_dom_element_get_text_str(e, &buffer_)) &&
                 scan_date(s->start_date_time, &s->start_time);
            if (!ok) {
                pu_log_wv(kTag, "schedule item \"%s\": start date \"%s\" cannot be read", s->id,
                          s->start_date_time != nullptr ? s->start_date_time : "");
            }
            s->has_start_time = ok;
        }
        // Has to follow the start date block, since the end is computed from start_time: a start
        // of 1000 and a duration of 3600 give an end of 4600.
        if (ok && (e = find(first, "scheduledDuration")) != nullptr) {
            ok = number(e, "scheduledDuration", s->id, &s->duration, &s->has_duration);
            if (ok) {
                s->end_time = s->start_time + static_cast<int64_t>(s->duration);
                s->has_end_time = true;
            }
        }
        // The attributes are optional, but one that is present and not a number fails the whole
        // item, even when the channel text is good.
        if (ok && (e = find(first, "scheduledChannelID")) != nullptr) {
            ok = set(&s->channel_id, pu_xml_dom_element_get_text_str(e, &buffer_)) &&
                 attr_number(e, "broadcastingType", s->id, &s->broadcasting_type,
                             &s->has_broadcasting_type) &&
                 attr_number(e, "channelType", s->id, &s->channel_type, &s->has_channel_type) &&
                 attr_number(e, "branchNum", s->id, &s->branch_number, &s->has_branch_number);
        }
        if (ok && (e = find(first, "desiredMatchingID")) != nullptr) {
            ok = set(&s->desired_matching_id, pu_xml_dom_element_get_text_str(e, &buffer_));
            // This type is kept as text, whereas the type of genreID below has to be a number.
            xmlAttr *type = pu_xml_dom_find_attr(e, nullptr, "type");
            if (ok && type != nullptr) {
                ok = set(&s->desired_matching_id_type,
                         pu_xml_dom_attr_get_value_str(type, &buffer_));
            }
        }
        if (ok && (e = find(first, "genreID")) != nullptr) {
            ok = set(&s->genre_id, pu_xml_dom_element_get_text_str(e, &buffer_)) &&
                 attr_number(e, "type", s->id, &s->genre_id_type, &s->has_genre_id_type);
        }
        return ok && flag(first, "priorityFlag", s->id, &s->priority_flag, &s->has_priority_flag) &&
               flag(first, "titleProtectFlag", s->id, &s->title_protect_flag,
                    &s->has_title_protect_flag) &&
               flag(first, "titleNewFlag", s->id, &s->title_new_flag, &s->has_title_new_flag) &&
               flag(first, "recordingFlag", s->id, &s->recording_flag, &s->has_recording_flag);
    }

private:
    static xmlNode *find(xmlNode *first, const char *name) {
        return first != nullptr ? pu_xml_dom_find_element(first, XSRS_ITEM_NS, name) : nullptr;
    }
    // A value read by the DOM (NULL: empty) into an owned field.
    static bool set(char **field, const char *value) {
        // Turning null into "" is what keeps a present but empty element apart from an absent one,
        // whose field this function never touches.
        return xsrs_schedule_set_string(field, value != nullptr ? value : "");
    }
    bool text(xmlNode *first, const char *name, char **field) {
        xmlNode *e = find(first, name);
        // An absent element counts as success; only storing the value can fail.
        return e == nullptr || set(field, pu_xml_dom_element_get_text_str(e, &buffer_));
    }
    // The caller has already found the element, so an empty one is an error here, unlike in
    // text(). *has is set only after a good scan.
    bool number(xmlNode *e, const char *name, const char *id, uint32_t *out, pu_bool *has) {
        const char *v = pu_xml_dom_element_get_text_str(e, &buffer_);
        if (!scan_uint32(v, out)) {
            pu_log_wv(kTag, "schedule item \"%s\": %s \"%s\" is no number", id, name, v ? v : "");
            return false;
        }
        *has = true;
        return true;
    }
    bool attr_number(xmlNode *e, const char *name, const char *id, uint32_t *out, pu_bool *has) {
        xmlAttr *a = pu_xml_dom_find_attr(e, nullptr, name);
        // A missing attribute succeeds without setting *has, and the writer then leaves the
        // attribute out again.
        if (a == nullptr) return true;
        const char *v = pu_xml_dom_attr_get_value_str(a, &buffer_);
        if (!scan_uint32(v, out)) {
            pu_log_wv(kTag, "schedule item \"%s\": attribute %s \"%s\" is no number", id, name,
                      v ? v : "");
            return false;
        }
        *has = true;
        return true;
    }
    bool flag(xmlNode *first, const char *name, const char *id, pu_bool *out, pu_bool *has) {
        xmlNode *e = find(first, name);
        if (e == nullptr) return true;
        const char *v = pu_xml_dom_element_get_text_str(e, &buffer_);
        // The match is exact: "true", "01", a value with spaces around it or an empty element all
        // fail the item. The log line replaces null with "" because v may be null here.
        if (v == nullptr || (strcmp(v, "1") != 0 && strcmp(v, "0") != 0)) {
            pu_log_wv(kTag, "schedule item \"%s\": %s \"%s\" is neither 1 nor 0", id, name,
                      v ? v : "");
            return false;
        }
        *out = v[0] == '1';
        *has = true;
        return true;
    }

    pu_uchar_array buffer_;
};

// Every element child of the root counts as an item, whatever its name or namespace. Text between
// the items, such as line breaks, and comments are passed over.
bool is_item(const xmlNode *n) {
    return n->type == XML_ELEMENT_NODE;
}

// Counts the items first, then reads them one by one into records. The array is emptied at the
// start and again on failure, so a caller gets either the whole document or nothing, never a
// partial list.
bool parse(const char *text, size_t length, pu_array *records, uint32_t max_items) {
    if (records == nullptr) return false;
    // Comes before the checks on the text, so that old records are gone even when the call fails
    // early.
    xsrs_schedule_array_truncate_object(records);
    if (text == nullptr) return false;
    xmlDoc *doc = pu_xml_dom_doc_parse(text, length, "UTF-8");
    if (doc == nullptr) {
        pu_log_w(kTag, "schedule items are no well-formed XML document");
        return false;
    }
    xmlNode *root = xmlDocGetRootElement(doc);
    uint32_t count = 0;
    // Counting in a separate pass lets an oversized document fail before any record is built.
    for (xmlNode *n = root != nullptr ? root->children : nullptr; n != nullptr; n = n->next) {
        if (is_item(n)) ++count;
    }
    // max_items can only tighten the limit: 1 gives 1, while 0 and 5000 both give XSRS_ITEMS_MAX,
    // which is 1024.
    const uint32_t limit =
        max_items != 0 && max_items < XSRS_ITEMS_MAX ? max_items : XSRS_ITEMS_MAX;
    // A root without items passes: the count of 0 is within the limit, the loop does nothing, and
    // the result is true with no records.
    bool ok = root != nullptr && count <= limit;
    if (root != nullptr && !ok) {
        pu_log_wv(kTag, "a schedule document holds %u items, more than the %u accepted", count,
                  limit);
    }
    reader r;
    for (xmlNode *n = ok ? root->children : nullptr; ok && n != nullptr; n = n->next) {
        if (!is_item(n)) continue;
        xsrs_schedule s;
        xsrs_schedule_init(&s);
        // After a successful append the array's record holds the strings of s, so s must not be
        // freed on that path. If the read or the append fails, the strings still belong to s and
        // are freed below.
        ok = r.read_item(n, &s) && pu_array_catn(records, &s, 1);
        if (!ok) xsrs_schedule_free(&s);
    }
    // The nodes belong to the document, so it can be freed only after the last item has been read.
    xmlFreeDoc(doc);
    if (!ok) xsrs_schedule_array_truncate_object(records);
    return ok;
}

bool element_uint32(pu_uchar_array *b, const char *name, uint32_t v) {
    // The largest value, 4294967295, takes 10 digits and the NUL one more, so 16 bytes are enough.
    char digits[16];
    digits[pu_str_fmt_uint32(digits, v)] = '\0';
    return pu_xml_element_cat(b, name, digits);
}

// A flag that was never set writes nothing and still succeeds; one set to 0 is written as "0", so
// the two stay distinct for the reader.
bool element_flag(pu_uchar_array *b, const char *name, pu_bool has, pu_bool v) {
    return !has || pu_xml_element_cat(b, name, v ? "1" : "0");
}

bool element_text(pu_uchar_array *b, const char *name, const char *v) {
    // Null leaves the element out, while "" writes an empty one, mirroring how the reader tells
    // absent from empty.
    return v == nullptr || pu_xml_element_cat(b, name, v);
}

bool attr_uint32(pu_uchar_array *b, const char *name, pu_bool has, uint32_t v) {
    if (!has) return true;
    char digits[16];
    digits[pu_str_fmt_uint32(digits, v)] = '\0';
    return pu_xml_attribute_cat(b, name, digits);
}

bool crlf(pu_uchar_array *b) {
    return pu_uchar_array_cats(b, pu_str_crlf()) != 0;
}

// An element with attributes written by attrs(b) and the text.
template <typename Attrs>
bool element_with_attrs(pu_uchar_array *b, const char *name, const char *text, Attrs attrs) {
    // The start tag is left open so that attrs can add attributes; the closing bracket follows
    // only after it returns. The text is encoded on the way in, so reserved characters in an id
    // cannot break the document.
    return pu_xml_element_start(b, name, false) && attrs(b) && pu_uchar_array_cats(b, ">") &&
           pu_xml_encode_cat(b, text) && pu_xml_element_end(b, name);
}

// Empties the buffer once and then lets xsrs_write_item append. A false return may leave part of a
// document behind, so the content counts only on true. With count 0, records is not touched and
// may be null.
bool list_document(pu_uchar_array *buffer, const xsrs_schedule *records, uint32_t count) {
    if (buffer == nullptr) return false;
    pu_array_truncate(buffer);
    bool ok = pu_xml_element_start(buffer, "xsrs", false) &&
              pu_xml_ns_cat(buffer, nullptr, XSRS_LIST_NS) && pu_uchar_array_cats(buffer, ">") &&
              crlf(buffer);
    for (uint32_t i = 0; ok && i < count; ++i) ok = xsrs_write_item(buffer, &records[i]);
    // The buffer's own failed flag is tested besides the results of the calls, so a failure
    // recorded there also makes the document invalid.
    return ok && pu_xml_element_end(buffer, "xsrs") && !buffer->failed;
}

}  // namespace

pu_bool xsrs_parse_items(const char *text, size_t length, pu_array *records) {
    return parse(text, length, records, 0);
}

pu_bool xsrs_parse_items_at_most(const char *text, size_t length, pu_array *records,
                                 uint32_t max_items) {
    return parse(text, length, records, max_items);
}

// Appends without emptying the buffer, which is what lets the list writer call it in a loop. Unset
// fields are left out, and the elements come in a fixed order whatever order they were read in.
pu_bool xsrs_write_item(pu_uchar_array *b, const xsrs_schedule *s) {
    if (b == nullptr || s == nullptr) return false;
    bool ok = pu_xml_element_start(b, "item", false) &&
              (s->id == nullptr || pu_xml_attribute_cat(b, "id", s->id)) &&
              pu_uchar_array_cats(b, ">") && crlf(b) && element_text(b, "title", s->title);
    // Start and duration are written as a pair: a record that has a duration of 3600 but no start
    // date gets neither element.
    if (ok && s->has_start_time && s->has_end_time) {
        // Sends the stored date text and not one formatted from start_time, so the form and
        // precision the client used are kept.
        ok = pu_xml_element_cat(b, "scheduledStartDateTime",
                                s->start_date_time != nullptr ? s->start_date_time : "") &&
             element_uint32(b, "scheduledDuration", s->duration);
    }
    ok = ok && element_text(b, "scheduledConditionID", s->condition_id);
    if (ok && s->channel_id != nullptr) {
        // The lambda adds the three attributes while the tag is still open; each is skipped when
        // its has_ flag is false.
        ok = element_with_attrs(b, "scheduledChannelID", s->channel_id, [s](pu_uchar_array *o) {
            return attr_uint32(o, "broadcastingType", s->has_broadcasting_type,
                               s->broadcasting_type) &&
                   attr_uint32(o, "channelType", s->has_channel_type, s->channel_type) &&
                   attr_uint32(o, "branchNum", s->has_branch_number, s->branch_number);
        });
    }
    if (ok && s->desired_matching_id != nullptr) {
        ok = element_with_attrs(
            b, "desiredMatchingID", s->desired_matching_id, [s](pu_uchar_array *o) {
                return s->desired_matching_id_type == nullptr ||
                       pu_xml_attribute_cat(o, "type", s->desired_matching_id_type);
            });
    }
    ok = ok && element_text(b, "desiredQualityMode", s->desired_quality_mode);
    if (ok && s->genre_id != nullptr) {
        ok = element_with_attrs(b, "genreID", s->genre_id, [s](pu_uchar_array *o) {
            return attr_uint32(o, "type", s->has_genre_id_type, s->genre_id_type);
        });
    }
    ok = ok && element_flag(b, "priorityFlag", s->has_priority_flag, s->priority_flag) &&
         element_text(b, "conflictID", s->conflict_id) &&
         element_text(b, "mediaRemainAlertID", s->media_remain_alert_id) &&
         element_text(b, "reservationCreatorID", s->reservation_creator_id) &&
         element_flag(b, "titleProtectFlag", s->has_title_protect_flag, s->title_protect_flag) &&
         element_flag(b, "titleNewFlag", s->has_title_new_flag, s->title_new_flag) &&
         element_flag(b, "recordingFlag", s->has_recording_flag, s->recording_flag) &&
         element_text(b, "recordDestinationID", s->record_destination_id) &&
         pu_xml_element_end(b, "item");
    return ok && !b->failed;
}

pu_bool xsrs_write_schedule_list(const pu_array *records, pu_uchar_array *buffer) {
    if (records == nullptr) return false;
    const uint32_t n = pu_array_count(records);
    // An empty array has no element 0 to ask for, so null goes along with the count of 0. For
    // others the first record's address is indexed like a plain array, which relies on the records
    // lying next to each other.
    return list_document(buffer, n > 0 ? xsrs_schedule_array_get(records, 0) : nullptr, n);
}

pu_bool xsrs_write_single_schedule(const xsrs_schedule *record, pu_uchar_array *buffer) {
    // Treats the record as an array of one; a null buffer is refused inside list_document.
    return record != nullptr && list_document(buffer, record, 1);
}

pu_bool xsrs_write_result(pu_uchar_array *b, const char *schedule_id, const char *media_remain) {
    if (b == nullptr || schedule_id == nullptr || media_remain == nullptr) return false;
    // Whatever the buffer held is dropped, so this cannot add a result to text already there. Null
    // arguments are refused before this point and leave the buffer as it was.
    pu_array_truncate(b);
    const bool ok = pu_uchar_array_cats(b, "<?xml version=\"1.0\"?>") && crlf(b) &&
                    pu_xml_element_start(b, "xsrs", false) &&
                    pu_xml_ns_cat(b, nullptr, XSRS_ITEM_NS) && pu_uchar_array_cats(b, ">") &&
                    crlf(b) && pu_xml_element_start(b, "item", false) &&
                    pu_xml_attribute_cat(b, "id", schedule_id) && pu_uchar_array_cats(b, ">") &&
                    crlf(b) && pu_xml_element_cat(b, "mediaRemainAlertID", media_remain) &&
                    pu_xml_element_end(b, "item") && pu_xml_element_end(b, "xsrs");
    return ok && !b->failed;
}
