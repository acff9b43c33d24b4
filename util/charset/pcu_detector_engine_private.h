// Classes of the character-set detection engine, shared by its two source files.
//
// Design decisions a reader would not guess:
// - An illegal byte sequence never rules a multi-byte candidate out: its coding state machine
//   stays in the error state, the prober stops counting and keeps the confidence it had, so a
//   single damaged byte in a long text does not lose the right answer. The confidence is kept
//   only when the prober had judged enough characters before that, though: otherwise a text
//   in another encoding whose first few characters happen to look frequent would hold 0.99
//   and outrank the prober that accepts the whole text.
// - Every prober carries a confidence weight settable by character-set name, which is how
//   the caller's locale favours its own encodings.
// - Text that is valid UTF-8 and holds a multi-byte character is UTF-8 rather than any
//   single-byte or Latin answer: legacy text almost never forms valid UTF-8 sequences by
//   chance, while a mostly ASCII tag with a dash or a quotation mark gives a single-byte
//   prober the two or three letter pairs it needs to look sure. For the same reason a
//   single-byte prober's confidence grows with the number of letter pairs it judged up to
//   a minimum, instead of standing at full strength after the first few.
// - Probers are allocated through pu_alloc (class operator new returns NULL instead of
//   throwing), so an allocation failure surfaces as a -1 from the entry functions.
#pragma once

#include "util/charset/pcu_detector_engine.h"
#include "util/charset/pcu_detector_tables.h"
#include "util/pu_alloc.h"

enum nsProbingState { eDetecting = 0, eFoundIt = 1, eNotMe = 2 };
enum nsSMState { eStart = 0, eError = 1, eItsMe = 2 };

// Objects of the engine come from pu_alloc; a failed allocation gives NULL.
struct pcu_engine_object {
    static void *operator new(size_t size) noexcept { return pu_alloc_zero(size); }
    static void operator delete(void *block) noexcept { pu_alloc_free(block); }
};

class nsCodingStateMachine {
public:
    explicit nsCodingStateMachine(const pcu_sm_model *model) : mModel(model) {}
    uint32_t NextState(uint8_t c) {
        uint32_t cls = mModel->class_table[c];
        if (mCurrentState == eStart) {
            mCurrentBytePos = 0;
            mCurrentCharLen = mModel->char_len_table[cls];
        }
        mCurrentState = mModel->state_table[mCurrentState * mModel->class_count + cls];
        mCurrentBytePos++;
        return mCurrentState;
    }
    uint32_t GetCurrentCharLen() const { return mCurrentCharLen; }
    void Reset() { mCurrentState = eStart; }
    const char *GetCodingStateMachine() const { return mModel->name; }

private:
    const pcu_sm_model *mModel;
    uint32_t mCurrentState = eStart;
    uint32_t mCurrentCharLen = 0;
    uint32_t mCurrentBytePos = 0;
};

class nsCharSetProber : public pcu_engine_object {
public:
    virtual ~nsCharSetProber() = default;
    virtual const char *GetCharSetName() = 0;
    virtual nsProbingState HandleData(const uint8_t *buf, uint32_t len) = 0;
    virtual nsProbingState GetState() = 0;
    virtual void Reset() = 0;
    virtual float GetConfidence() = 0;
    virtual void SetOption() {}
    // Stores the weight when name is NULL or equals this prober's character-set name.
    virtual void SetWeight(const char *name, float weight);

protected:
    float mWeight = 1.0f;
};

// Share of frequent characters among the characters of one East Asian encoding.
class CharDistributionAnalysis {
public:
    CharDistributionAnalysis(const uint16_t *table, uint32_t size, float ratio)
        : mCharToFreqOrder(table), mTableSize(size), mTypicalDistributionRatio(ratio) {}
    virtual ~CharDistributionAnalysis() = default;
    // str holds the last two bytes of a character of charLen bytes.
    void HandleOneChar(const uint8_t *str, uint32_t charLen);
    float GetConfidence() const;
    void Reset() { mTotalChars = mFreqChars = 0; }
    bool GotEnoughData() const { return mTotalChars > 1024; }
    uint32_t GetTotalChars() const { return mTotalChars; }

protected:
    // Order of the two-byte character (b1, b2) in the table, or -1 when it has none.
    virtual int32_t GetOrder(uint8_t b1, uint8_t b2) const = 0;

private:
    uint32_t mTotalChars = 0;
    uint32_t mFreqChars = 0;
    const uint16_t *mCharToFreqOrder;
    uint32_t mTableSize;
    float mTypicalDistributionRatio;
};

