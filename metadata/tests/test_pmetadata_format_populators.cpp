// The format populators on files made by the fixture generator and read through the media
// library: classes, tags, protocolInfo with the DLNA profiles, and the res attributes in the
// DIDL-Lite they write; hand-built format information for the cases no tool writes (odd
// bitrates, missing rates, broken dates, 64-bit values); the creation entries, uploads and
// protocolInfo lists.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "av/pav_didl_format.h"
#include "av/pav_xml.h"
#include "media/container/pmedia_avi.h"
#include "media/container/pmedia_flv.h"
#include "media/container/pmedia_matroska.h"
#include "media/pmedia_aac.h"
#include "media/pmedia_ac3.h"
#include "media/pmedia_aiff.h"
#include "media/pmedia_bmp.h"
#include "media/pmedia_flac.h"
#include "media/pmedia_gif.h"
#include "media/pmedia_id3.h"
#include "media/pmedia_jpeg.h"
#include "media/pmedia_jpeg_info.h"
#include "media/pmedia_lpcm.h"
#include "media/pmedia_mp3.h"
#include "media/pmedia_ogg.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_png.h"
#include "media/pmedia_tiff.h"
#include "media/pmedia_wav.h"
#include "metadata/pmetadata_audio_populators.h"
#include "metadata/pmetadata_common_populator.h"
#include "metadata/pmetadata_container_populators.h"
#include "metadata/pmetadata_didl.h"
#include "metadata/pmetadata_format_support.h"
#include "metadata/pmetadata_image_populators.h"
#include "metadata/pmetadata_lpcm_populator.h"
#include "metadata/pmetadata_populator_manager.h"
#include "metadata/pmetadata_resource_url.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "util/pu_param.h"
#include "util/pu_str.h"
#include "util/pu_xml_dom.h"

namespace {

using pu_testing::run_command;
using pu_testing::shell_quote;

// Tables and loops hold populators as pointers of this type instead of as objects, so that
// populate can create a new one for one metadata and destroy it again, and no state passes from
// one row to the next.
typedef pmetadata_populator *(*create_fn)(void);

// What one populate wrote: the item's element texts (repeated names joined by "|") and the
// first res's attributes.
struct written {
    // Stays false when populate gives up early, so a missing populator or missing metadata fails
    // the same expectation as a populator that refused its input.
    bool ok = false;
    // Keys are prefixed names such as "dc:title". Repeated elements keep document order: the two
    // artists of tags.flac read "Beta|Gamma".
    std::map<std::string, std::string> elements;
    std::map<std::string, std::string> res;
    // Parsed again by check to prove that it is well-formed, and added to its failure messages so
    // that the written item can be read in the log.
    std::string text;  // the whole document
};

// Runs the populator on a new item for the metadata.
written populate(create_fn create, pmedia_metadata *metadata) {
    written w;
    pmetadata_populator *p = create();
    EXPECT_NE(p, nullptr);
    // The metadata stays with the caller on this path and on the normal one; only the populator
    // made here is destroyed. A null metadata must be caught before the next step, which reads its
    // mime_type.
    if (p == nullptr || metadata == nullptr) {
        if (p) p->destroy(p);
        return w;
    }
    xmlDoc *doc = pmetadata_didl_create_item("FS-7", "FS-1", nullptr, metadata->mime_type);
    // The result is kept and not asserted, because some tests expect a refusal. The item is read
    // back either way, so whatever was written before a failure is still reported.
    w.ok = p->populate(p, metadata, doc);
    xmlNode *item = pav_xml_find_element(xmlDocGetRootElement(doc)->children, "item");
    for (xmlNode *c = item->children; c != nullptr; c = c->next) {
        // Text nodes and comments between the elements have no DIDL name to look up.
        if (c->type != XML_ELEMENT_NODE) continue;
        const std::string name = pav_xml_get_didl_element_name(c);
        xmlChar *text = xmlNodeGetContent(c);
        // The subscript creates the entry even when the element's text is empty, so get can tell
        // an empty element, which reads "", from an absent one, which reads "(none)".
        std::string &slot = w.elements[name];
        if (!slot.empty()) slot += "|";
        slot += reinterpret_cast<const char *>(text);
        // xmlNodeGetContent returns an allocated copy, which has to be released with xmlFree once
        // its bytes are in the slot.
        xmlFree(text);
    }
    // If the populator wrote no res at all, the map stays empty and each attribute asked for reads
    // "(none)".
    if (xmlNode *res = pav_xml_find_element(item->children, "res")) {
        for (xmlAttr *a = res->properties; a != nullptr; a = a->next) {
            // libxml2 lays out xmlAttr with the same leading fields as xmlNode, which makes this
            // cast valid; the call returns the attribute's value with its entities resolved. The
            // key is the local name, without a namespace prefix.
            xmlChar *value = xmlNodeGetContent(reinterpret_cast<xmlNode *>(a));
            w.res[reinterpret_cast<const char *>(a->name)] = reinterpret_cast<const char *>(value);
            xmlFree(value);
        }
    }
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    // The document is dumped before it is freed. The array counts its bytes in used, so the string
    // is built from a pointer and a length and does not depend on a terminating zero.
    if (pu_xml_dom_doc_dump(doc, &out, false) != nullptr) {
        w.text.assign(static_cast<const char *>(out.data), out.used);
    }
    pu_array_free(&out);
    xmlFreeDoc(doc);
    p->destroy(p);
    return w;
}

// Runs the fixture generator and builds the parser factories once for the suite, since both serve
// all the tests here. Each test collects its own parsed metadata in metadata_ and frees it in
// TearDown. GoogleTest runs TearDownTestSuite after the last TearDown, so the metadata are gone
// before the factories and the parser list are.
class PmetadataFormatPopulators : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new pu_testing::scratch_dir();
        // Starts as a failure, so a command that could not be run and left the value alone does
        // not count as success.
        int status = -1;
        // Both paths are quoted for the shell because a source or scratch path may contain blanks.
        // The error stream is folded into the output, which makes the message printed below show
        // why the script stopped.
        const std::string out = run_command(
            "bash " + shell_quote(std::string(PU_TEST_FIXTURE_DIR) + "/make_format_fixtures.sh") +
                " " + shell_quote(dir_->path()) + " 2>&1",
            &status);
        // A failed generator is only recorded here, and SetUp turns it into a failure of the tests
        // themselves. The parser list is still created afterwards, so TearDownTestSuite can
        // release everything without asking how far the setup came.
        made_ = status == 0;
        if (!made_) fprintf(stderr, "fixture generator failed: %s\n", out.c_str());
        list_ = pmedia_parser_factory_list_create();
        // The element type of this braced list is deduced, so it compiles only while all these
        // create functions have exactly the same signature.
        for (auto make : {pmedia_mp3_parser_factory_create, pmedia_wav_parser_factory_create,
                          pmedia_aiff_parser_factory_create, pmedia_flac_parser_factory_create,
                          pmedia_ogg_parser_factory_create, pmedia_ac3_parser_factory_create,
                          pmedia_aac_parser_factory_create, pmedia_lpcm_parser_factory_create,
                          pmedia_jpeg_parser_factory_create, pmedia_png_parser_factory_create,
                          pmedia_gif_parser_factory_create, pmedia_bmp_parser_factory_create,
                          pmedia_tiff_parser_factory_create, pmedia_matroska_parser_factory_create,
                          pmedia_flv_parser_factory_create, pmedia_avi_parser_factory_create}) {
            pmedia_parser_factory *f = make();
            // The list and the factories are released separately at the end, so the pointers are
            // remembered here as well as in the list.
            factories_.push_back(f);
            pmedia_parser_factory_list_add(list_, f);
        }
    }
    static void TearDownTestSuite() {
        // The list goes first, while the factories that were added to it still exist; the
        // factories follow one by one.
        pmedia_parser_factory_list_free(list_);
        for (pmedia_parser_factory *f : factories_) f->free(f);
        factories_.clear();
        delete dir_;
    }
    // A fatal failure in SetUp skips the test body, so no test goes on to parse fixtures that were
    // not made.
    void SetUp() override { ASSERT_TRUE(made_); }
    void TearDown() override {
        for (pmedia_metadata *m : metadata_) m->free(m);
    }

    static std::string path(const std::string &name) { return dir_->file(name); }

    // Parses a fixture under the given MIME type and hands the result to the test's metadata_
    // list. Callers use the pointer until the end of the test and must not free it, because
    // TearDown does. Null means that the file could not be parsed.
    pmedia_metadata *parse(const std::string &name, const char *mime) {
        pmedia_metadata *m = nullptr;
        if (!pmedia_parse_file(list_, path(name).c_str(), mime, &m)) return nullptr;
        metadata_.push_back(m);
        return m;
    }

    // The null check does not stop the test: populate accepts null and returns ok as false, so a
    // fixture that fails to parse costs its own row and the rest of the table still runs.
    written run(create_fn create, const std::string &name, const char *mime) {
        pmedia_metadata *m = parse(name, mime);
        EXPECT_NE(m, nullptr) << name;
        return populate(create, m);
    }

    static pu_testing::scratch_dir *dir_;
    static bool made_;
    static pmedia_parser_factory_list *list_;
    // Static like the list, because the factories live as long as the suite; metadata_ below is
    // per test.
    static std::vector<pmedia_parser_factory *> factories_;
    std::vector<pmedia_metadata *> metadata_;
};

