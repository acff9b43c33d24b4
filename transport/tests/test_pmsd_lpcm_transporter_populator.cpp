// The LPCM transporter populator: the PCM res it adds for a source res (the rate rule, the
// channel cap, the default bits, a decoder's format list) with a fake decoder whose formats
// the test chooses, the res it picks as source, its entries; and real files through the whole
// population chain, with GUPnP-AV reading every protocolInfo it offers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "av/pav_xml.h"
#include "metadata/pmetadata_resource_url.h"
#include "transport/pmsd_lpcm_transporter_populator.h"
#include "transport/tests/pmsd_lpcm_test_support.h"
#include "util/pu_str_array.h"

namespace {

using pmsd_lpcm_test::dump;
using pmsd_lpcm_test::plan;

// The first eight hex digits are the value that RealFilesThroughTheChain expects back in decimal:
// 0x01700000 is 23 times 1048576, which is 24117248. Changing them means changing that number too.
const char kFlags[] = "DLNA.ORG_FLAGS=01700000000000000000000000000000";

// Builds the complete protocolInfo that a PCM res must carry, so the tests compare whole strings
// and not single parameters. For 16, 44100 and 2 the third field is
// audio/L16;rate=44100;channels=2. SourceDescriptionGivesThePcmResources cuts the three numbers
// back out of this text by position, so the order and spelling here matter to it as well.
std::string pcm_info(uint32_t bits, uint32_t rate, uint32_t channels) {
    return "http-get:*:audio/L" + std::to_string(bits) + ";rate=" + std::to_string(rate) +
           ";channels=" + std::to_string(channels) +
           ":DLNA.ORG_PN=LPCM;DLNA.ORG_OP=10;DLNA.ORG_CI=1;" + kFlags;
}

// The res elements of the item, each as written.
std::vector<std::string> res_texts(xmlDoc *doc) {
    // Stays empty when the document has no root or no item, so a caller sees a wrong count and not
    // a crash.
    std::vector<std::string> out;
    xmlNode *root = xmlDocGetRootElement(doc);
    xmlNode *item = root != nullptr ? pav_xml_find_element(root->children, "item") : nullptr;
    // The search looks at the node it is given and then at its later siblings, so each step starts
    // from r->next; starting from r would find the same res forever.
    for (xmlNode *r = item != nullptr ? pav_xml_find_element(item->children, "res") : nullptr;
         r != nullptr; r = pav_xml_find_element(r->next, "res")) {
        xmlBuffer *b = xmlBufferCreate();
        // Level 0 and format 0 add no indentation or line breaks, which lets a test compare an
        // element with a literal string.
        xmlNodeDump(b, doc, r, 0, 0);
        // The content belongs to the buffer, so it is copied into the string before the buffer is
        // freed.
        out.emplace_back(reinterpret_cast<const char *>(xmlBufferContent(b)));
        xmlBufferFree(b);
    }
    return out;
}

// Holds one populator wired to the fake decoder, one metadata object over a scratch file, and the
// current DIDL-Lite document. A test calls item() to build the document, populate() to run the
// populator on it, and res_texts() to see what was added.
class LpcmPopulator : public ::testing::Test {
protected:
    void SetUp() override {
        // The plan steers the fake decoder from outside the fixture, and tests change its formats
        // and its accept flag, so each test starts by putting it back.
        pmsd_lpcm_test::reset_plan();
        codecs_.add(pmsd_lpcm_test::fake_factory_create());
        pmetadata_resource_url_base_init(&base_);
        ASSERT_TRUE(pmetadata_resource_url_base_set_scheme(&base_, "http"));
        // The placeholders are kept as plain text: the expected URLs contain [[IP]]:[[PORT]]
        // unchanged, so nothing in these tests may replace them.
        ASSERT_TRUE(pmetadata_resource_url_base_set_host_port(&base_, "[[IP]]:[[PORT]]"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_path(&base_, "/m/"));
        p_ = pmsd_lpcm_transporter_populator_create();
        ASSERT_NE(p_, nullptr);
        p_->set_resource_url_base(p_, &base_);
        pmedia_audio_codec_factory_list *list = codecs_.list();
        // The parameter value is the address of the list pointer, not the pointer itself. Entries
        // reads it back through the same two levels and clears it by passing the address of a null
        // pointer.
        ASSERT_TRUE(p_->set_parameter(p_, selector_name(), &list));
        file_ = dir_.file("song.bin");
        // The content does not matter but the file has to exist, because Entries shows that a
        // source whose file is missing is not a target.
        pu_testing::write_file(file_, "not read by the fake decoder");
        source_ = pmedia_file_source_create();
        ASSERT_TRUE(pmedia_file_source_set_path(source_, file_.c_str()));
        pmedia_metadata_init(&metadata_);
        // This type stays the same through the whole fixture, while the res elements name
        // audio/mpeg, audio/ogg and others. Differences between the cases therefore come from the
        // res and not from the metadata.
        ASSERT_TRUE(metadata_.set_mime_type(&metadata_, "audio/x-fake"));
        ASSERT_TRUE(metadata_.set_source(&metadata_, source_));
    }
    void TearDown() override {
        // Only the last document is left at this point, since the loops free the earlier ones
        // before they build the next.
        if (doc_ != nullptr) xmlFreeDoc(doc_);
        metadata_.set_mime_type(&metadata_, nullptr);
        // The metadata lets go of the source before the test gives up its own hold on it in the
        // next step.
        metadata_.set_source(&metadata_, nullptr);
        if (source_ != nullptr) source_->free(source_);
        if (p_ != nullptr) p_->destroy(p_);
        pmetadata_resource_url_base_free(&base_);
    }
    static const char *selector_name() {
        return pmsd_lpcm_transporter_populator_parameter_name_audio_decoder_selector();
    }
    // An item FS-7 holding the given res elements.
    void item(const std::string &res) {
        // The id FS-7 comes back in the names of the new URLs, such as FS-7_L1.lpcm. The pemra
        // namespace has to be declared here because source_res writes a pemra:file attribute.
        const std::string text =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">"
            "<item id=\"FS-7\" parentID=\"FS-1\" restricted=\"1\">" +
            res + "</item></DIDL-Lite>";
        // Overwrites doc_ without freeing it, so a test that builds a second item frees the first
        // one beforehand.
        doc_ = pav_xml_parse_memory(text.c_str(), text.size());
        ASSERT_NE(doc_, nullptr);
    }
    static std::string source_res(const std::string &attributes,
                                  const std::string &mime = "audio/mpeg") {
        // CI=0 marks the res as an original, which makes it eligible as the source. Its duration
        // and pemra:file are fixed because the PCM res is expected to repeat both, while the
        // caller supplies the rate, channel and bit attributes that decide the format.
        return "<res protocolInfo=\"http-get:*:" + mime +
               ":DLNA.ORG_OP=01;DLNA.ORG_CI=0\" duration=\"0:01:00.000\" pemra:file=\"/m/s\" " +
               attributes + ">http://[[IP]]:[[PORT]]/m/FS-7_C0.mp3</res>";
    }
    // Works on the current doc_, so item() must have been called first; new res elements appear in
    // that same document.
    bool populate() { return p_->populate(p_, &metadata_, doc_); }

    pu_testing::scratch_dir dir_;
    // The populator is given the list from this object. Members are destroyed after TearDown has
    // run, so the list is still there when p_ is destroyed.
    pmsd_lpcm_test::codecs codecs_;
    pmetadata_resource_url_base base_{};
    pmetadata_populator *p_ = nullptr;
    std::string file_;
    pmedia_source *source_ = nullptr;
    pmedia_metadata metadata_{};
    xmlDoc *doc_ = nullptr;
};

// The rate rule without a decoder list, the channel cap and the default bits: each case gives
// the PCM res (protocolInfo and bitrate) or none.
TEST_F(LpcmPopulator, SourceDescriptionGivesThePcmResources) {
    // No format list is planned here, so the format follows from the source res. A rate below
    // 44100 Hz or a missing one becomes 44100, and 96000 becomes 48000, but an Ogg source at 32000
    // Hz gets no PCM res instead of a raised rate.
    struct {
        const char *name;
        std::string attributes;
        std::string mime;
        std::string info;  // empty: no PCM res
        // In bytes per second: rate times channels times bytes per sample. Stereo at 44100 Hz
        // gives 44100 * 2 * 2 = 176400 with 16 bits and 44100 * 2 * 3 = 264600 with 24 bits.
        std::string bitrate;
    } cases[] = {
        {"22050 Hz stereo rises to 44100", "sampleFrequency=\"22050\" nrAudioChannels=\"2\"",
         "audio/mpeg", pcm_info(16, 44100, 2), "176400"},
        {"96000 Hz falls to 48000", "sampleFrequency=\"96000\" nrAudioChannels=\"2\"",
         "audio/x-flac", pcm_info(16, 48000, 2), "192000"},
        {"48000 Hz mono is kept", "sampleFrequency=\"48000\" nrAudioChannels=\"1\"", "audio/wav",
         pcm_info(16, 48000, 1), "96000"},
        {"Ogg at 32000 Hz gets none", "sampleFrequency=\"32000\" nrAudioChannels=\"2\"",
         "audio/ogg", "", ""},
        {"Ogg at 44100 Hz is kept", "sampleFrequency=\"44100\" nrAudioChannels=\"2\"",
         "application/ogg", pcm_info(16, 44100, 2), "176400"},
        {"six channels are capped at 2", "sampleFrequency=\"48000\" nrAudioChannels=\"6\"",
         "audio/vnd.dolby.dd-raw", pcm_info(16, 48000, 2), "192000"},
        {"24 bits stay 24", "sampleFrequency=\"44100\" nrAudioChannels=\"2\" bitsPerSample=\"24\"",
         "audio/x-flac", pcm_info(24, 44100, 2), "264600"},
        {"no rate counts as below 44100", "nrAudioChannels=\"1\"", "audio/mpeg",
         pcm_info(16, 44100, 1), "88200"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (doc_ != nullptr) xmlFreeDoc(doc_);
        item(source_res(c.attributes, c.mime));
        // Success is expected even in the Ogg case that adds nothing: having no suitable PCM
        // format is not an error, unlike the undescribable sources in
        // SourceIsTheFirstOriginalResource.
        ASSERT_TRUE(populate());
        const std::vector<std::string> res = res_texts(doc_);
        if (c.info.empty()) {
            EXPECT_EQ(res.size(), 1u) << dump(doc_);
            continue;
        }
        // The source res stays first and the PCM res follows it, so index 1 below is the new one.
        ASSERT_EQ(res.size(), 2u) << dump(doc_);
        // The offsets are the lengths of the search texts, and the widths are fixed at one digit
        // for channels, five for the rate and two for the bits. A new case with a rate such as
        // 192000 would need a wider cut.
        const std::string channels = c.info.substr(c.info.find("channels=") + 9, 1);
        const std::string rate = c.info.substr(c.info.find("rate=") + 5, 5);
        const std::string bits = c.info.substr(c.info.find("audio/L") + 7, 2);
        // The attributes in their order, the URL with its suffix and extension.
        EXPECT_EQ(res[1], "<res sampleFrequency=\"" + rate + "\" bitrate=\"" + c.bitrate +
                              "\" nrAudioChannels=\"" + channels + "\" bitsPerSample=\"" + bits +
                              "\" duration=\"0:01:00.000\" pemra:file=\"/m/s\" protocolInfo=\"" +
                              c.info +
                              "\" pemra:transporter=\"lpcm\">http://[[IP]]:[[PORT]]/m/"
                              "FS-7_L1.lpcm</res>");
    }
}

// A decoder that lists its formats gets one res per format, numbered in list order; a format
// that describes no stream is skipped.
TEST_F(LpcmPopulator, DecoderFormatListGivesOneResourceEach) {
    // Each entry is rate, bytes per sample, channels. The third, 48000 Hz with 3 bytes and one
    // channel, must come out as audio/L24 mono, and the middle one has no rate and so describes no
    // stream.
    plan().formats = {{44100, 2, 2}, {0, 2, 2}, {48000, 3, 1}};
    // By the rate rule alone this source would give a single 16-bit stereo res at 44100 Hz. The
    // 24-bit mono res below can therefore only come from the decoder's list.
    item(source_res("sampleFrequency=\"22050\" nrAudioChannels=\"2\""));
    ASSERT_TRUE(populate());
    const std::vector<std::string> res = res_texts(doc_);
    // The source res plus the two usable formats.
    ASSERT_EQ(res.size(), 3u) << dump(doc_);
    EXPECT_NE(res[1].find("protocolInfo=\"" + pcm_info(16, 44100, 2) + "\""), std::string::npos)
        << res[1];
    EXPECT_NE(res[1].find("bitrate=\"176400\""), std::string::npos) << res[1];
    EXPECT_NE(res[1].find("FS-7_L1.lpcm<"), std::string::npos) << res[1];
    EXPECT_NE(res[2].find("protocolInfo=\"" + pcm_info(24, 48000, 1) + "\""), std::string::npos)
        << res[2];
    // 48000 * 3 * 1 = 144000 bytes per second.
    EXPECT_NE(res[2].find("bitrate=\"144000\""), std::string::npos) << res[2];
    // The skipped format uses up no number: the third list entry becomes L2, not L3.
    EXPECT_NE(res[2].find("FS-7_L2.lpcm<"), std::string::npos) << res[2];
}

// The source is the first res that is not a converted copy, whether it says CI=0 or has no CI
// at all; an item without one, or a source that cannot be described, gets nothing.
TEST_F(LpcmPopulator, SourceIsTheFirstOriginalResource) {
    // A converted copy at 8000 Hz mono, placed first in the item. Were it taken as the source, the
    // result would be 44100 Hz mono, which matches neither of the two successful cases.
    const std::string copy =
        "<res protocolInfo=\"http-get:*:audio/L16;rate=8000;channels=1:DLNA.ORG_CI=1\" "
        "sampleFrequency=\"8000\" nrAudioChannels=\"1\" duration=\"0:00:01\">http://x/a_L9.lpcm"
        "</res>";
    // The fourth field is a bare asterisk, so there is no CI parameter to read; such a res still
    // counts as an original.
    const std::string no_ci =
        "<res protocolInfo=\"http-get:*:audio/mpeg:*\" sampleFrequency=\"48000\" "
        "nrAudioChannels=\"1\" duration=\"0:00:05\">http://x/FS-7.mp3</res>";
    // The failing cases mark the limit of the defaults. Missing bits become 16 and a missing rate
    // becomes 44100, but missing or zero channels, zero bits, a missing duration or a protocolInfo
    // with too few fields make populate fail.
    struct {
        const char *name;
        std::string res;
        bool ok;
        std::string info;
    } cases[] = {
        {"no CI", copy + no_ci, true, pcm_info(16, 48000, 1)},
        {"CI=0 after a copy", copy + source_res("sampleFrequency=\"44100\" nrAudioChannels=\"2\""),
         true, pcm_info(16, 44100, 2)},
        {"only a copy", copy, false, ""},
        {"no channels", source_res("sampleFrequency=\"44100\""), false, ""},
        {"zero channels", source_res("sampleFrequency=\"44100\" nrAudioChannels=\"0\""), false, ""},
        {"zero bits", source_res("nrAudioChannels=\"2\" bitsPerSample=\"0\""), false, ""},
        {"no duration",
         "<res protocolInfo=\"http-get:*:audio/mpeg:*\" nrAudioChannels=\"2\">http://x/a</res>",
         false, ""},
        {"bad protocolInfo",
         "<res protocolInfo=\"http-get:*\" nrAudioChannels=\"2\" duration=\"0:00:01\">u</res>",
         false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (doc_ != nullptr) xmlFreeDoc(doc_);
        item(c.res);
        // The item may start with one res or two, so the check is on growth and not on a fixed
        // count.
        const size_t before = res_texts(doc_).size();
        EXPECT_EQ(populate(), c.ok);
        const std::vector<std::string> res = res_texts(doc_);
        if (!c.ok) {
            // A failed populate must not leave a half-built res behind.
            EXPECT_EQ(res.size(), before) << dump(doc_);
            continue;
        }
        ASSERT_EQ(res.size(), before + 1) << dump(doc_);
        // The new res is appended after the existing ones, so it is the last.
        EXPECT_NE(res.back().find(c.info), std::string::npos) << res.back();
        // Numbering starts at 1 even when the item already holds a copy whose URL ends in _L9.
        EXPECT_NE(res.back().find("FS-7_L1.lpcm"), std::string::npos) << res.back();
    }
}

// The hook is a plain function and cannot capture anything, so its count lives outside the fixture
// and has to be set to 0 before each populate that is checked.
int32_t g_hook_calls = 0;
pu_bool counting_hook(pmetadata_populator *, pmedia_metadata *, xmlDoc *, void *argument, void *) {
    ++g_hook_calls;
    return argument == nullptr;
}

// The entries around populate: target test, update answer, hooks, parameter, lists.
TEST_F(LpcmPopulator, Entries) {
    EXPECT_STREQ(p_->id, pmsd_lpcm_transporter_populator_get_id());
    // The id is also pinned as a literal, because comparing it with get_id alone would still pass
    // if both changed together.
    EXPECT_STREQ(p_->id, "097d882a-72fc-443f-a409-c693a7c2f4e7");
    EXPECT_TRUE(p_->is_external_resource_enabled(p_));
    EXPECT_TRUE(p_->is_internal_resource_enabled(p_));

    // To be a target, a source needs a type that the decoder list knows, a decoder that accepts
    // the input, and a file that exists. The checks that follow take these away one at a time.
    EXPECT_TRUE(p_->is_target(p_, source_, "audio/x-fake", nullptr));
    EXPECT_FALSE(p_->is_target(p_, source_, "audio/x-unknown", nullptr));
    EXPECT_FALSE(p_->is_target(p_, source_, nullptr, nullptr));
    plan().accept = false;
    EXPECT_FALSE(p_->is_target(p_, source_, "audio/x-fake", nullptr)) << "check_input refused";
    // Accepting again before the missing-file check matters: otherwise that check would pass
    // because of the refusal and not because of the file.
    plan().accept = true;
    pmedia_source *missing = pmedia_file_source_create();
    ASSERT_TRUE(pmedia_file_source_set_path(missing, dir_.file("gone.bin").c_str()));
    EXPECT_FALSE(p_->is_target(p_, missing, "audio/x-fake", nullptr));
    missing->free(missing);

    // Source and type are the same in both calls, so only the last argument turns the answer from
    // 1 to 0.
    EXPECT_EQ(p_->check_update(p_, source_, "audio/x-fake", nullptr, 0), 1);
    EXPECT_EQ(p_->check_update(p_, source_, "audio/x-fake", nullptr, 1), 0);

    EXPECT_TRUE(p_->is_mime_type_supported(p_, "audio/x-fake"));
    EXPECT_FALSE(p_->is_mime_type_supported(p_, "audio/x-none"));
    // A type that can be played through the decoder is still not accepted for upload, and there is
    // no upload profile list for it either.
    EXPECT_FALSE(p_->is_upload_mime_type_supported(p_, "audio/x-fake"));
    pu_str_array list;
    pu_str_array_init(&list);
    EXPECT_FALSE(p_->get_upload_profile_list(p_, "audio/x-fake", &list));
    ASSERT_TRUE(p_->get_protocol_info_list(p_, "audio/x-fake", &list));
    // Two rates times two channel counts, with the channels changing fastest. The list holds
    // 16-bit formats only, although populate can also add a 24-bit res.
    ASSERT_EQ(pu_array_count(&list.list), 4u);
    EXPECT_EQ(pu_str_array_get_pos(&list, 0), pcm_info(16, 44100, 1));
    EXPECT_EQ(pu_str_array_get_pos(&list, 1), pcm_info(16, 44100, 2));
    EXPECT_EQ(pu_str_array_get_pos(&list, 2), pcm_info(16, 48000, 1));
    EXPECT_EQ(pu_str_array_get_pos(&list, 3), pcm_info(16, 48000, 2));
    pu_str_array_free(&list);

    const void *value = nullptr;
    ASSERT_TRUE(p_->get_parameter(p_, selector_name(), &value));
    // The value is the address of a pointer, matching the way set_parameter takes it, so one
    // dereference gives the list.
    EXPECT_EQ(*static_cast<pmedia_audio_codec_factory_list *const *>(value), codecs_.list());
    EXPECT_FALSE(p_->get_parameter(p_, "other", &value));
    EXPECT_FALSE(p_->set_parameter(p_, "other", &value));

    // Only the hook point after populate exists; asking for one before it is refused.
    EXPECT_FALSE(p_->add_hook(p_, "pre_populate", counting_hook, nullptr));
    ASSERT_TRUE(p_->add_hook(p_, "post_populate", counting_hook, nullptr));
    item(source_res("sampleFrequency=\"44100\" nrAudioChannels=\"2\""));
    g_hook_calls = 0;
    EXPECT_TRUE(populate());
    EXPECT_EQ(g_hook_calls, 1);
    // Removal takes the same name, function and argument as add_hook. The count then has to stay
    // at 0 in the populate at the end of the test.
    ASSERT_TRUE(p_->remove_hook(p_, "post_populate", counting_hook, nullptr));

    // Without a selector nothing is a target.
    pmedia_audio_codec_factory_list *none = nullptr;
    // The selector is cleared by passing the address of a null pointer; the call itself still
    // succeeds.
    ASSERT_TRUE(p_->set_parameter(p_, selector_name(), &none));
    EXPECT_FALSE(p_->is_target(p_, source_, "audio/x-fake", nullptr));
    EXPECT_FALSE(p_->is_mime_type_supported(p_, "audio/x-fake"));
    g_hook_calls = 0;
    EXPECT_FALSE(populate());
    EXPECT_EQ(g_hook_calls, 0);
}

// Real files through the whole chain: the three-minute mono FLAC's res, none for the MP3 (the
// library has no MP3 decoder), and GUPnP-AV reads every PCM protocolInfo.
TEST(LpcmPopulatorFiles, RealFilesThroughTheChain) {
    ASSERT_FALSE(pmsd_lpcm_test::fixture_dir().empty()) << "the fixture generator failed";
    // The chain is built on the codec list, so it is declared last and destroyed first.
    pmsd_lpcm_test::codecs codecs;
    pmsd_lpcm_test::parsers parsers;
    pmsd_lpcm_test::chain chain(codecs.list());
    struct {
        const char *file;
        const char *mime;
        std::string info;  // empty: no PCM res
        const char *duration;
        const char *bitrate;
    } cases[] = {
        {"s16_44_1.flac", "audio/x-flac", pcm_info(16, 44100, 1), "0:03:00", "88200"},
        {"s16_44_2.wav", "audio/wav", pcm_info(16, 44100, 2), "0:01:00", "176400"},
        {"s16_48_1.aiff", "audio/aiff", pcm_info(16, 48000, 1), "0:00:05", "96000"},
        {"s24_44_2.flac", "audio/x-flac", pcm_info(24, 44100, 2), "0:00:06", "264600"},
        {"v_44_2.ogg", "audio/ogg", pcm_info(16, 44100, 2), "0:00:05", "176400"},
        {"tone.mp3", "audio/mpeg", "", "", ""},
    };
    std::string infos;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        xmlDoc *doc = chain.populate(parsers, pmsd_lpcm_test::fixture(c.file), c.mime, "FS-9");
        ASSERT_NE(doc, nullptr);
        const std::vector<std::string> res = res_texts(doc);
        const std::string text = dump(doc);
        size_t pcm = 0;
        // The chain adds other res elements as well, so the PCM ones are counted by their
        // transporter label; each match adds 1.
        for (const std::string &r : res) pcm += r.find("pemra:transporter=\"lpcm\"") != r.npos;
        if (c.info.empty()) {
            EXPECT_EQ(pcm, 0u) << text;
        } else {
            ASSERT_EQ(pcm, 1u) << text;
            // The PCM res is expected at the end of the item, after those from the rest of the
            // chain.
            const std::string &r = res.back();
            EXPECT_NE(r.find("protocolInfo=\"" + c.info + "\""), r.npos) << r;
            // The closing quote is part of the search text, so a duration with a fraction such as
            // 0:03:00.000 would not match.
            EXPECT_NE(r.find(std::string("duration=\"") + c.duration + "\""), r.npos) << r;
            EXPECT_NE(r.find(std::string("bitrate=\"") + c.bitrate + "\""), r.npos) << r;
            EXPECT_NE(r.find("FS-9_L1.lpcm</res>"), r.npos) << r;
            // One protocolInfo per line, to be read by GUPnP-AV in a single run after the loop.
            infos += c.info + "\n";
        }
        xmlFreeDoc(doc);
    }

    const std::string &python = pu_testing::gi_python("GUPnPAV 1.0");
    ASSERT_FALSE(python.empty()) << "GUPnP-AV for Python is missing: install python3-gi and "
                                    "gir1.2-gupnp-av-1.0 (scripts/install-deps)";
    pu_testing::scratch_dir dir;
    pu_str_array offered;
    pu_str_array_init(&offered);
    // No decoder selector and no URL base are set on this one: the offered list does not depend on
    // them.
    pmetadata_populator *p = pmsd_lpcm_transporter_populator_create();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->get_protocol_info_list(p, "audio/x-flac", &offered));
    p->destroy(p);
    for (uint32_t i = 0; i < pu_array_count(&offered.list); ++i)
        infos += std::string(pu_str_array_get_pos(&offered, i)) + "\n";
    pu_str_array_free(&offered);
    pu_testing::write_file(dir.file("infos.txt"), infos);
    const std::string peer = std::string(PU_TEST_SOURCE_DIR) + "/../../av/tests/gupnp_av_peer.py";
    int status = -1;
    // Error output is merged into the result, so when the peer script fails its message shows up
    // in the assertion.
    const std::string parsed =
        pu_testing::run_command(python + " " + pu_testing::shell_quote(peer) + " protocol < " +
                                    pu_testing::shell_quote(dir.file("infos.txt")) + " 2>&1",
                                &status);
    ASSERT_EQ(status, 0) << parsed;
    size_t count = 0;
    for (size_t at = parsed.find("\"ok\": true"); at != std::string::npos;
         at = parsed.find("\"ok\": true", at + 1)) {
        ++count;
    }
    // Each protocolInfo ends in one newline, so this is the number of answers to expect. Repeated
    // infos count each time, since the script answers by line.
    const size_t lines = std::count(infos.begin(), infos.end(), '\n');
    EXPECT_EQ(count, lines) << parsed;
    EXPECT_EQ(parsed.find("\"ok\": false"), std::string::npos) << parsed;
    // Profile LPCM, conversion 1 and the flags 0x01700000 on every line.
    for (const char *expect : {"\"profile\": \"LPCM\"", "\"conversion\": 1", "\"flags\": 24117248",
                               "\"protocol\": \"http-get\""}) {
        // Counts how often the expected text occurs; the count must equal the number of lines, so
        // one answer with another value is enough to fail.
        size_t n = 0;
        for (size_t at = parsed.find(expect); at != std::string::npos;
             at = parsed.find(expect, at + 1)) {
            ++n;
        }
        EXPECT_EQ(n, lines) << expect << "\n" << parsed;
    }
}

}  // namespace