class EUCKRDistributionAnalysis : public CharDistributionAnalysis {
public:
    EUCKRDistributionAnalysis();

protected:
    int32_t GetOrder(uint8_t b1, uint8_t b2) const override;
};

class GB2312DistributionAnalysis : public CharDistributionAnalysis {
public:
    GB2312DistributionAnalysis();

protected:
    int32_t GetOrder(uint8_t b1, uint8_t b2) const override;
};

class Big5DistributionAnalysis : public CharDistributionAnalysis {
public:
    Big5DistributionAnalysis();

protected:
    int32_t GetOrder(uint8_t b1, uint8_t b2) const override;
};

class EUCTWDistributionAnalysis : public CharDistributionAnalysis {
public:
    EUCTWDistributionAnalysis();

protected:
    int32_t GetOrder(uint8_t b1, uint8_t b2) const override;
};

class SJISDistributionAnalysis : public CharDistributionAnalysis {
public:
    SJISDistributionAnalysis();

protected:
    int32_t GetOrder(uint8_t b1, uint8_t b2) const override;
};

class EUCJPDistributionAnalysis : public CharDistributionAnalysis {
public:
    EUCJPDistributionAnalysis();

protected:
    int32_t GetOrder(uint8_t b1, uint8_t b2) const override;
};

// How often consecutive hiragana form pairs that Japanese text never has.
class JapaneseContextAnalysis {
public:
    virtual ~JapaneseContextAnalysis() = default;
    // str holds the last two bytes of a character of charLen bytes.
    void HandleOneChar(const uint8_t *str, uint32_t charLen);
    // -1 while there are too few relations to judge.
    float GetConfidence() const;
    void Reset();
    bool GotEnoughData() const { return mTotalRel > 100; }

protected:
    // Hiragana order (0 to 82) of the two-byte character (b1, b2), or -1.
    virtual int32_t GetOrder(uint8_t b1, uint8_t b2) const = 0;

private:
    uint32_t mRelSample[6] = {};
    uint32_t mTotalRel = 0;
    int32_t mLastCharOrder = -1;
    bool mDone = false;
};

class SJISContextAnalysis : public JapaneseContextAnalysis {
protected:
    int32_t GetOrder(uint8_t b1, uint8_t b2) const override;
};

class EUCJPContextAnalysis : public JapaneseContextAnalysis {
protected:
    int32_t GetOrder(uint8_t b1, uint8_t b2) const override;
};

class nsUTF8Prober : public nsCharSetProber {
public:
    nsUTF8Prober() noexcept { Reset(); }
    const char *GetCharSetName() override { return "UTF-8"; }
    nsProbingState HandleData(const uint8_t *buf, uint32_t len) override;
    nsProbingState GetState() override { return mState; }
    void Reset() override;
    float GetConfidence() override;
    // Every byte so far was valid UTF-8 and at least one character had several bytes.
    bool IsValidMultiByte() const { return !mFailed && mNumOfMBChar > 0; }

private:
    nsCodingStateMachine mCodingSM{&pcu_sm_utf8};
    nsProbingState mState = eDetecting;
    uint32_t mNumOfMBChar = 0;
    bool mFailed = false;  // an illegal sequence was seen
};

// A multi-byte prober judged by its state machine and a distribution analysis, optionally
// also by a hiragana context analysis (the Japanese encodings).
class nsMBDistributionProber : public nsCharSetProber {
public:
    nsMBDistributionProber(const pcu_sm_model *model, CharDistributionAnalysis *distribution,
                           JapaneseContextAnalysis *context)
        : mCodingSM(model), mDistributionAnalyser(distribution), mContextAnalyser(context) {}
    const char *GetCharSetName() override { return mCodingSM.GetCodingStateMachine(); }
    nsProbingState HandleData(const uint8_t *buf, uint32_t len) override;
    nsProbingState GetState() override { return mState; }
    void Reset() override;
    float GetConfidence() override;

private:
    nsCodingStateMachine mCodingSM;
    CharDistributionAnalysis *mDistributionAnalyser;
    JapaneseContextAnalysis *mContextAnalyser;
    nsProbingState mState = eDetecting;
    bool mRejected = false;  // the state machine met an illegal sequence
    uint8_t mLastChar[2] = {0, 0};
};