pu_testing::scratch_dir *PmetadataFormatPopulators::dir_ = nullptr;
bool PmetadataFormatPopulators::made_ = false;
pmedia_parser_factory_list *PmetadataFormatPopulators::list_ = nullptr;
std::vector<pmedia_parser_factory *> PmetadataFormatPopulators::factories_;

// Looks up without inserting and turns absence into the text "(none)", so a table row can demand
// that an attribute is missing in the same way as it demands a value.
std::string get(const std::map<std::string, std::string> &m, const std::string &key) {
    auto it = m.find(key);
    return it == m.end() ? "(none)" : it->second;
}

// Expected values; "(none)" for an absent one, an empty map entry for "not checked".
struct file_case {
    const char *name;
    // One table can mix populators; the row names the one that its file needs.
    create_fn create;
    const char *file;
    // The type handed to the parser, which need not be the type in the written protocolInfo:
    // clip.flv is parsed as video/x-flv and expected as video/flv.
    const char *mime;
    std::map<std::string, std::string> res;
    std::map<std::string, std::string> elements;
};

// Compares what a row lists with what was written. The expectations are non-fatal and carry the
// row's name, so one run reports the failures of a whole table.
void check(const file_case &c, const written &w) {
    EXPECT_TRUE(w.ok) << c.name;
    // The written document reads back as well-formed UTF-8.
    xmlDoc *again = pav_xml_parse_memory(w.text.data(), w.text.size());
    EXPECT_NE(again, nullptr) << c.name;
    if (again != nullptr) xmlFreeDoc(again);
    // Only listed keys are compared. An extra attribute in the output goes unnoticed unless the
    // row names it with "(none)", and an empty map checks nothing.
    for (const auto &[key, value] : c.res) {
        EXPECT_EQ(value, get(w.res, key)) << c.name << ": res@" << key << "\n" << w.text;
    }
    for (const auto &[key, value] : c.elements) {
        EXPECT_EQ(value, get(w.elements, key)) << c.name << ": " << key << "\n" << w.text;
    }
}

const char kMusic[] = "object.item.audioItem.musicTrack";
const char kPhoto[] = "object.item.imageItem.photo";

// The MP3 rows show that the profile depends on the stream: MPEG-1 at 128k is MP3, MPEG-2 at 128k
// is MP3X, while MPEG-2 at 144k and MPEG-2.5 get no DLNA.ORG_PN. The rows with bad ID3 dates
// expect dc:date to be absent but the duration to be kept, so a bad tag must not cost the stream
// attributes.
TEST_F(PmetadataFormatPopulators, AudioFilesGetProfilesTagsAndStreamAttributes) {
    // The bitrate attribute counts bytes per second, not bits: 128 kbit/s gives 128000 / 8 =
    // 16000, and 16-bit stereo at 44100 Hz gives 44100 * 2 * 2 = 176400. The ten seconds of
    // info.wav take 1764000 bytes, and the remaining 190 bytes of its size are not samples. For
    // tone.aac, 71235 / 8 gives 8904 with the fraction dropped. In the FLAC row dc:creator differs
    // from the artists; in the Ogg row it equals the first one.
    const std::vector<file_case> cases = {
        {"MPEG-1 Layer III 128k joint stereo",
         pmetadata_mp3_populator_create,
         "mpeg1.mp3",
         "audio/mpeg",
         {{"protocolInfo", "*:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_CI=0"},
          {"bitrate", "16000"},
          {"nrAudioChannels", "2"},
          {"sampleFrequency", "44100"},
          {"bitsPerSample", "16"},
          {"size", "33159"}},
         {{"upnp:class", kMusic},
          {"dc:creator", "Singer"},
          {"upnp:artist", "Singer"},
          {"pemra:albumArtist", "Band"},
          {"upnp:album", "Record"},
          {"upnp:genre", "Jazz"},
          {"upnp:originalTrackNumber", "7"}}},
        {"MPEG-2 128k",
         pmetadata_mp3_populator_create,
         "mpeg2.mp3",
         "audio/mpeg",
         {{"protocolInfo", "*:*:audio/mpeg:DLNA.ORG_PN=MP3X;DLNA.ORG_CI=0"},
          {"sampleFrequency", "22050"}},
         {}},
        {"MPEG-2 144k",
         pmetadata_mp3_populator_create,
         "mpeg2_144.mp3",
         "audio/mpeg",
         {{"protocolInfo", "*:*:audio/mpeg:DLNA.ORG_CI=0"}, {"bitrate", "18000"}},
         {}},
        {"MPEG-2.5 mono",
         pmetadata_mp3_populator_create,
         "mpeg25.mp3",
         "audio/mpeg",
         {{"protocolInfo", "*:*:audio/mpeg:DLNA.ORG_CI=0"},
          {"nrAudioChannels", "1"},
          {"sampleFrequency", "11025"}},
         {}},
        {"WAV with LIST INFO, 10 s",
         pmetadata_wav_populator_create,
         "info.wav",
         "audio/wav",
         {{"protocolInfo", "*:*:audio/wav:DLNA.ORG_CI=0"},
          {"bitrate", "176400"},
          {"bitsPerSample", "16"},
          {"duration", "0:00:10"},
          {"nrAudioChannels", "2"},
          {"sampleFrequency", "44100"},
          {"size", "1764190"}},
         {{"dc:title", "Wave title"},
          {"dc:creator", "Wave artist"},
          {"upnp:artist", "Wave artist"},
          {"upnp:genre", "Rock"},
          {"upnp:album", "Product"},
          {"dc:description", "Wave comment"},
          {"dc:rights", "Wave rights"}}},
        {"WAV with ID3 2011 0503",
         pmetadata_wav_populator_create,
         "id3_good.wav",
         "audio/wav",
         {{"duration", "0:00:01"}},
         {{"dc:title", "Id3 title"},
          {"dc:creator", "Id3 artist"},
          {"dc:date", "2011-03-05T00:00:00.000"}}},
        {"WAV with year 11",
         pmetadata_wav_populator_create,
         "id3_short.wav",
         "audio/wav",
         {{"duration", "0:00:01"}, {"nrAudioChannels", "2"}, {"sampleFrequency", "44100"}},
         {{"dc:title", "Id3 title"}, {"dc:date", "(none)"}}},
        {"WAV with a date without year",
         pmetadata_wav_populator_create,
         "id3_noyear.wav",
         "audio/wav",
         {{"duration", "0:00:01"}},
         {{"dc:date", "(none)"}}},
        {"AIFF with ID3 2011 0503",
         pmetadata_aiff_populator_create,
         "id3_good.aiff",
         "audio/aiff",
         {{"protocolInfo", "*:*:audio/aiff:DLNA.ORG_CI=0"},
          {"bitsPerSample", "16"},
          {"bitrate", "176400"},
          {"duration", "0:00:01"},
          {"nrAudioChannels", "2"},
          {"sampleFrequency", "44100"}},
         {{"dc:title", "Id3 title"},
          {"upnp:artist", "Id3 artist"},
          {"dc:date", "2011-03-05T00:00:00.000"}}},
        {"AIFF with year 11",
         pmetadata_aiff_populator_create,
         "id3_short.aiff",
         "audio/aiff",
         {{"duration", "0:00:01"}, {"sampleFrequency", "44100"}},
         {{"dc:date", "(none)"}}},
        {"AIFF with a date without year",
         pmetadata_aiff_populator_create,
         "id3_noyear.aiff",
         "audio/aiff",
         {{"duration", "0:00:01"}},
         {{"dc:date", "(none)"}}},
        {"FLAC with composer and two artists",
         pmetadata_flac_populator_create,
         "tags.flac",
         "audio/x-flac",
         {{"protocolInfo", "*:*:audio/x-flac:DLNA.ORG_CI=0"},
          {"bitsPerSample", "16"},
          {"duration", "0:00:01"},
          {"nrAudioChannels", "2"},
          {"sampleFrequency", "44100"}},
         {{"dc:title", "Flac title"},
          {"dc:creator", "Alpha"},
          {"upnp:artist", "Beta|Gamma"},
          {"upnp:album", "Flac album"}}},
        {"Ogg Vorbis with a title that is not legal XML",
         pmetadata_ogg_populator_create,
         "tags.ogg",
         "audio/ogg",
         {{"protocolInfo", "*:*:audio/ogg:DLNA.ORG_CI=0"},
          {"duration", "0:00:01"},
          {"nrAudioChannels", "2"},
          {"sampleFrequency", "44100"}},
         {{"dc:title", "(none)"},
          {"dc:creator", "One"},
          {"upnp:artist", "One|Two"},
          {"upnp:album", "Ogg album"},
          {"dc:description", "Ogg comment"}}},
        {"AC-3",
         pmetadata_ac3_populator_create,
         "tone.ac3",
         "audio/vnd.dolby.dd-raw",
         {{"protocolInfo", "*:*:audio/vnd.dolby.dd-raw:DLNA.ORG_CI=0"},
          {"nrAudioChannels", "2"},
          {"sampleFrequency", "48000"},
          {"size", "(none)"},
          {"bitrate", "(none)"},
          {"duration", "(none)"}},
         {{"upnp:class", kMusic}}},
        {"ADTS",
         pmetadata_adts_populator_create,
         "tone.aac",
         "audio/vnd.dlna.adts",
         {{"protocolInfo", "*:*:audio/vnd.dlna.adts:DLNA.ORG_CI=0"},
          {"nrAudioChannels", "1"},
          {"sampleFrequency", "44100"},
          // ffprobe: 1.044865 s and 71235 bit/s of 45 frames in 9304 bytes.
          {"size", "9304"},
          {"duration", "0:00:01.045"},
          {"bitrate", "8904"}},
         {}},
    };
    for (const file_case &c : cases) check(c, run(c.create, c.file, c.mime));
}

