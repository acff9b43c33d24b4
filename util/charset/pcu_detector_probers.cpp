// The probers of the character-set detection engine: the multi-byte probers with their
// distribution and hiragana context analyses, the single-byte language-model prober, the
// Hebrew order prober and the Latin-1 prober. The tables they read are generated data
// (pcu_detector_tables.cpp); every prober state lives in the prober, so detectors on
// different threads share nothing writable.
#include <string.h>

#include "util/charset/pcu_detector_engine_private.h"

namespace {

// Frequency ranks below this count as frequent characters.
constexpr uint16_t kFrequentRank = 512;
// Single-byte orders below this are frequent letters, below 250 letters at all.
constexpr uint8_t kSampleSize = 64;
// Orders from 64 to 249 count as letters in mTotalChar but take no part in pairs, so rarer letters
// lower the confidence without touching the pair counters.
constexpr uint8_t kLetterLimit = 250;
// Until a prober has counted more pairs than this, HandleData leaves its state at eDetecting and
// GetConfidence is the only verdict.
constexpr uint32_t kSbEnoughSeqs = 1024;
// Letter pairs a single-byte prober needs before its confidence stands at full strength.
constexpr uint32_t kSbMinSeqs = 8;
// Tested after counting, so the hiragana analysis stops once it has counted pair 1001.
constexpr uint32_t kMaxRelations = 1000;
// Characters a multi-byte prober must have judged before an illegal sequence for its
// confidence to stand.
constexpr uint32_t kMinCharsBeforeError = 16;

}  // namespace

// A null name applies the weight unconditionally. Otherwise the name must match this prober's own
// exactly, case included, or the weight stays as it was.
void nsCharSetProber::SetWeight(const char *name, float weight) {
    if (name) {
        const char *own = GetCharSetName();
        if (!own || strcmp(name, own) != 0) return;
    }
    mWeight = weight;
}

// ---- distribution analyses ------------------------------------------------------------------

void CharDistributionAnalysis::HandleOneChar(const uint8_t *str, uint32_t charLen) {
    // Characters of any length but two get order -1 and touch neither counter, so ASCII mixed into
    // the text does not dilute the ratio.
    int32_t order = charLen == 2 ? GetOrder(str[0], str[1]) : -1;
    if (order < 0) return;
    mTotalChars++;
    // An order past the end of the table still counts in mTotalChars, so a character without a
    // rank weighs as an infrequent one. The negative orders were dropped above, which the cast
    // relies on.
    if (static_cast<uint32_t>(order) < mTableSize && mCharToFreqOrder[order] < kFrequentRank) {
        mFreqChars++;
    }
}

// Compares frequent to infrequent characters, scaled by the ratio typical of the encoding. With a
// ratio of 6.0, 60 frequent characters out of 80 give 60 / (20 * 6.0) = 0.5; with 0.9 the same
// counts give 3.33, capped at 0.99.
float CharDistributionAnalysis::GetConfidence() const {
    if (mTotalChars == 0) return 0.01f;
    // Also keeps the division below from having a zero divisor.
    if (mFreqChars == mTotalChars) return 0.99f;
    float r = static_cast<float>(mFreqChars) /
              (static_cast<float>(mTotalChars - mFreqChars) * mTypicalDistributionRatio);
    return r < 0.99f ? r : 0.99f;
}

EUCKRDistributionAnalysis::EUCKRDistributionAnalysis()
    : CharDistributionAnalysis(pcu_euckr_char_freq_order, 2352, 6.0f) {}

// Rows hold 94 cells and counting starts at lead byte 0xB0: B0 A1 is order 0 and B1 A1 is order
// 94. Lower lead bytes are not scored.
int32_t EUCKRDistributionAnalysis::GetOrder(uint8_t b1, uint8_t b2) const {
    if (b1 < 0xB0) return -1;
    return 94 * (b1 - 0xB0) + b2 - 0xA1;
}

GB2312DistributionAnalysis::GB2312DistributionAnalysis()
    : CharDistributionAnalysis(pcu_gb2312_char_freq_order, 3760, 0.9f) {}

int32_t GB2312DistributionAnalysis::GetOrder(uint8_t b1, uint8_t b2) const {
    // The trail byte needs its own test: without it, B2 40 would give 188 - 97 = 91, the order
    // that belongs to B0 FC.
    if (b1 < 0xB0 || b2 < 0xA1) return -1;
    return 94 * (b1 - 0xB0) + b2 - 0xA1;
}