class nsSJISProber : public nsMBDistributionProber {
public:
    nsSJISProber() : nsMBDistributionProber(&pcu_sm_sjis, &mDistribution, &mContext) {}

private:
    SJISDistributionAnalysis mDistribution;
    SJISContextAnalysis mContext;
};

class nsEUCJPProber : public nsMBDistributionProber {
public:
    nsEUCJPProber() : nsMBDistributionProber(&pcu_sm_eucjp, &mDistribution, &mContext) {}

private:
    EUCJPDistributionAnalysis mDistribution;
    EUCJPContextAnalysis mContext;
};

class nsGB18030Prober : public nsMBDistributionProber {
public:
    nsGB18030Prober() : nsMBDistributionProber(&pcu_sm_gb18030, &mDistribution, nullptr) {}

private:
    GB2312DistributionAnalysis mDistribution;
};

class nsEUCKRProber : public nsMBDistributionProber {
public:
    nsEUCKRProber() : nsMBDistributionProber(&pcu_sm_euckr, &mDistribution, nullptr) {}

private:
    EUCKRDistributionAnalysis mDistribution;
};

class nsBig5Prober : public nsMBDistributionProber {
public:
    nsBig5Prober() : nsMBDistributionProber(&pcu_sm_big5, &mDistribution, nullptr) {}

private:
    Big5DistributionAnalysis mDistribution;
};

class nsEUCTWProber : public nsMBDistributionProber {
public:
    nsEUCTWProber() : nsMBDistributionProber(&pcu_sm_euctw, &mDistribution, nullptr) {}

private:
    EUCTWDistributionAnalysis mDistribution;
};

class nsSingleByteCharSetProber : public nsCharSetProber {
public:
    // reversed: the text is in visual order; nameProber, when given, supplies the name. prior
    // scales the confidence of a character set that is seldom met beside a common one that
    // shares most of its letters.
    nsSingleByteCharSetProber(const pcu_sb_model *model, bool reversed = false,
                              nsCharSetProber *nameProber = nullptr, float prior = 1.0f) noexcept
        : mModel(model), mReversed(reversed), mNameProber(nameProber), mPrior(prior) {
        Reset();
    }
    const char *GetCharSetName() override;
    nsProbingState HandleData(const uint8_t *buf, uint32_t len) override;
    nsProbingState GetState() override { return mState; }
    void Reset() override;
    float GetConfidence() override;

private:
    const pcu_sb_model *mModel;
    bool mReversed;
    nsCharSetProber *mNameProber;
    float mPrior;
    nsProbingState mState = eDetecting;
    uint8_t mLastOrder = 255;
    uint32_t mTotalSeqs = 0;
    uint32_t mSeqCounters[4] = {};
    uint32_t mTotalChar = 0;
    uint32_t mFreqChar = 0;
};

// Decides between logical (windows-1255) and visual (ISO-8859-8) Hebrew from the final
// letter forms at word ends, falling back to its two single-byte probers' confidences.
class nsHebrewProber : public nsCharSetProber {
public:
    nsHebrewProber() noexcept { Reset(); }
    void SetModelProbers(nsCharSetProber *logical, nsCharSetProber *visual) {
        mLogicalProb = logical;
        mVisualProb = visual;
    }
    const char *GetCharSetName() override;
    nsProbingState HandleData(const uint8_t *buf, uint32_t len) override;
    nsProbingState GetState() override;
    void Reset() override;
    float GetConfidence() override { return 0.0f; }

private:
    int32_t mFinalCharLogicalScore = 0;
    int32_t mFinalCharVisualScore = 0;
    uint8_t mPrev = ' ';
    uint8_t mBeforePrev = ' ';
    nsCharSetProber *mLogicalProb = nullptr;
    nsCharSetProber *mVisualProb = nullptr;
};