// Both rows pass the same plain audio/L16 to the parser, yet the expected protocolInfo has rate
// and channels added to the type and they differ between the files. The second file has 48000 * 1
// * 2 = 96000 bytes per second.
TEST_F(PmetadataFormatPopulators, LpcmFilesGetTheirRateChannelsBitrateAndDuration) {
    const std::vector<file_case> cases = {
        {"44.1 kHz stereo, 1 s",
         pmetadata_lpcm_populator_create,
         "tone.lpcm",
         "audio/L16",
         {{"protocolInfo", "*:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM;DLNA.ORG_CI=0"},
          {"bitrate", "176400"},
          {"bitsPerSample", "16"},
          {"duration", "0:00:01"},
          {"nrAudioChannels", "2"},
          {"sampleFrequency", "44100"},
          {"size", "176400"}},
         {{"upnp:class", kMusic}}},
        {"48 kHz mono, 1.5 s",
         pmetadata_lpcm_populator_create,
         "tone.lpcm_48_1",
         "audio/L16",
         {{"protocolInfo", "*:*:audio/L16;rate=48000;channels=1:DLNA.ORG_PN=LPCM;DLNA.ORG_CI=0"},
          {"bitrate", "96000"},
          {"duration", "0:00:01.500"},
          {"nrAudioChannels", "1"},
          {"sampleFrequency", "48000"}},
         {}},
    };
    for (const file_case &c : cases) check(c, run(c.create, c.file, c.mime));
    // Handled outside parse because success is not required here, so the result is not in
    // metadata_ and has to be freed by hand below.
    pmedia_metadata *empty = nullptr;
    // A failed parse, a parse without a result and metadata of some other format are all accepted;
    // only LPCM metadata for a file without samples fails. The type ids are compared as pointers,
    // not as texts.
    EXPECT_FALSE(pmedia_parse_file(list_, path("empty.lpcm_48_2").c_str(), "audio/L16", &empty) &&
                 empty != nullptr && empty->type_id == pmedia_lpcm_metadata_get_type_id());
    if (empty) empty->free(empty);
}

// The JPEG profile needs more than a fitting size: the progressive and the 4:4:4 picture are
// written without DLNA.ORG_PN, and so is the one 5000 pixels wide. A JPS file holds two views side
// by side, so 3840x1080 is reported as the 1920x1080 of one view. The size of pic.bmp is 64 * 48 *
// 3 = 9216 bytes of pixels plus 54 bytes of headers, 9270 in all.
TEST_F(PmetadataFormatPopulators, PicturesGetProfilesResolutionsAndTexts) {
    const std::vector<file_case> cases = {
        {"640x480 baseline",
         pmetadata_jpeg_base_populator_create,
         "sm.jpg",
         "image/jpeg",
         {{"protocolInfo", "*:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;DLNA.ORG_CI=0"},
          {"colorDepth", "24"},
          {"resolution", "640x480"},
          {"size", "4930"}},
         {{"upnp:class", kPhoto}}},
        {"1024x768 baseline",
         pmetadata_jpeg_base_populator_create,
         "med.jpg",
         "image/jpeg",
         {{"protocolInfo", "*:*:image/jpeg:DLNA.ORG_PN=JPEG_MED;DLNA.ORG_CI=0"},
          {"resolution", "1024x768"}},
         {}},
        {"100x100 baseline",
         pmetadata_jpeg_base_populator_create,
         "small.jpg",
         "image/jpeg",
         {{"protocolInfo", "*:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;DLNA.ORG_CI=0"}},
         {}},
        {"progressive",
         pmetadata_jpeg_base_populator_create,
         "prog.jpg",
         "image/jpeg",
         {{"protocolInfo", "*:*:image/jpeg:DLNA.ORG_CI=0"}, {"resolution", "640x480"}},
         {}},
        {"4:4:4",
         pmetadata_jpeg_base_populator_create,
         "s444.jpg",
         "image/jpeg",
         {{"protocolInfo", "*:*:image/jpeg:DLNA.ORG_CI=0"}},
         {}},
        {"5000x100",
         pmetadata_jpeg_base_populator_create,
         "wide.jpg",
         "image/jpeg",
         {{"protocolInfo", "*:*:image/jpeg:DLNA.ORG_CI=0"}, {"resolution", "5000x100"}},
         {}},
        {"JPS 3840x1080",
         pmetadata_jpeg_base_populator_create,
         "stereo.jps",
         "image/x-jps",
         {{"protocolInfo", "*:*:image/x-jps:DLNA.ORG_CI=0"}, {"resolution", "1920x1080"}},
         {}},
        {"Exif date and texts",
         pmetadata_jpeg_base_populator_create,
         "exif.jpg",
         "image/jpeg",
         {{"protocolInfo", "*:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;DLNA.ORG_CI=0"}},
         {{"dc:date", "2011-02-03T04:05:06"},
          {"dc:description", "A description"},
          {"dc:rights", "Some rights"}}},
        {"PNG with text chunks",
         pmetadata_png_populator_create,
         "text.png",
         "image/png",
         {{"protocolInfo", "*:*:image/png:DLNA.ORG_PN=PNG_TN;DLNA.ORG_CI=0"},
          {"colorDepth", "24"},
          {"resolution", "32x16"},
          {"size", "1037"}},
         {{"upnp:class", kPhoto},
          {"dc:title", "Png title"},
          {"dc:creator", "Png author"},
          {"dc:description", "Caf\xc3\xa9 au lait"},
          {"dc:rights", "Png rights"}}},
        {"GIF",
         pmetadata_gif_populator_create,
         "pic.gif",
         "image/gif",
         {{"protocolInfo", "*:*:image/gif:DLNA.ORG_PN=GIF_LRG;DLNA.ORG_CI=0"},
          {"resolution", "64x48"}},
         {{"upnp:class", kPhoto}}},
        {"BMP",
         pmetadata_bmp_populator_create,
         "pic.bmp",
         "image/bmp",
         {{"protocolInfo", "*:*:image/bmp:DLNA.ORG_CI=0"},
          {"colorDepth", "24"},
          {"resolution", "64x48"},
          {"size", "9270"}},
         {}},
        {"TIFF with texts",
         pmetadata_tiff_populator_create,
         "text.tif",
         "image/tiff",
         {{"protocolInfo", "*:*:image/tiff:DLNA.ORG_CI=0"}, {"resolution", "64x48"}},
         {{"dc:creator", "Jos\xc3\xa9"},
          {"dc:description", "Tiff description"},
          {"dc:rights", "Tiff rights"}}},
    };
    for (const file_case &c : cases) check(c, run(c.create, c.file, c.mime));
}

// The file parses under image/mpo, as run expects, and it is the populator that refuses it. The
// caller learns this from the return value, the log reader from a line with the full path.
TEST_F(PmetadataFormatPopulators, APlainJpegNamedMpoIsRefusedWithTheErrorLine) {
    // Has to exist before run, or the line logged during populate would not be captured.
    pu_testing::log_capture log;
    const written w = run(pmetadata_jpeg_base_populator_create, "plain.mpo", "image/mpo");
    EXPECT_FALSE(w.ok);
    EXPECT_TRUE(log.contains("Invalid Multi-Picture Object: " + path("plain.mpo"))) << log.all();
}