Big5DistributionAnalysis::Big5DistributionAnalysis()
    : CharDistributionAnalysis(pcu_big5_char_freq_order, 5376, 0.75f) {}

// Each lead byte has 157 cells: 63 for trail bytes 0x40 to 0x7E, then 94 for 0xA1 to 0xFE. So A4
// 40 is 0, A4 A1 is 63 and A5 40 is 157.
int32_t Big5DistributionAnalysis::GetOrder(uint8_t b1, uint8_t b2) const {
    if (b1 < 0xA4) return -1;
    int32_t cell = b2 >= 0xA1 ? b2 - 0xA1 + 63 : b2 - 0x40;
    return 157 * (b1 - 0xA4) + cell;
}

EUCTWDistributionAnalysis::EUCTWDistributionAnalysis()
    : CharDistributionAnalysis(pcu_euctw_char_freq_order, 8102, 0.75f) {}

// Same 94-cell rows as EUC-KR, but counted from lead byte 0xC4.
int32_t EUCTWDistributionAnalysis::GetOrder(uint8_t b1, uint8_t b2) const {
    if (b1 < 0xC4) return -1;
    return 94 * (b1 - 0xC4) + b2 - 0xA1;
}

SJISDistributionAnalysis::SJISDistributionAnalysis()
    : CharDistributionAnalysis(pcu_jis_char_freq_order, 4368, 3.0f) {}

// Each lead byte spans 188 cells, two 94-cell JIS rows, so the result indexes the same table as
// EUC-JP: 82 9F gives 188 + 95 - 1 = 282, and so does A4 A1 there, as 94 * 3.
int32_t SJISDistributionAnalysis::GetOrder(uint8_t b1, uint8_t b2) const {
    int32_t order;
    if (b1 >= 0x81 && b1 <= 0x9F) {
        order = 188 * (b1 - 0x81);
    } else if (b1 >= 0xE0 && b1 <= 0xEF) {
        // Lead bytes 0x81 to 0x9F fill 31 blocks, so 0xE0 continues with block 31. These orders
        // start at 5828, past the table's 4368 entries, and so count only towards the total.
        order = 188 * (b1 - 0xE0 + 31);
    } else {
        return -1;
    }
    order += b2 - 0x40;
    // 0x7F is not a trail byte, so the cells after it move down by one: 7E is cell 62 and 80 is
    // cell 63.
    if (b2 > 0x7F) order--;
    return order;
}

EUCJPDistributionAnalysis::EUCJPDistributionAnalysis()
    : CharDistributionAnalysis(pcu_jis_char_freq_order, 4368, 3.0f) {}

int32_t EUCJPDistributionAnalysis::GetOrder(uint8_t b1, uint8_t b2) const {
    // A lead byte of 0xA0 would give a negative order: no character has one.
    if (b1 < 0xA1) return -1;
    return 94 * (b1 - 0xA1) + b2 - 0xA1;
}

// ---- hiragana context analysis --------------------------------------------------------------

void JapaneseContextAnalysis::HandleOneChar(const uint8_t *str, uint32_t charLen) {
    if (mDone) return;
    int32_t order = charLen == 2 ? GetOrder(str[0], str[1]) : -1;
    // A pair needs two hiragana in direct succession.
    if (order != -1 && mLastCharOrder != -1) {
        mTotalRel++;
        // Both GetOrder versions return 0 to 82, so the category table has rows of 83: the earlier
        // character picks the row, the later one the column.
        mRelSample[pcu_hiragana_pair_category[mLastCharOrder * 83 + order]]++;
        if (mTotalRel > kMaxRelations) mDone = true;
    }
    // Stored even when it is -1, so that any other character breaks the chain and no pair spans
    // it.
    mLastCharOrder = order;
}

float JapaneseContextAnalysis::GetConfidence() const {
    // With four pairs or fewer the negative value loses the comparison in
    // nsMBDistributionProber::GetConfidence, leaving the distribution result in force.
    if (mTotalRel <= 4) return -1.0f;
    // The share of pairs outside category 0: 10 such pairs among 100 give 0.9.
    return static_cast<float>(mTotalRel - mRelSample[0]) / static_cast<float>(mTotalRel);
}

void JapaneseContextAnalysis::Reset() {
    memset(mRelSample, 0, sizeof(mRelSample));
    mTotalRel = 0;
    mLastCharOrder = -1;
    mDone = false;
}

