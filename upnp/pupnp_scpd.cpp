// SCPD reading for the control point (see pupnp_scpd.h).
//
// The reader is event-driven (expat with namespace processing) and keeps only where it stands:
// depth 1 is the scpd root, 2 the action list or state table, 3 an action or state variable,
// 4 their children and 5 the entries of a range or allowed-value list. Unknown elements are
// skipped with their content, except inside a range or list, where they fail the parse: a
// range or list that cannot be read whole is not given out in part.
//
// A state variable is collected in a text pool that starts with one NUL, so that position 0
// means "absent", and in a list of allowed values; when the variable ends, both are copied into
// one block (for a string variable preceded by the allowed-value pointers, so that the pointers
// are aligned) and the positions become pointers into it.
#include "upnp/pupnp_scpd.h"

#include <string.h>

#include "upnp/pupnp_scpd_xml_private.h"
#include "upnp/pupnp_urn.h"
#include "util/pu_alloc.h"
#include "util/pu_xml_expat.h"

namespace {

constexpr const char *kDataTypeString = "string";
constexpr const char *kSendEventsYes = "yes";

// The value of a kind is also its slot in positions_, so name lands in slot 2 and data_type in
// slot 3. allowed_value has to stay last, because the size of that array is taken from it.
enum class text_kind {
    none,
    action_name,
    name,
    data_type,
    default_value,
    minimum,
    maximum,
    step,
    allowed_value,
};

enum { kDepthRoot = 1, kDepthList = 2, kDepthEntry = 3, kDepthField = 4, kDepthItem = 5 };

// Counts whole elements from the bytes in use. An array whose element size is still 0 counts as
// empty instead of causing a division by zero.
uint32_t raw_count(const pu_array *array) {
    return array->elem_size ? array->used / array->elem_size : 0;
}

// No bounds check: index must be below raw_count. The pointer goes stale as soon as the array
// grows or is freed.
pupnp_scpd_state_variable *variable_at(const pu_array *array, uint32_t index) {
    return static_cast<pupnp_scpd_state_variable *>(array->data) + index;
}

// Lives for one parse and writes straight into the caller's SCPD. Expat calls start, on_text and
// end. The depth and the in_ flags decide what an element means, and a variable reaches the SCPD
// only when its end tag arrives.
class scpd_reader {
public:
    explicit scpd_reader(pupnp_scpd *scpd) : scpd_(scpd) {
        pu_uchar_array_init(&pool_);
        pu_str_array_init(&allowed_);
        // A null parser is left for the caller to detect through parser(); without one no handler
        // is set and nothing can be fed.
        parser_ = pu_xml_expat_create(nullptr, kPupnpScpdXmlNsSeparator);
        if (parser_ != nullptr) {
            XML_SetUserData(parser_, this);
            XML_SetElementHandler(parser_, on_start, on_end);
            XML_SetCharacterDataHandler(parser_, on_text);
        }
    }
    ~scpd_reader() {
        if (parser_ != nullptr) XML_ParserFree(parser_);
        pu_array_free(&pool_);
        pu_str_array_free(&allowed_);
    }
    // Expat holds the address of this object as its user data, and the destructor frees the parser
    // and both arrays, so a copy would release them twice.
    scpd_reader(const scpd_reader &) = delete;
    scpd_reader &operator=(const scpd_reader &) = delete;

    XML_Parser parser() const { return parser_; }
    bool ok() const { return !failed_; }

private:
    static void XMLCALL on_start(void *user, const XML_Char *name, const XML_Char **attributes) {
        static_cast<scpd_reader *>(user)->start(name, attributes);
    }
    static void XMLCALL on_end(void *user, const XML_Char *name) {
        static_cast<scpd_reader *>(user)->end(name);
    }
    static void XMLCALL on_text(void *user, const XML_Char *chars, int length) {
        // Expat may deliver one text in several calls, so the characters are added up here. The
        // depth test keeps out text of nested elements, and the skip test text of skipped ones.
        auto *r = static_cast<scpd_reader *>(user);
        if (r->skip_depth_ == 0 && r->text_ != text_kind::none && r->depth_ == r->text_depth_)
            r->text_buffer_.add(chars, length);
    }