// For clip.avi the bitrate follows from size and duration: 133302 bytes over 2.040 s is 65344
// bytes per second, rounded down. The Matroska and WebM rows leave duration and bitrate unchecked.
// An AVI with an AVIX list gets no duration but keeps its resolution, and an audio-only WebM gets
// no resolution.
TEST_F(PmetadataFormatPopulators, ContainersGetSizesDurationsAndStreams) {
    const std::vector<file_case> cases = {
        {"Matroska with tags",
         pmetadata_matroska_populator_create,
         "film.mkv",
         "video/x-matroska",
         {{"protocolInfo", "*:*:video/x-matroska:DLNA.ORG_CI=0"},
          {"resolution", "320x240"},
          {"nrAudioChannels", "2"},
          {"sampleFrequency", "44100"},
          {"size", "76905"}},
         {{"dc:title", "Film title"},
          {"dc:creator", "Director"},
          {"upnp:artist", "Director"},
          {"upnp:genre", "Drama"}}},
        {"WebM",
         pmetadata_matroska_populator_create,
         "clip.webm",
         "video/webm",
         {{"protocolInfo", "*:*:video/webm:DLNA.ORG_CI=0"},
          {"resolution", "160x120"},
          {"sampleFrequency", "48000"}},
         {}},
        {"audio-only WebM",
         pmetadata_matroska_populator_create,
         "audio.webm",
         "audio/webm",
         {{"protocolInfo", "*:*:audio/webm:DLNA.ORG_CI=0"}, {"resolution", "(none)"}},
         {}},
        {"FLV",
         pmetadata_flv_populator_create,
         "clip.flv",
         "video/x-flv",
         {{"protocolInfo", "*:*:video/flv:DLNA.ORG_CI=0"},
          {"resolution", "320x240"},
          {"sampleFrequency", "44100"},
          {"bitsPerSample", "16"},
          {"size", "130242"}},
         {{"upnp:class", "object.item.videoItem.movie"}}},
        {"AVI",
         pmetadata_avi_populator_create,
         "clip.avi",
         "video/avi",
         {{"protocolInfo", "*:*:video/avi:DLNA.ORG_CI=0"},
          {"duration", "0:00:02.040"},
          {"bitrate", "65344"},
          {"nrAudioChannels", "2"},
          {"sampleFrequency", "44100"},
          {"resolution", "320x240"},
          {"size", "133302"}},
         {{"upnp:class", "object.item.videoItem"}}},
        {"AVI with an AVIX list",
         pmetadata_avi_populator_create,
         "avix.avi",
         "video/avi",
         {{"duration", "(none)"}, {"resolution", "320x240"}},
         {}},
    };
    for (const file_case &c : cases) check(c, run(c.create, c.file, c.mime));
}

// Every fixture through the whole chain as the server fills it (format populators in the
// creator table's order, then the common populator), checked by an independent reader: GUPnP-AV
// and xmllint parse each item, and its first res matches the manifest and ffprobe.
TEST_F(PmetadataFormatPopulators, ChainedItemsMatchFfprobeAndParseWithGupnpAv) {
    struct entry {
        // The type given to the parser, the type expected in the item and the expected profile are
        // separate, because FLV changes its type on the way and many formats have no profile,
        // which is a null pn. The probe text is pasted into a JSON array as it stands, so it
        // carries its own quotes and commas.
        const char *file, *parse_mime, *mime, *pn, *probe;
        // Set for the JPS picture only, whose item gives the width of one view while the file
        // holds two.
        bool halve_width;
        // Names of the attributes to compare for this file, already quoted for the JSON array they
        // are pasted into.
        const char *checks;
    };
    const char kAudio[] = "\"duration\",\"sampleFrequency\",\"nrAudioChannels\"";
    // For AC-3, whose populator is expected to write no duration, as the audio table above states.
    const char kStream[] = "\"sampleFrequency\",\"nrAudioChannels\"";
    const char kPicture[] = "\"resolution\"";
    const char kVideo[] = "\"duration\",\"resolution\",\"sampleFrequency\",\"nrAudioChannels\"";
    // Raw LPCM has no header that a reader could use, so its two entries pass the sample format,
    // rate and channel count as ffprobe arguments: s16be is signed 16-bit big-endian, the byte
    // order of audio/L16. The FLV entry leaves the channel count out of its checks.
    const entry entries[] = {
        {"mpeg1.mp3", "audio/mpeg", "audio/mpeg", "MP3", "", false, kAudio},
        {"mpeg2.mp3", "audio/mpeg", "audio/mpeg", "MP3X", "", false, kAudio},
        {"info.wav", "audio/wav", "audio/wav", nullptr, "", false, kAudio},
        {"id3_good.aiff", "audio/aiff", "audio/aiff", nullptr, "", false, kAudio},
        {"tags.flac", "audio/x-flac", "audio/x-flac", nullptr, "", false, kAudio},
        {"tags.ogg", "audio/ogg", "audio/ogg", nullptr, "", false, kAudio},
        {"tone.ac3", "audio/vnd.dolby.dd-raw", "audio/vnd.dolby.dd-raw", nullptr, "", false,
         kStream},
        {"tone.aac", "audio/vnd.dlna.adts", "audio/vnd.dlna.adts", nullptr, "", false, kAudio},
        {"tone.lpcm", "audio/L16", "audio/L16", "LPCM",
         "\"-f\",\"s16be\",\"-ar\",\"44100\",\"-ac\",\"2\"", false, kAudio},
        {"tone.lpcm_48_1", "audio/L16", "audio/L16", "LPCM",
         "\"-f\",\"s16be\",\"-ar\",\"48000\",\"-ac\",\"1\"", false, kAudio},
        {"sm.jpg", "image/jpeg", "image/jpeg", "JPEG_SM", "", false, kPicture},
        {"med.jpg", "image/jpeg", "image/jpeg", "JPEG_MED", "", false, kPicture},
        {"stereo.jps", "image/x-jps", "image/x-jps", nullptr, "", true, kPicture},
        {"text.png", "image/png", "image/png", "PNG_TN", "", false, kPicture},
        {"pic.gif", "image/gif", "image/gif", "GIF_LRG", "", false, kPicture},
        {"pic.bmp", "image/bmp", "image/bmp", nullptr, "", false, kPicture},
        {"text.tif", "image/tiff", "image/tiff", nullptr, "", false, kPicture},
        {"film.mkv", "video/x-matroska", "video/x-matroska", nullptr, "", false, kVideo},
        {"clip.webm", "video/webm", "video/webm", nullptr, "", false, kVideo},
        {"clip.flv", "video/x-flv", "video/flv", nullptr, "", false,
         "\"duration\",\"resolution\",\"sampleFrequency\""},
        {"clip.avi", "video/avi", "video/avi", nullptr, "", false, kVideo},
    };
    pmetadata_resource_url_base base;
    ASSERT_TRUE(pmetadata_resource_url_base_init(&base));
    ASSERT_TRUE(pmetadata_resource_url_base_set_scheme(&base, "http"));
    // The bracketed words go into the URL base literally; nothing in this test replaces them with
    // a real address.
    ASSERT_TRUE(pmetadata_resource_url_base_set_host_port(&base, "[[IP]]:[[PORT]]"));
    ASSERT_TRUE(pmetadata_resource_url_base_set_path(&base, "/dms/media/"));
    pmetadata_populator_manager manager;
    ASSERT_TRUE(pmetadata_populator_manager_init(&manager));
    // The manager is given the address of base, so base must stay in scope and initialised until
    // the manager has been freed.
    pmetadata_populator_manager_set_resource_url_base(&manager, &base);
    // The order is part of what is tested: the common populator comes last and meets items that
    // the format populators have already filled.
    for (create_fn create : {pmetadata_lpcm_populator_create, pmetadata_jpeg_base_populator_create,
                             pmetadata_mp3_populator_create, pmetadata_aiff_populator_create,
                             pmetadata_matroska_populator_create, pmetadata_flv_populator_create,
                             pmetadata_png_populator_create, pmetadata_wav_populator_create,
                             pmetadata_avi_populator_create, pmetadata_gif_populator_create,
                             pmetadata_bmp_populator_create, pmetadata_tiff_populator_create,
                             pmetadata_ogg_populator_create, pmetadata_flac_populator_create,
                             pmetadata_adts_populator_create, pmetadata_ac3_populator_create,
                             pmetadata_common_populator_create}) {
        pmetadata_populator *p = create();
        ASSERT_NE(p, nullptr);
        // Only the common populator gets the filter. The format populators refuse set_parameter,
        // as the entries test below shows, so calling it for each of them would fail the
        // assertion.
        if (strcmp(p->id, pmetadata_common_populator_get_id()) == 0) {
            ASSERT_TRUE(
                p->set_parameter(p, pmetadata_common_populator_parameter_name_filter(), "*"));
        }
        // From here on the populator is released through pmetadata_populator_manager_free;
        // destroying it here as well would leave the manager with a dead pointer.
        ASSERT_TRUE(pmetadata_populator_manager_add_populator(&manager, p));
    }
    std::string manifest = "[";
    int n = 0;
    for (const entry &e : entries) {
        pmedia_metadata *m = parse(e.file, e.parse_mime);
        ASSERT_NE(m, nullptr) << e.file;
        xmlDoc *doc = pmetadata_didl_create_item("FS-7", "FS-1", nullptr, m->mime_type);
        // The manager gets one metadata and offers it to the whole chain, so each populator has to
        // leave formats alone that are not its own. The outcome is judged from the written item,
        // by the script.
        pmetadata_populator_manager_populate_new(&manager, m, doc);
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        ASSERT_NE(pu_xml_dom_doc_dump(doc, &out, false), nullptr);
        // Numbers the files item0.xml, item1.xml and so on. The increment happens here, so n is
        // already 1 when the first manifest entry is built below.
        const std::string didl = path("item" + std::to_string(n++) + ".xml");
        ASSERT_TRUE(pu_testing::write_file(
            didl, std::string(static_cast<const char *>(out.data), out.used)));
        pu_array_free(&out);
        xmlFreeDoc(doc);
        // The comma is written from the second entry on, when n is above 1. Paths go into the JSON
        // unescaped, so they must not contain quotes or backslashes. A missing profile becomes the
        // bare word null and not a quoted text, which lets the reader tell it from a profile name.
        manifest += std::string(n > 1 ? "," : "") + "{\"file\":\"" + path(e.file) +
                    "\",\"didl\":\"" + didl + "\",\"mime\":\"" + e.mime +
                    "\",\"pn\":" + (e.pn ? "\"" + std::string(e.pn) + "\"" : "null") +
                    ",\"probe\":[" + e.probe +
                    "],\"halve_width\":" + (e.halve_width ? "true" : "false") + ",\"checks\":[" +
                    e.checks + "]}";
    }
    manifest += "]";
    // Freed before the URL base, since it was given a pointer to it.
    pmetadata_populator_manager_free(&manager);
    pmetadata_resource_url_base_free(&base);
    const std::string manifest_path = path("manifest.json");
    ASSERT_TRUE(pu_testing::write_file(manifest_path, manifest));
    // Starts at a failing value for the same reason as in the suite setup. The script's exit
    // status decides the test, and its output, error stream included, becomes the failure message.
    int status = -1;
    const std::string report =
        run_command("/usr/bin/python3 " +
                        shell_quote(std::string(PU_TEST_SOURCE_DIR) + "/check_populated_tree.py") +
                        " " + shell_quote(manifest_path) + " 2>&1",
                    &status);
    EXPECT_EQ(0, status) << report;
}