int32_t SJISContextAnalysis::GetOrder(uint8_t b1, uint8_t b2) const {
    if (b1 == 0x82 && b2 >= 0x9F && b2 <= 0xF1) return b2 - 0x9F;
    return -1;
}

int32_t EUCJPContextAnalysis::GetOrder(uint8_t b1, uint8_t b2) const {
    if (b1 == 0xA4 && b2 >= 0xA1 && b2 <= 0xF3) return b2 - 0xA1;
    return -1;
}

// ---- UTF-8 ----------------------------------------------------------------------------------

nsProbingState nsUTF8Prober::HandleData(const uint8_t *buf, uint32_t len) {
    for (uint32_t i = 0; i < len && mState == eDetecting; i++) {
        uint32_t st = mCodingSM.NextState(buf[i]);
        if (st == eError) {
            mFailed = true;
            break;
        }
        if (st == eItsMe) {
            mState = eFoundIt;
            break;
        }
        // Only completed characters of two or more bytes are evidence; ASCII is legal here but
        // proves nothing.
        if (st == eStart && mCodingSM.GetCurrentCharLen() >= 2) mNumOfMBChar++;
    }
    // At weight 1, four multi-byte characters give 0.938 and five give 0.969, so five are enough
    // to settle on UTF-8.
    if (mState == eDetecting && GetConfidence() > 0.95f) mState = eFoundIt;
    return mState;
}

void nsUTF8Prober::Reset() {
    mCodingSM.Reset();
    mState = eDetecting;
    mNumOfMBChar = 0;
    mFailed = false;
}

float nsUTF8Prober::GetConfidence() {
    float unlike = 0.99f;
    if (mNumOfMBChar < 6) {
        for (uint32_t i = 0; i < mNumOfMBChar; i++) unlike *= 0.5f;
        return (1.0f - unlike) * mWeight;
    }
    return 0.99f * mWeight;
}

// ---- multi-byte probers with distribution analysis ------------------------------------------

nsProbingState nsMBDistributionProber::HandleData(const uint8_t *buf, uint32_t len) {
    for (uint32_t i = 0; i < len && mState == eDetecting; i++) {
        uint32_t st = mCodingSM.NextState(buf[i]);
        if (st == eError) {
            // The state stays eDetecting; GetConfidence weighs the rejection against the number of
            // characters already judged.
            mRejected = true;
            break;
        }
        if (st == eItsMe) {
            mState = eFoundIt;
            break;
        }
        if (st != eStart) continue;
        uint32_t charLen = mCodingSM.GetCurrentCharLen();
        const uint8_t *chr;
        // A character that ends on the first byte of this buffer has its lead byte in the previous
        // one, kept in mLastChar[0].
        if (i == 0) {
            mLastChar[1] = buf[0];
            chr = mLastChar;
        } else {
            // Points at the last two bytes whatever the character's length. The analysers get
            // charLen as well and ignore all but two-byte characters.
            chr = buf + i - 1;
        }
        if (mContextAnalyser) mContextAnalyser->HandleOneChar(chr, charLen);
        mDistributionAnalyser->HandleOneChar(chr, charLen);
    }
    // An empty buffer must leave the saved byte alone, as a character may still be half read.
    if (len > 0) mLastChar[0] = buf[len - 1];
    if (mState == eDetecting) {
        // Where there is a context analyser, its amount of data alone decides whether an early
        // verdict is allowed.
        bool enough = mContextAnalyser ? mContextAnalyser->GotEnoughData()
                                       : mDistributionAnalyser->GotEnoughData();
        if (enough && GetConfidence() > 0.95f) mState = eFoundIt;
    }
    return mState;
}

// Clears the scan and both analysers but keeps mWeight.
void nsMBDistributionProber::Reset() {
    mCodingSM.Reset();
    mState = eDetecting;
    mRejected = false;
    if (mContextAnalyser) mContextAnalyser->Reset();
    mDistributionAnalyser->Reset();
    mLastChar[0] = mLastChar[1] = 0;
}

float nsMBDistributionProber::GetConfidence() {
    if (mRejected && mDistributionAnalyser->GetTotalChars() < kMinCharsBeforeError) return 0.01f;
    float conf = mDistributionAnalyser->GetConfidence();
    if (mContextAnalyser) {
        // The stronger of the two analyses wins; they are not averaged.
        float context = mContextAnalyser->GetConfidence();
        if (context > conf) conf = context;
    }
    return conf * mWeight;
}

