// The composite character-set detector: byte-order marks, the escape-sequence prober, the
// multi-byte and single-byte prober groups and the Latin-1 prober, the half-width katakana
// rules, and the handle-based entry functions over DllDetector.
//
// Probers are created lazily, when the data first needs them, with the language filter in
// force at that moment. Only runs of high bytes reach the multi-byte group and only words
// with high bytes reach the single-byte group, so long ASCII stretches cost little.
#include <string.h>

#include "util/charset/pcu_detector_engine_private.h"

namespace {

// Confidence scale of the Cyrillic sets seldom met in tags (see nsSBCSGroupProber::Init).
constexpr float kRareCyrillicPrior = 0.99f;

}  // namespace

// ---- groups ---------------------------------------------------------------------------------

nsGroupProber::~nsGroupProber() {
    // The group owns its members, so a member also held through another pointer, such as mUTF8 or
    // the Hebrew pair, must not be deleted elsewhere.
    for (uint32_t i = 0; i < mCount; i++) delete mProbers[i];
}

bool nsGroupProber::Add(nsCharSetProber *prober) {
    // The engine's operator new gives NULL on failure and the constructor is then skipped, so
    // callers pass the result of new straight in and the failure is caught here.
    if (!prober) return false;
    mProbers[mCount] = prober;
    mIsActive[mCount] = true;
    mCount++;
    mActiveNum++;
    return true;
}

const char *nsGroupProber::GetCharSetName() {
    if (mCount == 0) return nullptr;
    // Feed sets the index when a member is sure; otherwise GetConfidence picks it. If no member
    // scores above zero, member 0 supplies the name, so a non-empty group can always be asked.
    if (mBestGuess == -1) {
        GetConfidence();
        if (mBestGuess == -1) mBestGuess = 0;
    }
    return mProbers[mBestGuess]->GetCharSetName();
}

void nsGroupProber::Reset() {
    mActiveNum = 0;
    for (uint32_t i = 0; i < mCount; i++) {
        // Members that were ruled out earlier take part again, which is why the active count is
        // rebuilt from zero.
        mProbers[i]->Reset();
        mIsActive[i] = true;
        mActiveNum++;
    }
    mBestGuess = -1;
    mState = eDetecting;
}

float nsGroupProber::GetConfidence() {
    if (mState == eFoundIt) return 0.99f;
    if (mState == eNotMe) return 0.01f;
    float best = 0.0f;
    for (uint32_t i = 0; i < mCount; i++) {
        if (!mIsActive[i]) continue;
        float conf = mProbers[i]->GetConfidence();
        // The strict comparison leaves a tie with the earlier member, so the order of the Add
        // calls is a ranking. It also means that nsHebrewProber, whose confidence is always 0, is
        // never picked itself.
        if (conf > best) {
            best = conf;
            mBestGuess = static_cast<int32_t>(i);
        }
    }
    return best;
}

// Names are compared by the members, not by the group, so one call can reach several probers at
// once.
void nsGroupProber::SetWeight(const char *name, float weight) {
    for (uint32_t i = 0; i < mCount; i++) mProbers[i]->SetWeight(name, weight);
}

nsProbingState nsGroupProber::Feed(const uint8_t *buf, uint32_t len) {
    for (uint32_t i = 0; i < mCount; i++) {
        if (!mIsActive[i]) continue;
        nsProbingState st = mProbers[i]->HandleData(buf, len);
        // The remaining members do not see this piece; the group is already decided and
        // GetConfidence answers 0.99 from now on.
        if (st == eFoundIt) {
            mBestGuess = static_cast<int32_t>(i);
            mState = eFoundIt;
            break;
        }
        // A member ruled out is skipped until Reset. When the last one goes, the whole group
        // becomes eNotMe and its confidence drops to a fixed 0.01.
        if (st == eNotMe) {
            mIsActive[i] = false;
            mActiveNum--;
            if (mActiveNum == 0) {
                mState = eNotMe;
                break;
            }
        }
    }
    return mState;
}

bool nsMBCSGroupProber::Init(uint32_t languageFilter) {
    // Added whatever the filter says, because DataEnd asks this prober about valid UTF-8 even when
    // another group wins. If a later Add fails, the caller deletes the group and with it the
    // members added so far.
    mUTF8 = new nsUTF8Prober();
    if (!Add(mUTF8)) return false;
    if (languageFilter & PCU_DETECTOR_FILTER_JAPANESE) {
        if (!Add(new nsSJISProber()) || !Add(new nsEUCJPProber())) return false;
    }
    if ((languageFilter & PCU_DETECTOR_FILTER_CHINESE_SIMPLIFIED) && !Add(new nsGB18030Prober())) {
        return false;
    }
    if ((languageFilter & PCU_DETECTOR_FILTER_KOREAN) && !Add(new nsEUCKRProber())) return false;
    if (languageFilter & PCU_DETECTOR_FILTER_CHINESE_TRADITIONAL) {
        if (!Add(new nsBig5Prober()) || !Add(new nsEUCTWProber())) return false;
    }
    Reset();
    return true;
}