// Metadata of one format with hand-built information over a file of the given size.
template <typename Info, void (*Free)(Info *)>
void free_info(void *info) {
    // Adapts a typed free function to the void pointer callback that the format metadata takes.
    // Free is a template argument, so each format gets a plain function with its callee built in
    // and no context has to be stored.
    Free(static_cast<Info *>(info));
}

// Lets a test state the parsed values directly. The helpers fill a format's information and pass
// it to make, which wraps it in metadata with a source file of the wanted size, so populators see
// it the way they see a parser's result.
class PmetadataFormatInfo : public ::testing::Test {
protected:
    void TearDown() override {
        for (pmedia_metadata *m : metadata_) m->free(m);
    }
    // The template arguments pair an information type with its free function; a wrong pair would
    // release the structure with another format's function. The information belongs to the
    // metadata after this call and the metadata to TearDown, so tests free neither.
    template <typename Info, void (*Free)(Info *)>
    pmedia_metadata *make(const char *type_id, Info *info, const char *mime, uint64_t size = 0,
                          const char *title = nullptr) {
        pmedia_format_metadata *f = pmedia_format_metadata_create(type_id, free_info<Info, Free>);
        EXPECT_NE(f, nullptr);
        pmedia_format_metadata_set_info(f, info);
        // The generic part is embedded in the format metadata, so this pointer stands for the
        // whole object and its free call releases the whole.
        pmedia_metadata *m = &f->base;
        metadata_.push_back(m);
        // The metadata was pushed just before, so the names run f1, f2 and so on. Metadata made
        // later in the same test therefore cannot change the size of an earlier file.
        const std::string file = dir_.file("f" + std::to_string(metadata_.size()));
        EXPECT_TRUE(pu_testing::write_file(file, ""));
        // Extends the empty file to the wanted length without writing data, so the 10 MB rows cost
        // next to nothing. The content reads as zeros, which does not matter because the stream
        // values come from the information.
        EXPECT_EQ(0, truncate(file.c_str(), static_cast<off_t>(size)));
        pmedia_source *source = pmedia_file_source_create();
        EXPECT_TRUE(pmedia_file_source_set_path(source, file.c_str()));
        EXPECT_TRUE(m->set_source(m, source));
        source->free(source);
        EXPECT_TRUE(m->set_mime_type(m, mime));
        EXPECT_TRUE(m->set_title(m, title));
        return m;
    }
    // Version and layer are the codes of the MPEG audio frame header: version 3 is MPEG-1, 2 is
    // MPEG-2 and 0 is MPEG-2.5, and layer 1 stands for Layer III, 2 for Layer II. The file has 100
    // bytes for one second, yet the tests expect 16000 at 128000 bit/s, so the written bitrate
    // must come from the information and not from the size.
    pmedia_metadata *mp3(uint32_t version, uint32_t layer, uint32_t bitrate,
                         uint64_t duration = 1000) {
        pmedia_mp3_info *info = pmedia_mp3_info_create();
        info->version = version;
        info->layer = layer;
        info->bitrate = bitrate;
        info->sample_rate = 44100;
        info->duration_msec = duration;
        return make<pmedia_mp3_info, pmedia_mp3_info_free>(pmedia_mp3_metadata_get_type_id(), info,
                                                           "audio/mpeg", 100);
    }
    // The rate and channels are repeated in the MIME type so that both places agree. The file size
    // matters here, because duration is expected to follow from it.
    pmedia_metadata *lpcm(uint32_t rate, uint16_t channels, uint16_t bits, uint64_t size) {
        pmedia_lpcm_info *info = pmedia_lpcm_info_create();
        info->sample_rate = rate;
        info->channels = channels;
        info->bits_per_sample = bits;
        const std::string mime =
            "audio/L16;rate=" + std::to_string(rate) + ";channels=" + std::to_string(channels);
        return make<pmedia_lpcm_info, pmedia_lpcm_info_free>(pmedia_lpcm_metadata_get_type_id(),
                                                             info, mime.c_str(), size);
    }
    // The file behind this metadata is empty while the information says 1234 bytes, so the test
    // can tell which of the two the size attribute is taken from. Sampling is the same for all
    // pictures made here, which leaves width and height to decide the profile.
    pmedia_metadata *jpeg(uint16_t width, uint16_t height, const char *mime = "image/jpeg",
                          const char *date = nullptr) {
        pmedia_jpeg_info *info = pmedia_jpeg_info_create();
        info->width = width;
        info->height = height;
        info->bits_per_pixel = 24;
        info->dlna_sampling = 1;
        info->size = 1234;
        if (date != nullptr) {
            EXPECT_TRUE(pu_str_clone(date, &info->date));
        }
        return make<pmedia_jpeg_info, pmedia_jpeg_info_free>(pmedia_jpeg_metadata_get_type_id(),
                                                             info, mime);
    }
    // The parameters are 64 bits wide like the values tested, so that 0x100000000 arrives uncut
    // and it is the populator that has to notice it.
    pmedia_metadata *matroska(uint64_t size, uint64_t duration, uint64_t width = 640,
                              uint64_t height = 480, uint64_t channels = 2) {
        pmedia_matroska_info *info = pmedia_matroska_info_create();
        info->duration = duration;
        info->pixel_width = width;
        info->pixel_height = height;
        info->channels = channels;
        info->sampling_frequency = 48000;
        return make<pmedia_matroska_info, pmedia_matroska_info_free>(
            pmedia_matroska_metadata_get_type_id(), info, "video/x-matroska", size);
    }
    // Duration is not stored but has to be worked out as usec * frames. The metadata also gets a
    // title, so that a test can show that it does not end up in dc:title.
    pmedia_metadata *avi(uint32_t usec, uint32_t frames, uint8_t avix) {
        pmedia_avi_info *info = pmedia_avi_info_create();
        info->micro_sec_per_frame = usec;
        info->total_frames = frames;
        info->width = 320;
        info->height = 240;
        info->has_avix = avix;
        return make<pmedia_avi_info, pmedia_avi_info_free>(pmedia_avi_metadata_get_type_id(), info,
                                                           "video/avi", 10, "Avi title");
    }
    // A null year or date leaves that field of the tag as the create function set it. The tag
    // hangs on the information and is handed over with it, so nothing is freed here.
    pmedia_metadata *aiff_with_id3(const char *year, const char *date) {
        pmedia_aiff_info *info = pmedia_aiff_info_create();
        info->duration_msec = 2500;
        info->channels = 2;
        info->sample_rate = 44100;
        info->id3 = pmedia_id3_tag_create();
        if (year != nullptr) {
            EXPECT_TRUE(pu_str_clone(year, &info->id3->year));
        }
        if (date != nullptr) {
            EXPECT_TRUE(pu_str_clone(date, &info->id3->date));
        }
        return make<pmedia_aiff_info, pmedia_aiff_info_free>(pmedia_aiff_metadata_get_type_id(),
                                                             info, "audio/aiff");
    }

    // Belongs to one test, unlike the shared directory of the file-based fixture. TearDown frees
    // the metadata before this member is destroyed, so the source files are still there at that
    // time.
    pu_testing::scratch_dir dir_;
    std::vector<pmedia_metadata *> metadata_;
};