    // Marks the parse as failed and aborts expat for good (XML_FALSE means not resumable), so the
    // feeding loop gets an error from its current call. Expat can still deliver a callback or so
    // after the stop, which is why start and end test failed_ first.
    void fail() {
        failed_ = true;
        XML_StopParser(parser_, XML_FALSE);
    }

    bool in_items() const { return in_range_ || in_list_; }

    // Called from start, after depth_ was raised, so text_depth_ is the depth of the element that
    // holds the text. end uses it to recognise the matching end tag.
    void collect(text_kind kind) {
        text_ = kind;
        text_depth_ = depth_;
        text_buffer_.reset();
    }

    // An element that does not belong where it stands.
    void unexpected() {
        if (in_items())
            fail();
        else
            skip_depth_ = depth_;
    }

    void start(const char *name, const char **attributes) {
        // Raised before any early return, because end lowers it for skipped elements too; the two
        // must stay in step for skip_depth_ to match again.
        ++depth_;
        if (failed_ || skip_depth_ != 0) return;
        // Outside a range or list the inner element is skipped and the outer text goes on:
        // <name>Vol<b>x</b>ume</name> gives "Volume". Inside an allowedValue or minimum the same
        // markup fails the parse.
        if (text_ != text_kind::none) {  // markup inside a text
            unexpected();
            return;
        }
        const char *ns = pupnp_urn_upnp_service1();
        // Every element that is acted on must be in the UPnP service namespace; one with the right
        // local name in another namespace is treated as unexpected.
        auto is = [&](const char *local) { return pupnp_scpd_xml_name_is(name, ns, local); };
        switch (depth_) {
            case kDepthRoot:
                if (!is("scpd")) fail();
                break;
            case kDepthList:
                if (is("actionList"))
                    in_action_list_ = true;
                else if (is("serviceStateTable"))
                    in_state_table_ = true;
                else
                    unexpected();
                break;
            case kDepthEntry:
                if (in_action_list_ && is("action"))
                    in_action_ = true;
                else if (in_state_table_ && is("stateVariable"))
                    begin_variable(attributes);
                else
                    unexpected();
                break;
            // Only direct children count. An action's argumentList is unexpected here and is
            // skipped whole, so the name elements of its arguments can't be taken for action
            // names.
            case kDepthField:
                if (in_action_ && is("name"))
                    collect(text_kind::action_name);
                else if (in_variable_ && is("name"))
                    collect(text_kind::name);
                else if (in_variable_ && is("dataType"))
                    collect(text_kind::data_type);
                else if (in_variable_ && is("defaultValue"))
                    collect(text_kind::default_value);
                else if (in_variable_ && is("allowedValueRange"))
                    in_range_ = true;
                else if (in_variable_ && is("allowedValueList"))
                    in_list_ = true;
                else
                    unexpected();
                break;
            case kDepthItem:
                // in_range_ and in_list_ are set by the parent at depth 4 and cleared at its end
                // tag. Other children of that depth are either skipped or collect text, so no
                // other element gets this far.
                if (in_range_ && is("minimum"))
                    collect(text_kind::minimum);
                else if (in_range_ && is("maximum"))
                    collect(text_kind::maximum);
                else if (in_range_ && is("step"))
                    collect(text_kind::step);
                else if (in_list_ && is("allowedValue"))
                    collect(text_kind::allowed_value);
                else
                    unexpected();
                break;
            default:
                unexpected();
                break;
        }
    }