nsProbingState nsMBCSGroupProber::HandleData(const uint8_t *buf, uint32_t len) {
    // Pass on each run of high bytes with up to two following ASCII bytes (a trail byte may
    // be ASCII); a run open at the end of the buffer continues into the next one.
    bool open = mKeepNext > 0;
    uint32_t start = 0;
    for (uint32_t i = 0; i < len; i++) {
        if (buf[i] & 0x80) {
            if (!open) {
                start = i;
                open = true;
            }
            // Each high byte restarts the count. For the bytes 61 82 41 62 63 the run starts at
            // index 1, 41 lowers the count to 1, 62 lowers it to 0, and the three bytes 82 41 62
            // are fed; 63 is skipped.
            mKeepNext = 2;
        } else if (open && --mKeepNext == 0) {
            open = false;
            if (Feed(buf + start, i + 1 - start) == eFoundIt) return mState;
        }
    }
    // mKeepNext stays above zero here, so the next call begins with an open run at index 0 and no
    // byte is lost or fed twice.
    if (open) Feed(buf + start, len - start);
    return mState;
}

void nsMBCSGroupProber::Reset() {
    nsGroupProber::Reset();
    // A count left over from the previous text would make the first ASCII bytes of the next one
    // look like the tail of a run.
    mKeepNext = 0;
}

bool nsSBCSGroupProber::Init() {
    // The Mac and DOS Cyrillic sets put letters where windows-1251 has punctuation (dashes,
    // quotation marks, the numero sign), so on Russian text with little Cyrillic in it they
    // can edge past windows-1251, which tags and file names use far more often.
    static const struct {
        const pcu_sb_model *model;
        // At equal evidence a confidence of 0.80 would become 0.792 with a prior of 0.99: enough
        // to lose a tie, too little to overturn a clear lead.
        float prior;
    } models[] = {
        {&pcu_win1251_russian_model, 1.0f},      {&pcu_koi8r_model, 1.0f},
        {&pcu_latin5_russian_model, 1.0f},       {&pcu_maccyrillic_model, kRareCyrillicPrior},
        {&pcu_ibm866_model, kRareCyrillicPrior}, {&pcu_ibm855_model, kRareCyrillicPrior},
        {&pcu_latin7_greek_model, 1.0f},         {&pcu_win1253_greek_model, 1.0f},
        {&pcu_latin5_bulgarian_model, 1.0f},     {&pcu_win1251_bulgarian_model, 1.0f}};
    for (const auto &m : models) {
        // These ten models and the three Hebrew probers below make 13 members, exactly
        // kMaxProbers. Add does not check the bound, so a new row needs that constant raised as
        // well.
        if (!Add(new nsSingleByteCharSetProber(m.model, false, nullptr, m.prior))) return false;
    }
    // The three Hebrew members work together: the two single-byte probers compete on confidence,
    // one per reading direction, and whichever wins takes its name from this one, which scores
    // word ends.
    nsHebrewProber *hebrew = new nsHebrewProber();
    if (!Add(hebrew)) return false;
    nsCharSetProber *logical =
        new nsSingleByteCharSetProber(&pcu_win1255_hebrew_model, false, hebrew);
    if (!Add(logical)) return false;
    nsCharSetProber *visual =
        new nsSingleByteCharSetProber(&pcu_win1255_hebrew_model, true, hebrew);
    if (!Add(visual)) return false;
    // Both probers must exist before this call. The pointers are only borrowed; the group frees
    // all three.
    hebrew->SetModelProbers(logical, visual);
    Reset();
    return true;
}