class nsLatin1Prober : public nsCharSetProber {
public:
    nsLatin1Prober() noexcept { Reset(); }
    const char *GetCharSetName() override { return "windows-1252"; }
    nsProbingState HandleData(const uint8_t *buf, uint32_t len) override;
    nsProbingState GetState() override { return mState; }
    void Reset() override;
    float GetConfidence() override;

private:
    nsProbingState mState = eDetecting;
    uint8_t mLastCharClass = 1;
    uint32_t mFreqCounter[4] = {};
};

class nsEscCharSetProber : public nsCharSetProber {
public:
    explicit nsEscCharSetProber(uint32_t languageFilter);
    const char *GetCharSetName() override { return mDetectedCharset; }
    nsProbingState HandleData(const uint8_t *buf, uint32_t len) override;
    nsProbingState GetState() override { return mState; }
    void Reset() override;
    float GetConfidence() override { return 0.99f; }

private:
    nsCodingStateMachine mCodingSM[4] = {
        nsCodingStateMachine(&pcu_sm_hz), nsCodingStateMachine(&pcu_sm_hz),
        nsCodingStateMachine(&pcu_sm_hz), nsCodingStateMachine(&pcu_sm_hz)};
    uint32_t mCount = 0;
    nsProbingState mState = eDetecting;
    const char *mDetectedCharset = nullptr;
};

// A group of probers fed the same data; its answer is its most confident member's.
class nsGroupProber : public nsCharSetProber {
public:
    ~nsGroupProber() override;
    const char *GetCharSetName() override;
    nsProbingState GetState() override { return mState; }
    void Reset() override;
    float GetConfidence() override;
    void SetWeight(const char *name, float weight) override;

protected:
    static constexpr uint32_t kMaxProbers = 13;
    // Adds a member; false (and nothing added) when the allocation failed.
    bool Add(nsCharSetProber *prober);
    // Feeds the members; a member that is not me is left out from then on.
    nsProbingState Feed(const uint8_t *buf, uint32_t len);

    nsCharSetProber *mProbers[kMaxProbers] = {};
    bool mIsActive[kMaxProbers] = {};
    uint32_t mCount = 0;
    uint32_t mActiveNum = 0;
    int32_t mBestGuess = -1;
    nsProbingState mState = eDetecting;
};

class nsMBCSGroupProber : public nsGroupProber {
public:
    // Creates the members the filter selects; false when one could not be allocated.
    bool Init(uint32_t languageFilter);
    nsProbingState HandleData(const uint8_t *buf, uint32_t len) override;
    void Reset() override;
    bool IsValidMultiByteUTF8() const { return mUTF8 && mUTF8->IsValidMultiByte(); }

private:
    nsUTF8Prober *mUTF8 = nullptr;  // also a member of the group
    uint32_t mKeepNext = 0;
};

class nsSBCSGroupProber : public nsGroupProber {
public:
    bool Init();
    nsProbingState HandleData(const uint8_t *buf, uint32_t len) override;
};

class nsUniversalDetector : public pcu_engine_object {
public:
    explicit nsUniversalDetector(uint32_t languageFilter);
    virtual ~nsUniversalDetector();
    // false when a prober could not be created.
    virtual bool HandleData(const char *buf, uint32_t len);
    virtual void DataEnd();
    virtual void Report(const char *charset) = 0;
    virtual void Reset();

    void SetLanguageFilter(uint32_t filter) { mLanguageFilter = filter; }
    void SetWeight(const char *name, float weight);
    bool IsPureAscii() const { return mInputState == ePureAscii; }

protected:
    enum nsInputState { ePureAscii = 0, eEscAscii = 1, eHighbyte = 2 };

    nsInputState mInputState = ePureAscii;
    bool mDone = false;
    bool mStart = true;
    bool mGotData = false;
    uint8_t mLastChar = 0;
    const char *mDetectedCharset = nullptr;
    int32_t mBestGuess = -1;
    uint32_t mLanguageFilter;
    nsCharSetProber *mCharSetProbers[3] = {};
    nsCharSetProber *mEscCharSetProber = nullptr;
    bool mAllHalfWidthKatakana = true;
    bool mAllEUCHalfWidthKatakana = true;
};

class DllDetector : public nsUniversalDetector {
public:
    DllDetector() : nsUniversalDetector(PCU_DETECTOR_FILTER_ALL) {}
    ~DllDetector() override;
    void Report(const char *charset) override;
    void Reset() override;
    const char *GetCharset() const { return mCharset; }

private:
    char *mCharset = nullptr;
};