    // The name is not needed: expat has already checked that the tags match, and the depth tells
    // which element ends.
    void end(const char *) {
        if (failed_) return;
        if (skip_depth_ != 0) {
            // With an argumentList skipped at depth 4, the end tags at depths 6 and 5 only lower
            // depth_; the one at depth 4 also ends the skipping, and the next sibling is read
            // normally.
            if (depth_ == skip_depth_) skip_depth_ = 0;
            --depth_;
            return;
        }
        // The end of a text element stores its text and leaves the in_ flags alone, so </minimum>
        // or </name> does not end the range or variable around it.
        if (text_ != text_kind::none && depth_ == text_depth_) {
            take_text();
        } else {
            switch (depth_) {
                case kDepthRoot:
                    // Checked at the root's end, since the two sections may come in either order.
                    // Actions count by their collected names, so a list of nothing but unnamed
                    // actions fails here.
                    if (pu_array_count(&scpd_->action_names.list) == 0 ||
                        raw_count(&scpd_->state_variables) == 0)
                        fail();
                    break;
                case kDepthList:
                    in_action_list_ = false;
                    in_state_table_ = false;
                    break;
                case kDepthEntry:
                    // Must run before in_variable_ is cleared, as the flag is what tells a
                    // stateVariable from an action at this depth.
                    if (in_variable_) end_variable();
                    in_action_ = false;
                    in_variable_ = false;
                    break;
                case kDepthField:
                    in_range_ = false;
                    in_list_ = false;
                    break;
                default:
                    break;
            }
        }
        --depth_;
    }

    // Resets everything collected for the previous variable; otherwise a variable without a
    // defaultValue would inherit the position of an earlier one.
    void begin_variable(const char **attributes) {
        in_variable_ = true;
        send_events_ = true;
        // Expat passes attributes as name and value pairs ended by a null name, hence the step of
        // 2. The comparison is exact: "no", "1" and "YES" all turn eventing off.
        for (size_t i = 0; attributes[i] != nullptr; i += 2) {
            if (strcmp(attributes[i], "sendEvents") == 0)
                send_events_ = strcmp(attributes[i + 1], kSendEventsYes) == 0;
        }
        pu_array_truncate(&pool_);
        pu_str_array_truncate(&allowed_);
        for (uint32_t &pos : positions_) pos = 0;
        // The leading NUL moves the first text to position 1, which leaves 0 free to mean
        // "absent".
        if (!pu_uchar_array_cato(&pool_, 0)) fail();
    }

    void take_text() {
        text_kind kind = text_;
        // Cleared before anything can return, so that the next start tag is not mistaken for
        // markup inside this text and the parent's end tag reaches the switch in end.
        text_ = text_kind::none;
        uint32_t length = 0;
        const char *text = text_buffer_.finish(&length);
        if (text == nullptr) {
            fail();
            return;
        }
        // Action names go directly to the result, while allowed values wait in allowed_ until the
        // variable's type is known.
        if (kind == text_kind::action_name) {
            if (!pu_str_array_caton(&scpd_->action_names, text, length)) fail();
            return;
        }
        if (kind == text_kind::allowed_value) {
            if (!pu_str_array_caton(&allowed_, text, length)) fail();
            return;
        }
        // For name "Volume" and type "ui2" the pool becomes NUL, "Volume", NUL, "ui2", NUL: the
        // positions are 1 and 8, and 12 bytes are used. An empty element still gets a position
        // above 0, so it counts as present. A repeated element replaces the position; its earlier
        // text stays in the pool unused.
        uint32_t pos = pool_.used;
        if (!pu_uchar_array_catn0(&pool_, text, length)) {
            fail();
            return;
        }
        positions_[static_cast<int>(kind)] = pos;
    }

    // Takes the base as an argument because the positions were recorded in the pool but are
    // applied to its copy in the block, where the offsets are the same.
    const char *at(const char *base, text_kind kind) const {
        uint32_t pos = positions_[static_cast<int>(kind)];
        return pos != 0 ? base + pos : nullptr;
    }