// Changes one property at a time around the two rows that earn a profile. At 144000 bit/s neither
// version has one, and version 0 and layer 2 have none at their rates either. Without a profile
// the protocolInfo still has its DLNA.ORG_CI part.
TEST_F(PmetadataFormatInfo, Mp3ProfileByVersionLayerAndBitrate) {
    struct row {
        uint32_t version, layer, bitrate;
        const char *info;
    };
    const row rows[] = {
        {3, 1, 128000, "*:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_CI=0"},
        {2, 1, 128000, "*:*:audio/mpeg:DLNA.ORG_PN=MP3X;DLNA.ORG_CI=0"},
        {2, 1, 144000, "*:*:audio/mpeg:DLNA.ORG_CI=0"},
        {3, 1, 144000, "*:*:audio/mpeg:DLNA.ORG_CI=0"},
        {0, 1, 64000, "*:*:audio/mpeg:DLNA.ORG_CI=0"},
        {3, 2, 128000, "*:*:audio/mpeg:DLNA.ORG_CI=0"},
    };
    for (const row &r : rows) {
        const written w =
            populate(pmetadata_mp3_populator_create, mp3(r.version, r.layer, r.bitrate));
        EXPECT_TRUE(w.ok);
        EXPECT_EQ(r.info, get(w.res, "protocolInfo")) << r.version << " " << r.bitrate;
        // Bits per second become bytes per second: 128000 gives 16000 and 64000 gives 8000. It is
        // expected with and without a profile.
        EXPECT_EQ(std::to_string(r.bitrate / 8), get(w.res, "bitrate"));
    }
}

TEST_F(PmetadataFormatInfo, DurationsBeyond32BitsAreLeftOut) {
    // Cut to 32 bits this value would become 5 and show as a plausible 5 ms. It has to be left out
    // instead, and populate still succeeds.
    written w = populate(pmetadata_mp3_populator_create, mp3(3, 1, 128000, 0x100000000ull + 5));
    EXPECT_TRUE(w.ok);
    EXPECT_EQ("(none)", get(w.res, "duration"));
    // The largest value that fits: 4294967295 ms is 1193 hours, 2 minutes and 47.295 seconds, so
    // the hours run past two digits.
    w = populate(pmetadata_mp3_populator_create, mp3(3, 1, 128000, 0xFFFFFFFFull));
    EXPECT_EQ("1193:02:47.295", get(w.res, "duration"));
}

// The date texts taggers write (ID3 TDRC, Vorbis DATE, MP4 day): a year, a month or a day,
// with or without a time.
TEST(PmetadataTagDate, PartialAndTimedDates) {
    // A missing month or day becomes 01 and a time is dropped. Text that does not continue with a
    // dash counts as a year alone, so "1987/06/21" gives the first of January. A month or day out
    // of range refuses the whole date and does not fall back to the year.
    struct row {
        const char *text, *expected;
    };
    const row rows[] = {
        {"1987", "1987-01-01T00:00:00.000"},
        {"1987-06", "1987-06-01T00:00:00.000"},
        {"1987-06-21", "1987-06-21T00:00:00.000"},
        {"1987-06-21T10:11:12Z", "1987-06-21T00:00:00.000"},
        {"2004-05-06 12:00", "2004-05-06T00:00:00.000"},
        {"1987/06/21", "1987-01-01T00:00:00.000"},
        {"1987-13-01", "-"},
        {"1987-06-32", "-"},
        {"87", "-"},
        {"", "-"},
        {"unknown", "-"},
    };
    for (const row &r : rows) {
        // Sized by the shared constant that belongs to the date format, since the function is
        // given no length.
        char out[PAV_DIDL_DATE_NORMALIZE_SIZE] = {0};
        const bool ok = pmetadata_tag_date_normalize(r.text, out);
        // The "-" in the table stands for a refusal; the buffer is looked at only when the call
        // succeeded.
        EXPECT_EQ(ok ? std::string(out) : std::string("-"), r.expected) << r.text;
    }
    // A null text has to be refused before the output is touched, since that is null here too.
    EXPECT_FALSE(pmetadata_tag_date_normalize(nullptr, nullptr));
}

// A year without a usable day and month is its first day; without a year there is no date.
TEST_F(PmetadataFormatInfo, Id3DatesFromTheYearAndKeepTheAttributes) {
    // The ID3 date holds the day first and then the month, so "0503" with 2011 is the fifth of
    // March. "053" is too short, "3205" has day 32 and "0513" has month 13; these three fall back
    // to the first of January. The year must be four digits, so "11" and "20X1" give no date at
    // all.
    struct row {
        const char *year, *date, *expected;
    };
    const row rows[] = {
        {"2011", "0503", "2011-03-05T00:00:00.000"},
        {"11", "0503", "(none)"},
        {nullptr, "0503", "(none)"},
        {"2011", "053", "2011-01-01T00:00:00.000"},
        {"2011", nullptr, "2011-01-01T00:00:00.000"},
        {"2011", "3205", "2011-01-01T00:00:00.000"},
        {"2011", "0513", "2011-01-01T00:00:00.000"},
        {"20X1", "0503", "(none)"},
    };
    for (const row &r : rows) {
        const written w = populate(pmetadata_aiff_populator_create, aiff_with_id3(r.year, r.date));
        EXPECT_TRUE(w.ok) << (r.date ? r.date : "-");
        EXPECT_EQ(r.expected, get(w.elements, "dc:date")) << (r.date ? r.date : "-");
        // Checked for each row, because a date that cannot be used must not stop the attributes
        // from being written: 2500 ms reads 0:00:02.500.
        EXPECT_EQ("0:00:02.500", get(w.res, "duration"));
        EXPECT_EQ("44100", get(w.res, "sampleFrequency"));
    }
}

TEST_F(PmetadataFormatInfo, LpcmBitrateAndDuration) {
    struct row {
        const char *name;
        uint32_t rate;
        uint16_t channels, bits;
        uint64_t size;
        const char *bitrate, *duration, *size_attr;
    };
    // Duration is size divided by bytes per second: 10584000 / 176400 is 60 s and 10848600 /
    // 176400 is 61.5 s. An empty file keeps its bitrate and a zero duration but has no size.
    // Without channels the byte rate is 0 and cannot divide, so bitrate and duration are absent.
    // In the last row the rate is about 2.1e18 bytes per second, far beyond 32 bits; cutting it
    // would give a wrong but plausible number.
    const row rows[] = {
        {"one minute", 44100, 2, 16, 10584000, "176400", "0:01:00", "10584000"},
        {"61.5 s", 44100, 2, 16, 10848600, "176400", "0:01:01.500", "10848600"},
        {"empty", 44100, 2, 16, 0, "176400", "0:00:00", "(none)"},
        {"no channels", 44100, 0, 16, 1000, "(none)", "(none)", "1000"},
        {"bitrate beyond 32 bits", 4000000000u, 65535, 65535, 1000, "(none)", "(none)", "1000"},
    };
    for (const row &r : rows) {
        const written w =
            populate(pmetadata_lpcm_populator_create, lpcm(r.rate, r.channels, r.bits, r.size));
        EXPECT_TRUE(w.ok) << r.name;
        EXPECT_EQ(r.bitrate, get(w.res, "bitrate")) << r.name;
        EXPECT_EQ(r.duration, get(w.res, "duration")) << r.name;
        EXPECT_EQ(r.size_attr, get(w.res, "size")) << r.name;
    }
}

TEST_F(PmetadataFormatInfo, JpegProfilesDatesAndStereoWidth) {
    struct row {
        uint16_t width, height;
        const char *mime, *date, *info, *resolution, *dc_date;
    };
    // One pixel decides at the borders: 640 wide is JPEG_SM and 641 is JPEG_MED, 4096 is still
    // JPEG_LRG and 4097 has no profile. The MIME type is matched regardless of case but written as
    // it was given. A date without a time or with a letter in it is dropped. Zero width leaves out
    // the resolution, and the odd stereo width 3841 halves to 1920.
    const row rows[] = {
        {640, 480, "image/jpeg", "2011:02:03 04:05:06",
         "*:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;DLNA.ORG_CI=0", "640x480", "2011-02-03T04:05:06"},
        {641, 480, "IMAGE/JPEG", "2011:02:03", "*:*:IMAGE/JPEG:DLNA.ORG_PN=JPEG_MED;DLNA.ORG_CI=0",
         "641x480", "(none)"},
        {4096, 4096, "image/jpeg", "2011:0X:03 04:05:06",
         "*:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_CI=0", "4096x4096", "(none)"},
        {4097, 100, "image/jpeg", nullptr, "*:*:image/jpeg:DLNA.ORG_CI=0", "4097x100", "(none)"},
        {0, 100, "image/jpeg", nullptr, "*:*:image/jpeg:DLNA.ORG_CI=0", "(none)", "(none)"},
        {3841, 1080, "image/x-jps", nullptr, "*:*:image/x-jps:DLNA.ORG_CI=0", "1920x1080",
         "(none)"},
    };
    for (const row &r : rows) {
        const written w =
            populate(pmetadata_jpeg_base_populator_create, jpeg(r.width, r.height, r.mime, r.date));
        EXPECT_TRUE(w.ok) << r.width;
        EXPECT_EQ(r.info, get(w.res, "protocolInfo")) << r.width;
        EXPECT_EQ(r.resolution, get(w.res, "resolution")) << r.width;
        EXPECT_EQ(r.dc_date, get(w.elements, "dc:date")) << r.width;
        // This is the size from the information; the file itself is empty.
        EXPECT_EQ("1234", get(w.res, "size"));
    }
}