// ---- single-byte language models ------------------------------------------------------------

const char *nsSingleByteCharSetProber::GetCharSetName() {
    // With a name prober set, the name can change as that prober gathers evidence, so it is not
    // fixed by the model.
    return mNameProber ? mNameProber->GetCharSetName() : mModel->charset_name;
}

nsProbingState nsSingleByteCharSetProber::HandleData(const uint8_t *buf, uint32_t len) {
    for (uint32_t i = 0; i < len; i++) {
        uint8_t order = mModel->char_to_order[buf[i]];
        if (order < kLetterLimit) mTotalChar++;
        if (order < kSampleSize) {
            mFreqChar++;
            // mLastOrder is 255 after a reset, so the first letter forms no pair. Any byte of
            // order 64 or above likewise breaks the chain.
            if (mLastOrder < kSampleSize) {
                mTotalSeqs++;
                // A reversed prober swaps row and column to read text stored backwards with the
                // same matrix: order 5 after order 3 is index 197 normally and 323 reversed.
                uint32_t index =
                    mReversed ? order * kSampleSize + mLastOrder : mLastOrder * kSampleSize + order;
                mSeqCounters[mModel->precedence_matrix[index]]++;
            }
        }
        mLastOrder = order;
    }
    if (mState == eDetecting && mTotalSeqs > kSbEnoughSeqs) {
        float conf = GetConfidence();
        if (conf > 0.95f) {
            mState = eFoundIt;
        } else if (conf < 0.05f) {
            mState = eNotMe;
        }
    }
    return mState;
}

void nsSingleByteCharSetProber::Reset() {
    mState = eDetecting;
    mLastOrder = 255;
    mTotalSeqs = 0;
    memset(mSeqCounters, 0, sizeof(mSeqCounters));
    mTotalChar = 0;
    mFreqChar = 0;
}

// Multiplies the share of category 3 pairs, relative to the model's typical share, by the share of
// frequent letters. With 60 of 80 pairs, a typical ratio of 0.9 and 90 frequent letters out of
// 100, that is 0.833 * 0.9 = 0.75 before mPrior.
float nsSingleByteCharSetProber::GetConfidence() {
    if (mTotalSeqs == 0 || mTotalChar == 0) return 0.01f;
    float r = static_cast<float>(mSeqCounters[3]) / static_cast<float>(mTotalSeqs) /
              mModel->typical_positive_ratio;
    r = r * static_cast<float>(mFreqChar) / static_cast<float>(mTotalChar);
    // Scales down thin evidence: four pairs keep half the confidence.
    if (mTotalSeqs < kSbMinSeqs) {
        r = r * static_cast<float>(mTotalSeqs) / static_cast<float>(kSbMinSeqs);
    }
    r *= mPrior;
    return r >= 1.0f ? 0.99f : r;
}

// ---- Hebrew ---------------------------------------------------------------------------------

namespace {

// In both Hebrew encodings named below, these are the final forms of kaf, mem, nun, pe and tsadi,
// written only at the end of a word.
bool is_final(uint8_t c) {
    return c == 0xEA || c == 0xED || c == 0xEF || c == 0xF3 || c == 0xF5;
}

// The ordinary forms of kaf, mem, nun and pe. Tsadi at 0xF6 is not listed, so a word ending in it
// changes neither score.
bool is_non_final(uint8_t c) {
    return c == 0xEB || c == 0xEE || c == 0xF0 || c == 0xF4;
}

// Score differences that decide the order on their own, and the confidence margin.
constexpr int32_t kMinFinalCharDistance = 5;
constexpr float kMinModelDistance = 0.01f;

const char kLogicalHebrewName[] = "windows-1255";
const char kVisualHebrewName[] = "ISO-8859-8";

}  // namespace