nsProbingState nsSBCSGroupProber::HandleData(const uint8_t *buf, uint32_t len) {
    // Keep only the words (runs of ASCII letters and high bytes) that hold a high byte, each
    // followed by one space; the reduced text is fed in pieces through a local buffer.
    uint8_t out[1024];
    uint32_t used = 0;
    uint32_t word_start = 0;
    bool word_has_high = false;
    // The loop runs one step past the data with an imaginary space, so a word that reaches the end
    // of the buffer is closed and copied too. For "caf", E9, ", ok" the output is "caf", E9 and a
    // space; "ok" has no high byte and is dropped.
    for (uint32_t i = 0; i <= len; i++) {
        uint8_t c = i < len ? buf[i] : ' ';
        bool letter = c >= 0x80 || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (letter) {
            word_has_high = word_has_high || c >= 0x80;
            continue;
        }
        if (word_has_high) {
            // Copy the word [word_start, i) and a space, flushing the buffer as it fills.
            for (uint32_t j = word_start; j <= i; j++) {
                // The check comes before each write, so a word longer than the buffer simply goes
                // out in several pieces. Once the group is decided either way, the rest of the
                // text is not needed.
                if (used == sizeof(out)) {
                    if (Feed(out, used) != eDetecting) return mState;
                    used = 0;
                }
                // At j == i the separator is replaced by a space, which also avoids reading
                // buf[len] when the word ends with the data.
                out[used++] = j < i ? buf[j] : ' ';
            }
        }
        word_start = i + 1;
        word_has_high = false;
    }
    if (used > 0) Feed(out, used);
    return mState;
}

// ---- escape sequences -----------------------------------------------------------------------

nsEscCharSetProber::nsEscCharSetProber(uint32_t languageFilter) {
    if (languageFilter & PCU_DETECTOR_FILTER_CHINESE_SIMPLIFIED) {
        mCodingSM[mCount++] = nsCodingStateMachine(&pcu_sm_hz);
        mCodingSM[mCount++] = nsCodingStateMachine(&pcu_sm_iso2022cn);
    }
    if (languageFilter & PCU_DETECTOR_FILTER_JAPANESE) {
        mCodingSM[mCount++] = nsCodingStateMachine(&pcu_sm_iso2022jp);
    }
    if (languageFilter & PCU_DETECTOR_FILTER_KOREAN) {
        mCodingSM[mCount++] = nsCodingStateMachine(&pcu_sm_iso2022kr);
    }
}

nsProbingState nsEscCharSetProber::HandleData(const uint8_t *buf, uint32_t len) {
    for (uint32_t i = 0; i < len && mState == eDetecting; i++) {
        // Machines are tried from the last added to the first, so if two accept on the same byte,
        // the later one gives the name.
        for (uint32_t j = mCount; j-- > 0;) {
            if (mCodingSM[j].NextState(buf[i]) == eItsMe) {
                mState = eFoundIt;
                mDetectedCharset = mCodingSM[j].GetCodingStateMachine();
                return mState;
            }
        }
    }
    return mState;
}

void nsEscCharSetProber::Reset() {
    mState = eDetecting;
    for (uint32_t i = 0; i < mCount; i++) mCodingSM[i].Reset();
    mDetectedCharset = nullptr;
}

// ---- the composite detector -----------------------------------------------------------------

nsUniversalDetector::nsUniversalDetector(uint32_t languageFilter)
    : mLanguageFilter(languageFilter) {}

nsUniversalDetector::~nsUniversalDetector() {
    for (nsCharSetProber *p : mCharSetProbers) delete p;
    delete mEscCharSetProber;
}