    // Turns the collected pool and allowed values into one block and appends the variable to the
    // result. It waits for the end tag because dataType may come after the range or list that
    // depends on it.
    void end_variable() {
        const char *pool = static_cast<const char *>(pool_.data);
        if (positions_[static_cast<int>(text_kind::name)] == 0 ||
            positions_[static_cast<int>(text_kind::data_type)] == 0) {
            fail();
            return;
        }
        const uint32_t data_type = positions_[static_cast<int>(text_kind::data_type)];
        const bool is_string = strcmp(pool + data_type, kDataTypeString) == 0;
        // For types other than string the allowed values are ignored, so count and texts are 0 and
        // the block holds just the pool.
        const uint32_t count = is_string ? pu_array_count(&allowed_.list) : 0;
        const uint64_t pointers = static_cast<uint64_t>(count) * sizeof(const char *);
        const uint64_t texts = is_string ? allowed_.pool.used : 0;
        // Rounds up to a multiple of 4. With 8-byte pointers, name "Mode", type "string" and the
        // values "A" and "BC" need 16 + 13 + 5 = 34 bytes, which gives 36. The sum is made in 64
        // bits so that the test below can catch a size that a 32-bit size_t can't hold.
        const uint64_t size = (pointers + pool_.used + texts + 3) & ~static_cast<uint64_t>(3);
        if (size > SIZE_MAX) {
            fail();
            return;
        }
        auto *block = static_cast<char *>(pu_alloc(static_cast<size_t>(size)));
        if (block == nullptr) {
            fail();
            return;
        }
        auto **values = reinterpret_cast<const char **>(block);
        // In that example the pool copy starts at offset 16 and the value texts at 29, so "A" is
        // at 29 and "BC" at 31.
        char *copy = block + pointers;
        memcpy(copy, pool, pool_.used);
        char *value_texts = copy + pool_.used;
        if (texts > 0) memcpy(value_texts, allowed_.pool.data, static_cast<size_t>(texts));

        // Zeroed first, so that union members not set below read as null or 0.
        pupnp_scpd_state_variable v;
        memset(&v, 0, sizeof(v));
        v.name = at(copy, text_kind::name);
        v.send_events = send_events_ ? 1 : 0;
        v.data_type = at(copy, text_kind::data_type);
        v.default_value = at(copy, text_kind::default_value);
        v.is_string = is_string ? 1 : 0;
        if (is_string) {
            // The allowed texts lie one after another, each with its NUL, in list order.
            const char *p = value_texts;
            for (uint32_t i = 0; i < count; ++i) {
                values[i] = p;
                p += strlen(p) + 1;
            }
            v.allowed.count = count;
            v.allowed.values = count > 0 ? values : nullptr;
        } else {
            // This shares its storage with allowed, so a reader must test is_string before using
            // either one.
            v.range.minimum = at(copy, text_kind::minimum);
            v.range.maximum = at(copy, text_kind::maximum);
            v.range.step = at(copy, text_kind::step);
        }
        v.block = block;
        // Once appended, the variable in the array owns the block. If the append fails nobody else
        // holds it, so it is freed here.
        if (!pu_array_catn(&scpd_->state_variables, &v, 1)) {
            pu_alloc_free(block);
            fail();
        }
    }

    pupnp_scpd *scpd_;
    XML_Parser parser_ = nullptr;
    bool failed_ = false;
    int depth_ = 0;
    int skip_depth_ = 0;  // depth of the element being skipped; 0 when none
    bool in_action_list_ = false;
    bool in_state_table_ = false;
    bool in_action_ = false;
    bool in_variable_ = false;
    bool in_range_ = false;
    bool in_list_ = false;
    text_kind text_ = text_kind::none;
    int text_depth_ = 0;
    pupnp_scpd_xml_text text_buffer_;
    // The variable being read.
    bool send_events_ = true;
    pu_uchar_array pool_;
    uint32_t positions_[static_cast<int>(text_kind::allowed_value) + 1] = {};
    pu_str_array allowed_;
};

void variable_free(pupnp_scpd_state_variable *v) {
    // This single call releases every text and the pointer list of the variable. Clearing the
    // struct afterwards leaves no pointers into the freed block.
    pu_alloc_free(v->block);
    memset(v, 0, sizeof(*v));
}

}  // namespace