nsProbingState nsHebrewProber::HandleData(const uint8_t *buf, uint32_t len) {
    if (GetState() == eNotMe) return eNotMe;
    for (uint32_t i = 0; i < len; i++) {
        uint8_t cur = buf[i];
        if (cur == ' ') {
            // Skips one-letter words, where first and last letter are the same and say nothing
            // about direction.
            if (mBeforePrev != ' ') {
                if (is_final(mPrev)) {
                    mFinalCharLogicalScore++;
                } else if (is_non_final(mPrev)) {
                    // An ordinary form at the end of a word, where a final form would be due,
                    // suggests the letters are stored in reverse.
                    mFinalCharVisualScore++;
                }
            }
        } else if (mBeforePrev == ' ' && is_final(mPrev)) {
            // A final form that opens a word of two or more letters points to visual order too.
            mFinalCharVisualScore++;
        }
        // The last two bytes survive between calls, so words split across buffers are scored as
        // usual.
        mBeforePrev = mPrev;
        mPrev = cur;
    }
    return eDetecting;
}

nsProbingState nsHebrewProber::GetState() {
    if (mLogicalProb && mVisualProb && mLogicalProb->GetState() == eNotMe &&
        mVisualProb->GetState() == eNotMe) {
        return eNotMe;
    }
    return eDetecting;
}

// Final-letter scores decide first, if they differ by at least 5. Scores of 7 and 3 do not, so the
// model confidences are compared: 0.50 against 0.47 gives logical. If those are too close as well,
// the sign of the score difference decides, and a tie is logical.
const char *nsHebrewProber::GetCharSetName() {
    int32_t finalsub = mFinalCharLogicalScore - mFinalCharVisualScore;
    if (finalsub >= kMinFinalCharDistance) return kLogicalHebrewName;
    if (finalsub <= -kMinFinalCharDistance) return kVisualHebrewName;
    if (mLogicalProb && mVisualProb) {
        float modelsub = mLogicalProb->GetConfidence() - mVisualProb->GetConfidence();
        if (modelsub > kMinModelDistance) return kLogicalHebrewName;
        if (modelsub < -kMinModelDistance) return kVisualHebrewName;
    }
    return finalsub < 0 ? kVisualHebrewName : kLogicalHebrewName;
}

void nsHebrewProber::Reset() {
    mFinalCharLogicalScore = 0;
    mFinalCharVisualScore = 0;
    // Starting as if after spaces lets the first letter of the text count as the start of a word.
    mPrev = ' ';
    mBeforePrev = ' ';
}

// ---- Latin-1 --------------------------------------------------------------------------------

namespace {

bool is_ascii_letter(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

nsProbingState nsLatin1Prober::HandleData(const uint8_t *buf, uint32_t len) {
    // Words (ASCII letters and high bytes) outside markup tags, each followed by one space.
    bool in_tag = false;
    bool in_word = false;
    // The extra pass at i == len feeds in a space, which closes a word that runs to the end of the
    // buffer.
    for (uint32_t i = 0; i <= len && mState != eNotMe; i++) {
        uint8_t c = i < len ? buf[i] : ' ';
        if (in_tag) {
            in_tag = c != '>';
            continue;
        }
        bool word_byte = c != '<' && (c >= 0x80 || is_ascii_letter(c));
        if (!word_byte) {
            in_tag = c == '<';
            // A run of separators yields a single space, and none at all if no word came before
            // it.
            if (!in_word) continue;
            in_word = false;
            c = ' ';
        } else {
            in_word = true;
        }
        uint8_t cls = pcu_latin1_classes[c];
        uint8_t freq = pcu_latin1_model[mLastCharClass * 8 + cls];
        // A class pair rated 0 rules the encoding out at once, so mFreqCounter[0] is never raised.
        if (freq == 0) {
            mState = eNotMe;
            break;
        }
        mFreqCounter[freq]++;
        mLastCharClass = cls;
    }
    return mState;
}

void nsLatin1Prober::Reset() {
    mState = eDetecting;
    mLastCharClass = 1;
    memset(mFreqCounter, 0, sizeof(mFreqCounter));
}

// Each category 1 pair cancels twenty of category 3: with 97 and 2 among 100 pairs the result is
// (97 - 40) / 100 = 0.57, halved to 0.285 at weight 1.
float nsLatin1Prober::GetConfidence() {
    if (mState == eNotMe) return 0.01f;
    uint32_t total = mFreqCounter[0] + mFreqCounter[1] + mFreqCounter[2] + mFreqCounter[3];
    if (total == 0) return 0.0f;
    float conf =
        (static_cast<float>(mFreqCounter[3]) - static_cast<float>(mFreqCounter[1]) * 20.0f) /
        static_cast<float>(total);
    if (conf < 0.0f) conf = 0.0f;
    // Halving caps the result at half the weight, so this prober yields to one with firm evidence.
    return conf * 0.5f * mWeight;
}