TEST_F(PmetadataFormatInfo, MatroskaNumbersThatDoNotFitAreLeftOut) {
    struct row {
        const char *name;
        uint64_t size, duration, width, channels;
        const char *bitrate, *duration_attr, *resolution, *channels_attr;
    };
    // Bitrate is size * 1000 / duration in ms: 10000000 bytes over 100000 ms give 100000. A zero
    // duration must not be divided by, so both attributes are absent. Cut to 32 bits, 0x100000002
    // channels would pass as 2, which is why too large values are left out. The last row still
    // divides by the full 64-bit duration, 10000000000 / 4294967296, and writes 2, although the
    // duration itself does not fit.
    const row rows[] = {
        {"10 MB over 100 s", 10000000, 100000, 640, 2, "100000", "0:01:40", "640x480", "2"},
        {"no duration", 10000000, 0, 640, 2, "(none)", "(none)", "640x480", "2"},
        {"64-bit width and channels", 10000000, 100000, 0x100000000ull, 0x100000002ull, "100000",
         "0:01:40", "(none)", "(none)"},
        {"duration beyond 32 bits", 10000000, 0x100000000ull, 640, 2, "2", "(none)", "640x480",
         "2"},
    };
    for (const row &r : rows) {
        const written w = populate(pmetadata_matroska_populator_create,
                                   matroska(r.size, r.duration, r.width, 480, r.channels));
        EXPECT_TRUE(w.ok) << r.name;
        EXPECT_EQ(r.bitrate, get(w.res, "bitrate")) << r.name;
        EXPECT_EQ(r.duration_attr, get(w.res, "duration")) << r.name;
        EXPECT_EQ(r.resolution, get(w.res, "resolution")) << r.name;
        EXPECT_EQ(r.channels_attr, get(w.res, "nrAudioChannels")) << r.name;
        EXPECT_EQ("48000", get(w.res, "sampleFrequency")) << r.name;
    }
}

TEST_F(PmetadataFormatInfo, AviDurationFromFramesUnlessAnAvixListFollows) {
    // 40000 microseconds times 2500 frames is 100 seconds, or 0:01:40. Only the last argument
    // differs in the second call, so the missing duration there is due to the AVIX flag alone.
    written w = populate(pmetadata_avi_populator_create, avi(40000, 2500, 0));
    EXPECT_TRUE(w.ok);
    EXPECT_EQ("0:01:40", get(w.res, "duration"));
    // The metadata does have a title, "Avi title", but this populator is expected not to write it.
    EXPECT_EQ("(none)", get(w.elements, "dc:title"));
    w = populate(pmetadata_avi_populator_create, avi(40000, 2500, 1));
    EXPECT_TRUE(w.ok);
    EXPECT_EQ("(none)", get(w.res, "duration"));
    EXPECT_EQ("320x240", get(w.res, "resolution"));
}

TEST_F(PmetadataFormatInfo, FlvWithoutHeightHasNoResolution) {
    pmedia_flv_info *info = pmedia_flv_info_create();
    // Only the width is set. A resolution needs both numbers, and half of one must not be written.
    info->width = 320;
    info->duration = 1000;
    pmedia_metadata *m = make<pmedia_flv_info, pmedia_flv_info_free>(
        pmedia_flv_metadata_get_type_id(), info, "video/x-flv", 5000);
    const written w = populate(pmetadata_flv_populator_create, m);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ("(none)", get(w.res, "resolution"));
    // 5000 bytes over 1000 ms. The type checked next is the one given to make, while the parsed
    // clip.flv is written as video/flv.
    EXPECT_EQ("5000", get(w.res, "bitrate"));
    EXPECT_EQ("*:*:video/x-flv:DLNA.ORG_CI=0", get(w.res, "protocolInfo"));
}

TEST_F(PmetadataFormatInfo, PngTitleThatIsNotLegalXmlIsLeftOut) {
    pmedia_png_info *info = pmedia_png_info_create();
    info->width = 2;
    info->height = 2;
    // XML 1.0 does not allow the character U+0001, not even escaped, so writing it would spoil the
    // whole document. The escape ends before the "t", which is not a hexadecimal digit.
    EXPECT_TRUE(pu_param_set(&info->text, "Title", "bad\x01title"));
    EXPECT_TRUE(pu_param_set(&info->text, "Author", "Someone"));
    pmedia_metadata *m = make<pmedia_png_info, pmedia_png_info_free>(
        pmedia_png_metadata_get_type_id(), info, "image/png", 10);
    const written w = populate(pmetadata_png_populator_create, m);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ("(none)", get(w.elements, "dc:title"));
    // One unusable text costs only its own element; the others are still written and populate
    // succeeds.
    EXPECT_EQ("Someone", get(w.elements, "dc:creator"));
}

TEST_F(PmetadataFormatInfo, MetadataOfAnotherFormatFailsPopulate) {
    // One MP3 metadata serves the whole loop, because populate neither frees it nor keeps the item
    // between calls. The information is an untyped pointer, so a populator that did not check the
    // type id first would read an MP3 structure as its own.
    pmedia_metadata *m = mp3(3, 1, 128000);
    for (create_fn create : {pmetadata_wav_populator_create, pmetadata_aiff_populator_create,
                             pmetadata_flac_populator_create, pmetadata_ac3_populator_create,
                             pmetadata_adts_populator_create, pmetadata_lpcm_populator_create,
                             pmetadata_jpeg_base_populator_create, pmetadata_png_populator_create,
                             pmetadata_gif_populator_create, pmetadata_bmp_populator_create,
                             pmetadata_tiff_populator_create, pmetadata_matroska_populator_create,
                             pmetadata_flv_populator_create, pmetadata_avi_populator_create}) {
        EXPECT_FALSE(populate(create, m).ok);
    }
}

// Copies the entries in their order into strings of its own, so that the result compares directly
// with a table row and stays valid when the list is truncated or freed.
std::vector<std::string> strings(const pu_str_array *list) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < pu_array_count(&list->list); ++i) {
        out.push_back(pu_str_array_get_pos(list, i));
    }
    return out;
}