// Needed once before any other call on the SCPD, parsing included, since parsing starts by freeing
// the old contents. The element size set here is what raw_count divides by.
pu_bool pupnp_scpd_init(pupnp_scpd *scpd) {
    pu_str_array_init(&scpd->action_names);
    pu_array_init(&scpd->state_variables, sizeof(pupnp_scpd_state_variable));
    return true;
}

void pupnp_scpd_free(pupnp_scpd *scpd) {
    pu_str_array_free(&scpd->action_names);
    // The variables must go through this function, because plain pu_array_free knows nothing of
    // the block each one owns.
    pupnp_scpd_state_variable_array_free_object(&scpd->state_variables);
}

void pupnp_scpd_reset(pupnp_scpd *scpd) {
    // Freeing rather than truncating also clears a failed flag left by an earlier parse.
    pupnp_scpd_free(scpd);
}

pu_bool pupnp_scpd_parse(pupnp_scpd *scpd, const char *text, size_t length) {
    // Comes before the check of text, so even a call with NULL leaves the SCPD empty rather than
    // with its old contents.
    pupnp_scpd_reset(scpd);
    if (text == nullptr) return false;
    scpd_reader reader(scpd);
    if (reader.parser() == nullptr) return false;
    // Both conditions are needed: expat has to accept the document to its end, and no handler may
    // have called fail.
    return pupnp_scpd_xml_feed(reader.parser(), text, length) && reader.ok();
}

pu_bool pupnp_scpd_parse_file(pupnp_scpd *scpd, const char *path) {
    pupnp_scpd_reset(scpd);
    scpd_reader reader(scpd);
    if (reader.parser() == nullptr) return false;
    return pupnp_scpd_xml_feed_file(reader.parser(), path) && reader.ok();
}

// A linear search with an exact, case-sensitive match. Names may repeat in a document, as parsing
// does not reject duplicates. Compare the result with the count before using it as an index.
uint32_t pupnp_scpd_state_variable_array_find_name(const pupnp_scpd_state_variable_array *array,
                                                   const char *name) {
    const uint32_t count = raw_count(array);
    for (uint32_t i = 0; i < count; ++i) {
        if (strcmp(variable_at(array, i)->name, name) == 0) return i;
    }
    return count;
}

pu_bool pupnp_scpd_state_variable_array_truncate_length_object(
    pupnp_scpd_state_variable_array *array, uint32_t n) {
    // The raw count, so that variables stored before a failed append are freed too.
    const uint32_t count = raw_count(array);
    if (n > count) return false;
    for (uint32_t i = n; i < count; ++i) variable_free(variable_at(array, i));
    // Lowers the byte count directly after the blocks are freed; the storage itself is kept for
    // reuse.
    array->used = n * array->elem_size;
    return true;
}

pu_bool pupnp_scpd_state_variable_array_truncate_object(pupnp_scpd_state_variable_array *array) {
    return pupnp_scpd_state_variable_array_truncate_length_object(array, 0);
}

void pupnp_scpd_state_variable_array_free_object(pupnp_scpd_state_variable_array *array) {
    pupnp_scpd_state_variable_array_truncate_object(array);
    pu_array_free(array);
}

pu_bool pupnp_scpd_state_variable_array_remove_object(pupnp_scpd_state_variable_array *array,
                                                      uint32_t n) {
    if (n >= raw_count(array)) return false;
    // Copied out first, because the removal closes the gap over this slot. The block is freed only
    // after the removal has succeeded; until then the array still owns it.
    pupnp_scpd_state_variable v = *variable_at(array, n);
    if (!pu_array_remove(array, n)) return false;
    variable_free(&v);
    return true;
}