namespace {

// The character set a byte-order mark at the start of the data names, or NULL.
const char *bom_charset(const uint8_t *b) {
    // Reads up to b[3], so the caller must supply at least four bytes.
    if (b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return "UTF-8";
    if (b[0] == 0xFE && b[1] == 0xFF) {
        return b[2] == 0x00 && b[3] == 0x00 ? "X-ISO-10646-UCS-4-3412" : "UTF-16BE";
    }
    if (b[0] == 0xFF && b[1] == 0xFE) {
        // The four-byte mark begins with the two-byte one, so the next two bytes decide: FF FE 00
        // 00 is UTF-32LE, while FF FE 41 00 is UTF-16LE text starting with "A".
        return b[2] == 0x00 && b[3] == 0x00 ? "UTF-32LE" : "UTF-16LE";
    }
    if (b[0] == 0x00 && b[1] == 0x00 && b[2] == 0xFE && b[3] == 0xFF) return "UTF-32BE";
    if (b[0] == 0x00 && b[1] == 0x00 && b[2] == 0xFF && b[3] == 0xFE) {
        return "X-ISO-10646-UCS-4-2143";
    }
    return nullptr;
}

constexpr uint8_t kEsc = 0x1B;

}  // namespace

bool nsUniversalDetector::HandleData(const char *data, uint32_t len) {
    // Once an answer is fixed, further data is ignored until Reset. An empty call changes nothing,
    // so the next non-empty buffer still counts as the start.
    if (mDone || len == 0) return true;
    mGotData = true;
    const uint8_t *buf = reinterpret_cast<const uint8_t *>(data);

    if (mStart) {
        mStart = false;
        if (len > 3) {
            const char *bom = bom_charset(buf);
            if (bom) {
                mDone = true;
                mDetectedCharset = bom;
                return true;
            }
        }
    }

    // Half-width katakana: all bytes in 0xA1..0xDF (Shift_JIS), or all pairs led by 0x8E
    // (EUC-JP). CR and LF do not count, but they do count for the pair positions.
    for (uint32_t i = 0; i < len; i++) {
        uint8_t c = buf[i];
        // Data made only of line ends leaves both flags true, which is why DataEnd requires them
        // to differ before it trusts either.
        if (c == '\r' || c == '\n') continue;
        if (c < 0xA1 || c > 0xDF) mAllHalfWidthKatakana = false;
        if ((i % 2 == 0 && c != 0x8E) || (i % 2 == 1 && c > 0xDF)) {
            mAllEUCHalfWidthKatakana = false;
        }
    }

    for (uint32_t i = 0; i < len; i++) {
        uint8_t c = buf[i];
        // 0xA0 is the no-break space of the Latin sets; text with no other high byte stays in its
        // ASCII or escape state and starts no probers.
        if ((c & 0x80) && c != 0xA0) {
            if (mInputState != eHighbyte) {
                mInputState = eHighbyte;
                // The escape-sequence sets are seven-bit, so a high byte makes this prober
                // pointless.
                delete mEscCharSetProber;
                mEscCharSetProber = nullptr;
                // Groups survive Reset and are reused, so a language filter changed after their
                // creation does not alter their members.
                if (!mCharSetProbers[0]) {
                    nsMBCSGroupProber *group = new nsMBCSGroupProber();
                    if (group && !group->Init(mLanguageFilter)) {
                        delete group;
                        group = nullptr;
                    }
                    if (!group) return false;
                    mCharSetProbers[0] = group;
                }
                if (!mCharSetProbers[1] && (mLanguageFilter & PCU_DETECTOR_FILTER_NON_CJK)) {
                    nsSBCSGroupProber *group = new nsSBCSGroupProber();
                    if (group && !group->Init()) {
                        delete group;
                        group = nullptr;
                    }
                    if (!group) return false;
                    mCharSetProbers[1] = group;
                }
                // Unlike the groups, this prober is replaced on every switch to high bytes, so it
                // starts afresh with weight 1.0.
                delete mCharSetProbers[2];
                mCharSetProbers[2] = new nsLatin1Prober();
                if (!mCharSetProbers[2]) return false;
            }
        } else if (mInputState == ePureAscii && (c == kEsc || (c == '{' && mLastChar == '~'))) {
            mInputState = eEscAscii;
        }
        // Kept across calls, so a "~" ending one buffer and a "{" opening the next are still
        // recognised as a pair.
        mLastChar = c;
    }

    if (mInputState == eEscAscii) {
        if (!mEscCharSetProber) {
            mEscCharSetProber = new nsEscCharSetProber(mLanguageFilter);
            if (!mEscCharSetProber) return false;
        }
        // The state was settled over the whole buffer first, so the prober gets this buffer from
        // its first byte, including the text before the escape.
        if (mEscCharSetProber->HandleData(buf, len) == eFoundIt) {
            mDone = true;
            mDetectedCharset = mEscCharSetProber->GetCharSetName();
        }
    } else if (mInputState == eHighbyte) {
        // Slot order is precedence: multi-byte group, single-byte group, Latin-1. The first to be
        // sure ends the detection, and the later slots do not see this buffer.
        for (nsCharSetProber *p : mCharSetProbers) {
            if (p && p->HandleData(buf, len) == eFoundIt) {
                mDone = true;
                mDetectedCharset = p->GetCharSetName();
                break;
            }
        }
    }
    return true;
}

void nsUniversalDetector::DataEnd() {
    if (!mGotData) return;
    if (mDetectedCharset) {
        mDone = true;
        Report(mDetectedCharset);
        return;
    }
    // Bytes B1 B2 keep only the first flag and give Shift_JIS; 8E B1 8E B2 keep only the second
    // and give EUC-JP. This must precede the confidence vote, which has little to judge in such
    // text.
    if ((mLanguageFilter & PCU_DETECTOR_FILTER_JAPANESE) &&
        mAllHalfWidthKatakana != mAllEUCHalfWidthKatakana) {
        mDone = true;
        Report(mAllHalfWidthKatakana ? "Shift_JIS" : "EUC-JP");
        return;
    }
    // Nothing is reported here; dll_detector_get_charset then answers "ASCII" for pure ASCII and
    // an empty text after an unresolved escape.
    if (mInputState != eHighbyte) return;
    float best = 0.0f;
    nsCharSetProber *winner = nullptr;
    for (nsCharSetProber *p : mCharSetProbers) {
        if (!p) continue;
        float conf = p->GetConfidence();
        if (conf > best) {
            best = conf;
            winner = p;
        }
    }
    // Slot 0 only ever holds an nsMBCSGroupProber, which makes the cast valid. If that group won,
    // its own best member names the set instead.
    if (winner && winner != mCharSetProbers[0] && mCharSetProbers[0] &&
        static_cast<nsMBCSGroupProber *>(mCharSetProbers[0])->IsValidMultiByteUTF8()) {
        Report("UTF-8");
        return;
    }
    // A best confidence of 0.2 or less counts as no answer, and the caller gets an empty name.
    if (winner && best > 0.2f) {
        const char *name = winner->GetCharSetName();
        if (name) Report(name);
    }
}

// The language filter and the probers are kept, so the next text needs fewer allocations.
void nsUniversalDetector::Reset() {
    mDone = false;
    mGotData = false;
    mDetectedCharset = nullptr;
    mStart = true;
    mInputState = ePureAscii;
    mLastChar = 0;
    mBestGuess = -1;
    mAllHalfWidthKatakana = true;
    mAllEUCHalfWidthKatakana = true;
    if (mEscCharSetProber) mEscCharSetProber->Reset();
    for (nsCharSetProber *p : mCharSetProbers) {
        if (p) p->Reset();
    }
}

// Only probers that already exist are reached, and they are created while data is handled. A
// weight therefore has to be set after feeding and before DataEnd to influence the answer.
void nsUniversalDetector::SetWeight(const char *name, float weight) {
    for (nsCharSetProber *p : mCharSetProbers) {
        if (p) p->SetWeight(name, weight);
    }
    if (mEscCharSetProber) mEscCharSetProber->SetWeight(name, weight);
}

DllDetector::~DllDetector() {
    pu_alloc_free(mCharset);
}

void DllDetector::Report(const char *charset) {
    // The name is copied and replaces an earlier one. If the copy cannot be allocated, mCharset is
    // NULL and the detector behaves as if nothing had been reported.
    pu_alloc_free(mCharset);
    size_t n = strlen(charset) + 1;
    mCharset = static_cast<char *>(pu_alloc(n));
    if (mCharset) memcpy(mCharset, charset, n);
}

void DllDetector::Reset() {
    nsUniversalDetector::Reset();
    pu_alloc_free(mCharset);
    mCharset = nullptr;
}

// ---- entry functions ------------------------------------------------------------------------

int dll_detector_create(DllDetector **handle) {
    if (!handle) return -1;
    *handle = new DllDetector();
    // On failure the caller's pointer has already been set to NULL.
    return *handle ? 0 : -1;
}

int dll_detector_destroy(DllDetector *handle) {
    if (!handle) return -2;
    delete handle;
    return 0;
}

int dll_detector_handle_data(DllDetector *handle, const char *bytes, uint32_t length) {
    if (!handle) return -2;
    // NULL with length 0 is accepted, because HandleData returns before touching the bytes.
    if (!bytes && length > 0) return -1;
    return handle->HandleData(bytes, length) ? 0 : -1;
}

int dll_detector_set_filter(DllDetector *handle, uint32_t bits) {
    if (!handle) return -2;
    handle->SetLanguageFilter(bits);
    return 0;
}

int dll_detector_set_weight(DllDetector *handle, const char *name, float weight) {
    if (!handle) return -2;
    handle->SetWeight(name, weight);
    return 0;
}

int dll_detector_data_end(DllDetector *handle) {
    if (!handle) return -2;
    handle->DataEnd();
    return 0;
}

int dll_detector_reset(DllDetector *handle) {
    if (!handle) return -2;
    handle->Reset();
    return 0;
}

int dll_detector_get_charset(DllDetector *handle, char *buffer, uint32_t size) {
    if (!handle) return -2;
    if (!buffer) return -1;
    const char *name = handle->GetCharset();
    // The reported name must be looked at first: after a byte-order mark the input state is still
    // pure ASCII, as HandleData returned before scanning the bytes.
    if (!name) name = handle->IsPureAscii() ? "ASCII" : "";
    size_t n = strlen(name) + 1;
    // The size includes the terminating NUL, so "ASCII" needs 6 bytes and "windows-1252" needs 13.
    // On failure the buffer is left untouched.
    if (n > size || (handle->IsPureAscii() && !handle->GetCharset() && size < 6)) return -1;
    memcpy(buffer, name, n);
    return 0;
}