TEST(PmetadataFormatEntries, IdsProtocolInfoListsAndUploads) {
    struct row {
        // Together with the id and MIME type this picks one populator and one of its types; JPEG
        // and Matroska appear several times because their answers depend on the type asked for.
        create_fn create;
        const char *id;
        const char *mime;
        std::vector<std::string> infos;  // after a list holding "other"
        // Kept apart from profiles_result because the two can differ: image/mpo is not accepted
        // for upload, yet its profile list is still returned.
        bool upload;
        bool profiles_result;
        std::vector<std::string> profiles;  // after a list holding "other"
    };
    const std::vector<std::string> other = {"other"};
    // For calls that append to the list they are given. A row written without it expects the
    // earlier "other" to be gone, that is, a list which was replaced: MP3 does so for both lists,
    // JPEG for the protocolInfo list only. The vector is taken by value, so the insertion does not
    // touch the row's own data.
    auto plus = [&](std::vector<std::string> v) {
        v.insert(v.begin(), "other");
        return v;
    };
    // A true result does not promise new entries. audio/x-matroska succeeds and adds nothing, and
    // PNG, GIF and BMP report success for the profile list but leave it alone. LPCM lists its four
    // combinations of rate and channels although the type asked for names just one. Ogg is asked
    // with application/ogg and answers with audio/ogg.
    const std::vector<row> rows = {
        {pmetadata_mp3_populator_create,
         "f4f068a4-fb1a-44b6-9b12-cbb11c852b5e",
         "audio/mpeg",
         {"*:*:audio/mpeg:DLNA.ORG_CI=0", "*:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_CI=0",
          "*:*:audio/mpeg:DLNA.ORG_PN=MP3X;DLNA.ORG_CI=0"},
         true,
         true,
         {"MP3", "MP3X"}},
        {pmetadata_aiff_populator_create, "af00f85d-0bd8-40d0-a8d5-2bb934f9a2bf", "audio/aiff",
         plus({"*:*:audio/aiff:DLNA.ORG_CI=0"}), false, false, other},
        {pmetadata_wav_populator_create, "1e8f88ae-7a8c-4db4-8303-bf97b3895237", "audio/wav",
         plus({"*:*:audio/wav:DLNA.ORG_CI=0"}), false, false, other},
        {pmetadata_flac_populator_create, "d43be692-7273-41b4-bf81-82cd188f4925", "audio/x-flac",
         plus({"*:*:audio/x-flac:DLNA.ORG_CI=0"}), false, false, other},
        {pmetadata_ogg_populator_create, "53130afb-a166-430f-9391-1a71ce73aaf8", "application/ogg",
         plus({"*:*:audio/ogg:DLNA.ORG_CI=0"}), false, false, other},
        {pmetadata_ac3_populator_create, "2f90af9c-0ae8-4ef7-b63b-8886835a95be",
         "audio/vnd.dolby.dd-raw", plus({"*:*:audio/vnd.dolby.dd-raw:DLNA.ORG_CI=0"}), false, false,
         other},
        {pmetadata_adts_populator_create, "e9b212ae-c8fe-48ff-b70a-1a743c718613",
         "audio/vnd.dlna.adts", plus({"*:*:audio/vnd.dlna.adts:DLNA.ORG_CI=0"}), false, false,
         other},
        {pmetadata_lpcm_populator_create, "e465eeec-320d-4736-b097-41a914bcbb47",
         "audio/L16;rate=44100;channels=2",
         plus({"*:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM;DLNA.ORG_CI=0",
               "*:*:audio/L16;rate=44100;channels=1:DLNA.ORG_PN=LPCM;DLNA.ORG_CI=0",
               "*:*:audio/L16;rate=48000;channels=2:DLNA.ORG_PN=LPCM;DLNA.ORG_CI=0",
               "*:*:audio/L16;rate=48000;channels=1:DLNA.ORG_PN=LPCM;DLNA.ORG_CI=0"}),
         true, true, plus({"LPCM"})},
        {pmetadata_jpeg_base_populator_create,
         "a972ad93-795b-4d15-bf39-952f3e5d9d45",
         "image/jpeg",
         {"*:*:image/jpeg:DLNA.ORG_CI=0", "*:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;DLNA.ORG_CI=0",
          "*:*:image/jpeg:DLNA.ORG_PN=JPEG_MED;DLNA.ORG_CI=0",
          "*:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_CI=0"},
         true,
         true,
         plus({"JPEG_SM", "JPEG_MED", "JPEG_LRG"})},
        {pmetadata_jpeg_base_populator_create,
         "a972ad93-795b-4d15-bf39-952f3e5d9d45",
         "image/mpo",
         {"*:*:image/mpo:DLNA.ORG_CI=0"},
         false,
         true,
         plus({"JPEG_SM", "JPEG_MED", "JPEG_LRG"})},
        {pmetadata_png_populator_create, "d074e1fc-879d-4999-a588-1708e8acc2bd", "image/png",
         plus({"*:*:image/png:DLNA.ORG_CI=0", "*:*:image/png:DLNA.ORG_PN=PNG_TN;DLNA.ORG_CI=0",
               "*:*:image/png:DLNA.ORG_PN=PNG_LRG;DLNA.ORG_CI=0"}),
         true, true, other},
        {pmetadata_gif_populator_create, "88252c57-2080-47db-ad70-a172ce495376", "image/gif",
         plus({"*:*:image/gif:DLNA.ORG_CI=0", "*:*:image/gif:DLNA.ORG_PN=GIF_LRG;DLNA.ORG_CI=0"}),
         true, true, other},
        {pmetadata_bmp_populator_create, "467f5e75-e7ab-4b98-b316-df2815880dce", "image/bmp",
         plus({"*:*:image/bmp:DLNA.ORG_CI=0"}), true, true, other},
        {pmetadata_tiff_populator_create, "b4edab01-2e34-4889-ab9a-944891fdad86", "image/tiff",
         plus({"*:*:image/tiff:DLNA.ORG_CI=0"}), false, false, other},
        {pmetadata_matroska_populator_create, "a918c8b3-9442-4420-91c9-11dc1531a154",
         "video/x-matroska", plus({"*:*:video/x-matroska:DLNA.ORG_CI=0"}), false, false, other},
        {pmetadata_matroska_populator_create, "a918c8b3-9442-4420-91c9-11dc1531a154",
         "audio/x-matroska", other, false, false, other},
        {pmetadata_matroska_populator_create, "a918c8b3-9442-4420-91c9-11dc1531a154", "audio/webm",
         plus({"*:*:audio/webm:DLNA.ORG_CI=0"}), false, false, other},
        {pmetadata_matroska_populator_create, "a918c8b3-9442-4420-91c9-11dc1531a154", "video/webm",
         plus({"*:*:video/webm:DLNA.ORG_CI=0"}), false, false, other},
        {pmetadata_flv_populator_create, "b03b3b06-74a7-4a16-8482-b7c39d9e8f79", "video/x-flv",
         plus({"*:*:video/flv:DLNA.ORG_CI=0"}), false, false, other},
        {pmetadata_avi_populator_create, "3251cd4d-d5ec-447b-8055-f8181f4be9f9", "video/avi",
         plus({"*:*:video/avi:DLNA.ORG_CI=0"}), false, false, other},
    };
    for (const row &r : rows) {
        pmetadata_populator *p = r.create();
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(r.id, p->id);
        EXPECT_TRUE(p->is_mime_type_supported(p, r.mime)) << r.mime;
        EXPECT_FALSE(p->is_mime_type_supported(p, nullptr)) << r.mime;
        EXPECT_FALSE(p->is_mime_type_supported(p, "text/plain")) << r.mime;
        pu_str_array list;
        pu_str_array_init(&list);
        // The marker makes visible whether the call below appends to a filled list or clears it
        // first.
        ASSERT_TRUE(pu_str_array_cato(&list, "other"));
        EXPECT_TRUE(p->get_protocol_info_list(p, r.mime, &list)) << r.mime;
        EXPECT_EQ(r.infos, strings(&list)) << r.mime;
        // The comparison with 0 turns the populator's own boolean type into a bool, which compares
        // and prints like the expected value.
        EXPECT_EQ(r.upload, p->is_upload_mime_type_supported(p, r.mime) != 0) << r.mime;
        // Starts over from the same single marker, so that protocolInfo entries do not leak into
        // the profile comparison.
        pu_str_array_truncate(&list);
        ASSERT_TRUE(pu_str_array_cato(&list, "other"));
        EXPECT_EQ(r.profiles_result, p->get_upload_profile_list(p, r.mime, &list) != 0) << r.mime;
        EXPECT_EQ(r.profiles, strings(&list)) << r.mime;
        const void *value = nullptr;
        // The format populators take no parameters, so both setting and reading an unknown name
        // must report failure.
        EXPECT_FALSE(p->set_parameter(p, "any", "1"));
        EXPECT_FALSE(p->get_parameter(p, "any", &value));
        EXPECT_EQ(1, p->is_external_resource_enabled(p));
        EXPECT_EQ(1, p->is_internal_resource_enabled(p));
        pu_str_array_free(&list);
        p->destroy(p);
    }
}

TEST(PmetadataFormatEntries, TargetsUpdatesAndHooks) {
    pu_testing::scratch_dir dir;
    const std::string file = dir.file("a.mp3");
    // One byte that is not MP3 data is enough, because the target and update checks below are
    // expected to go by the source and its MIME type, not by the content.
    ASSERT_TRUE(pu_testing::write_file(file, "x"));
    pmetadata_populator *p = pmetadata_mp3_populator_create();
    pmedia_source *source = pmedia_file_source_create();
    ASSERT_TRUE(pmedia_file_source_set_path(source, file.c_str()));
    // A directory as a source, to show that a fitting MIME type alone does not make a target.
    pmedia_source *folder = pmedia_file_source_create();
    ASSERT_TRUE(pmedia_file_source_set_path(folder, dir.path().c_str()));
    EXPECT_TRUE(p->is_target(p, source, "audio/mpeg", nullptr));
    EXPECT_FALSE(p->is_target(p, source, nullptr, nullptr));
    EXPECT_FALSE(p->is_target(p, source, "audio/wav", nullptr));
    EXPECT_FALSE(p->is_target(p, folder, "audio/mpeg", nullptr));
    // The two calls differ only in the last argument: 0 asks for an update and 1 does not.
    EXPECT_EQ(pmetadata_check_update_update, p->check_update(p, source, "audio/mpeg", nullptr, 0));
    EXPECT_EQ(pmetadata_check_update_none, p->check_update(p, source, "audio/mpeg", nullptr, 1));
    // Captures nothing, so it converts to the plain function pointer that add_hook takes; the
    // counter arrives through the user pointer instead. It returns true only when the argument
    // passed by populate is null.
    auto hook = [](pmetadata_populator *, pmedia_metadata *, xmlDoc *, void *argument,
                   void *user) -> pu_bool {
        ++*static_cast<int *>(user);
        return argument == nullptr;
    };
    int calls = 0;
    // An unknown hook name is refused and must not be registered anyway: with both hooks in place,
    // calls would be 2 after the first populate and not 1.
    EXPECT_FALSE(p->add_hook(p, "pre_populate", hook, &calls));
    EXPECT_TRUE(p->add_hook(p, "post_populate", hook, &calls));
    pmedia_mp3_info *info = pmedia_mp3_info_create();
    info->version = 3;
    info->layer = 1;
    // Built by hand because this test has no fixture with make, so it must also free the metadata
    // itself. The information goes with it through the free_info callback.
    pmedia_format_metadata *f = pmedia_format_metadata_create(
        pmedia_mp3_metadata_get_type_id(), free_info<pmedia_mp3_info, pmedia_mp3_info_free>);
    pmedia_format_metadata_set_info(f, info);
    ASSERT_TRUE(f->base.set_source(&f->base, source));
    // The MIME type is written out because none was set on this metadata.
    xmlDoc *doc = pmetadata_didl_create_item("FS-7", "FS-1", nullptr, "audio/mpeg");
    EXPECT_TRUE(p->populate(p, &f->base, doc));
    EXPECT_EQ(1, calls);
    // Removal names the same event, function and user pointer as the registration. The count that
    // stays at 1 after the next populate proves that the hook is gone.
    EXPECT_TRUE(p->remove_hook(p, "post_populate", hook, &calls));
    // Runs on the item that the first call already filled; a second populate of the same document
    // has to succeed as well.
    EXPECT_TRUE(p->populate(p, &f->base, doc));
    EXPECT_EQ(1, calls);
    xmlFreeDoc(doc);
    f->base.free(&f->base);
    source->free(source);
    folder->free(folder);
    p->destroy(p);
}

}  // namespace
