// The MPEG, WM and MP4 populators on files that ffmpeg makes (metadata/tests/fixtures/
// make_populate_fixtures.sh with its manifest of commands and expected profiles): each file
// is parsed by the media library, populated by its format populator and then by the common
// populator, as the crawler does. The profile, the size (stat), duration, resolution, channels,
// sample rate, size-derived bitrate and tags are compared with ffprobe; xmllint and GUPnP-AV
// read the finished item.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "media/mpeg/pmedia_mpeg.h"
#include "media/pmedia_mp4.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_wm.h"
#include "metadata/pmetadata_common_populator.h"
#include "metadata/pmetadata_mp4_populator.h"
#include "metadata/pmetadata_mpeg_populator.h"
#include "metadata/pmetadata_resource_url.h"
#include "metadata/pmetadata_wm_populator.h"
#include "metadata/tests/populate_test_support.h"
#include "util/pu_str_array.h"

namespace {

using populate_test::element;
using populate_test::pn_of;
using populate_test::res_attr;
using pu_testing::run_command;
using pu_testing::shell_quote;

// One line of the manifest. pn is the expected DLNA profile, with two special values: "-" for an
// item that must carry no profile, and "PARSER" for a transport stream whose expected profile is
// the one the parser itself chose.
struct fixture_file {
    std::string name, mime, pn, command;
};

// ffprobe's key=value lines of the entries (first value of each key).
std::map<std::string, std::string> probe(const std::string &path, const std::string &args) {
    std::map<std::string, std::string> out;
    std::istringstream lines(
        run_command("ffprobe -v error " + args + " -of default=nw=1 " + shell_quote(path)));
    for (std::string line; std::getline(lines, line);) {
        // Only the first '=' splits the line, so "TAG:title=a=b" gives the key "TAG:title" and the
        // value "a=b". Lines without '=' are dropped. The keys keep ffprobe's "TAG:" prefix, and
        // callers must look them up with it.
        const size_t eq = line.find('=');
        if (eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

// "0:01:02.500" gives 0 * 3600 + 1 * 60 + 2.5 = 62.5. Text without all three fields, such as
// "(none)", gives -1, which lies outside the tolerance of a real duration and so fails the
// comparison.
double seconds_of(const std::string &duration) {
    unsigned h = 0, m = 0;
    double s = 0;
    return sscanf(duration.c_str(), "%u:%u:%lf", &h, &m, &s) == 3 ? h * 3600.0 + m * 60.0 + s : -1;
}

class PmetadataPopulateFiles : public ::testing::Test {
protected:
    // Runs once for the suite, so both tests share one set of generated files. A failed ASSERT
    // here only returns from this function; files_ then stays empty or incomplete, and SetUp
    // refuses to run a test when it is empty.
    static void SetUpTestSuite() {
        dir_ = new pu_testing::scratch_dir();
        int status = -1;
        // Standard error is folded into the log so that a failing ffmpeg command shows its own
        // message in the assertion below.
        const std::string log = run_command(
            "bash " + shell_quote(std::string(PU_TEST_FIXTURE_DIR) + "/make_populate_fixtures.sh") +
                " " + shell_quote(dir_->file("media")) + " 2>&1",
            &status);
        ASSERT_EQ(status, 0) << log;
        factories_ = pmedia_parser_factory_list_create();
        ASSERT_NE(factories_, nullptr);
        for (pmedia_parser_factory *f :
             {pmedia_mpeg_parser_factory_create(), pmedia_wm_parser_factory_create(),
              pmedia_mp4_parser_factory_create()}) {
            ASSERT_TRUE(pmedia_parser_factory_list_add(factories_, f));
        }
        std::istringstream lines(pu_testing::read_file(dir_->file("media/manifest.txt")));
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> f;
            size_t start = 0;
            // Only the first three bars separate fields; the rest of the line is the command,
            // which may contain bars itself. "a.mp4|video/mp4|-|x | y" gives the name, the MIME
            // type, "-" and the command "x | y". Each line needs at least these three bars.
            for (int i = 0; i < 3; ++i) {
                const size_t bar = line.find('|', start);
                f.push_back(line.substr(start, bar - start));
                start = bar + 1;
            }
            files_.push_back({f[0], f[1], f[2], line.substr(start)});
        }
    }
    static void TearDownTestSuite() {
        if (factories_) {
            // The array holds pointers, so get_pos returns the address of a slot and needs the
            // double pointer. Each factory is released through its own free while the list still
            // exists, because the list is the only place that keeps the pointers.
            for (uint32_t i = 0; i < pu_array_count(&factories_->factories); ++i) {
                auto *f = *static_cast<pmedia_parser_factory **>(
                    pu_array_get_pos(&factories_->factories, i));
                f->free(f);
            }
            pmedia_parser_factory_list_free(factories_);
        }
        factories_ = nullptr;
        delete dir_;
        dir_ = nullptr;
        // files_ is static and would otherwise keep its entries if the suite were set up again in
        // the same process, for instance with repeated runs.
        files_.clear();
    }

    void SetUp() override {
        ASSERT_FALSE(files_.empty());
        pmetadata_resource_url_base_init(&base_);
        ASSERT_TRUE(pmetadata_resource_url_base_set_scheme(&base_, "http"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_host_port(&base_, "[[IP]]:[[PORT]]"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_path(&base_, "/dms/media/"));
        // The order is part of the contract: indexes 0 to 2 are the format populators, 3 is the
        // common one and 4 the WM internal-resource one. populate() and the tests use these
        // positions, so a new format populator means changing every 3 that marks the boundary.
        populators_ = {pmetadata_mpeg_populator_create(), pmetadata_wm_populator_create(),
                       pmetadata_mp4_base_populator_create(), pmetadata_common_populator_create(),
                       pmetadata_wm_internal_resource_populator_create()};
        for (pmetadata_populator *p : populators_) {
            ASSERT_NE(p, nullptr);
            p->set_resource_url_base(p, &base_);
        }
        ASSERT_TRUE(populators_[3]->set_parameter(
            populators_[3], pmetadata_common_populator_parameter_name_filter(), "*"));
    }
    void TearDown() override {
        for (pmetadata_populator *p : populators_) {
            // The vector is filled before its entries are checked, so it can hold a null when
            // SetUp stopped at the assertion. The populators go before the base is freed, since
            // they were given its address.
            if (p) p->destroy(p);
        }
        pmetadata_resource_url_base_free(&base_);
    }

    // The format populator, then the common populator and the WM internal-resource one, on
    // each the populators that take the file.
    xmlDoc *populate(const fixture_file &f, pmedia_metadata **out, bool whole_chain) {
        const std::string path = dir_->file("media/" + f.name);
        pmedia_metadata *m = nullptr;
        // EXPECT is used with explicit null returns because the ASSERT macros return without a
        // value and cannot be used in a function that returns a pointer. On success the caller
        // owns both the document and *out.
        EXPECT_TRUE(pmedia_parse_file(factories_, path.c_str(), f.mime.c_str(), &m)) << path;
        if (m == nullptr) return nullptr;
        *out = m;
        xmlDoc *doc = pmetadata_didl_create_item("FS-7", "FS-1", nullptr, f.mime.c_str());
        EXPECT_NE(doc, nullptr);
        if (doc == nullptr) return nullptr;
        // Counts the format populators that accept the file. It must end at exactly one: zero
        // means nobody handles the type, two would mean that both write to the same item.
        int format_populators = 0;
        for (size_t i = 0; i < populators_.size(); ++i) {
            pmetadata_populator *p = populators_[i];
            if (!whole_chain && i >= 3) break;
            // The question is put just before each populator runs, so a later one is shown the
            // document with what the earlier ones have already added.
            if (!p->is_target(p, m->source, f.mime.c_str(), doc)) continue;
            if (i < 3) ++format_populators;
            EXPECT_TRUE(p->populate(p, m, doc))
                << f.name << " " << p->id << populate_test::dump(doc);
        }
        EXPECT_EQ(format_populators, 1) << f.name;
        return doc;
    }

    // Static members live for the whole suite, while base_ and populators_ are new for each test
    // because GoogleTest builds a fresh fixture object every time.
    static pu_testing::scratch_dir *dir_;
    static std::vector<fixture_file> files_;
    static pmedia_parser_factory_list *factories_;
    pmetadata_resource_url_base base_;
    std::vector<pmetadata_populator *> populators_;
};

pu_testing::scratch_dir *PmetadataPopulateFiles::dir_ = nullptr;
std::vector<fixture_file> PmetadataPopulateFiles::files_;
pmedia_parser_factory_list *PmetadataPopulateFiles::factories_ = nullptr;

// The profile the parser chose for a transport stream, as the populator may publish it.
std::string parser_profile(pmedia_metadata *m) {
    pmedia_mpeg_info *info = nullptr;
    if (!pmedia_mpeg_metadata_get_info(m, &info) || info->ts_info == nullptr) return "(no ts)";
    const pmedia_mpeg_ts_info *ts = info->ts_info;
    if (!pmedia_mpeg_bit_is_set(ts->presence, PMEDIA_MPEG_BIT_DLNA_PROFILE)) return "-";
    // The stored length may count a terminating NUL or padding. std::string compares those bytes
    // too, so the name is cut at the first NUL before it is compared.
    std::string name(static_cast<const char *>(ts->dlna_profile.data), ts->dlna_profile.used);
    name.resize(strnlen(name.c_str(), name.size()));
    // The parser can choose MPEG_TS_JP_T, but the item is then expected to carry no profile, just
    // as when the name is empty.
    return name.empty() || name == "MPEG_TS_JP_T" ? "-" : name;
}

TEST_F(PmetadataPopulateFiles, ProfilesAndAttributesAgreeWithFfprobe) {
    // Each file goes through its format populator only, so the values compared below cannot come
    // from the common populator.
    for (const fixture_file &f : files_) {
        SCOPED_TRACE(f.name + ": " + f.command);
        pmedia_metadata *m = nullptr;
        xmlDoc *doc = populate(f, &m, false);
        ASSERT_NE(doc, nullptr);
        const std::string path = dir_->file("media/" + f.name);
        const std::string info = res_attr(doc, "protocolInfo");
        const std::string expected = f.pn == "PARSER" ? parser_profile(m) : f.pn;
        EXPECT_EQ(pn_of(info), expected) << info;
        // rfind with position 0 can match only at the start, which makes it a prefix test. The
        // check after it takes the last 13 characters, the length of "DLNA.ORG_CI=0".
        EXPECT_EQ(info.rfind("*:*:", 0), 0u) << info;
        EXPECT_EQ(info.substr(info.size() - 13), "DLNA.ORG_CI=0") << info;
        if (f.pn == "PARSER") printf("%s: parser profile %s\n", f.name.c_str(), expected.c_str());
        // The profile is one the populator lists for its MIME type.
        if (expected != "-") {
            // populate() has already checked that one format populator takes the file; the same
            // question finds it again here.
            pmetadata_populator *owner = nullptr;
            for (int i = 0; i < 3; ++i) {
                if (populators_[i]->is_target(populators_[i], m->source, f.mime.c_str(), doc)) {
                    owner = populators_[i];
                }
            }
            ASSERT_NE(owner, nullptr);
            pu_str_array list;
            pu_str_array_init(&list);
            ASSERT_TRUE(owner->get_protocol_info_list(owner, f.mime.c_str(), &list));
            bool listed = false;
            for (uint32_t i = 0; i < pu_array_count(&list.list); ++i) {
                // The whole protocolInfo has to equal a listed entry, so a difference in any other
                // field fails as well as a wrong profile name.
                listed = listed || info == pu_str_array_get_pos(&list, i);
            }
            pu_str_array_free(&list);
            EXPECT_TRUE(listed) << info;
        }

        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(res_attr(doc, "size"), std::to_string(st.st_size));

        auto format = probe(path, "-show_entries format=duration,bit_rate:format_tags=title");
        const std::string duration = res_attr(doc, "duration");
        // The name decides between the two kinds that share video/mpeg: "x.mpg" counts as a
        // program stream, "x.ts" as a transport stream.
        const bool program_stream =
            f.mime == "video/mpeg" && f.name.find(".ts") == std::string::npos;
        const bool transport_stream = f.pn == "PARSER" || f.name.find(".ts") != std::string::npos ||
                                      f.mime == "video/vnd.dlna.mpeg-tts";
        if (f.mime == "video/mpv") {
            EXPECT_EQ(duration, "(none)");
            EXPECT_EQ(res_attr(doc, "bitrate"), "(none)");
        } else {
            // Transport streams are timed by their PCRs, time-stamped packets included, to
            // within 0.25 s of the decoded length.
            ASSERT_NE(duration, "(none)");
            EXPECT_NEAR(seconds_of(duration), atof(format["duration"].c_str()),
                        transport_stream ? 0.25 : 0.1)
                << duration;
        }
        if (!program_stream && !transport_stream && f.mime != "video/mpv") {
            // WM and MP4 bitrates are the size over the duration, in bytes per second.
            const double bytes = atof(format["bit_rate"].c_str()) / 8;
            // ffprobe reports bits per second, so 800000 becomes 100000 and the attribute may
            // differ by 2000. Program streams enter neither branch, and their bitrate is not
            // compared.
            EXPECT_NEAR(atof(res_attr(doc, "bitrate").c_str()), bytes, bytes * 0.02);
        } else if (transport_stream) {
            // The size over the PCR-timed duration.
            const double bytes = atof(format["bit_rate"].c_str()) / 8;
            // The wider margin follows from the duration's own tolerance: 0.25 s on a 5 s clip
            // already moves the quotient by about 5 percent.
            EXPECT_NEAR(atof(res_attr(doc, "bitrate").c_str()), bytes, bytes * 0.12);
        }
        // count() is used because operator[] would insert an empty title for a file that has none.
        if (format.count("TAG:title") != 0 && f.mime.find("mpeg") == std::string::npos) {
            EXPECT_EQ(element(doc, "dc:title"), format["TAG:title"]);
        }

        auto video = probe(path, "-select_streams v:0 -show_entries stream=width,height");
        // An audio file can hold a cover picture that ffprobe lists as a video stream, so audio
        // types are left out.
        if (video.count("width") != 0 && f.mime.rfind("audio/", 0) != 0) {
            EXPECT_EQ(res_attr(doc, "resolution"), video["width"] + "x" + video["height"]);
        }
        auto audio = probe(path,
                           "-select_streams a:0 "
                           "-show_entries stream=codec_name,codec_tag_string,channels,sample_rate");
        if (audio.count("channels") != 0 && !program_stream && !transport_stream) {
            EXPECT_EQ(res_attr(doc, "nrAudioChannels"), audio["channels"]);
            EXPECT_EQ(res_attr(doc, "sampleFrequency"), audio["sample_rate"]);
        } else if (audio.count("channels") != 0 && program_stream) {
            EXPECT_EQ(res_attr(doc, "nrAudioChannels"), audio["channels"]);
            EXPECT_EQ(res_attr(doc, "sampleFrequency"), audio["sample_rate"]);
        } else if (audio.count("channels") != 0 && transport_stream &&
                   audio["codec_tag_string"] != "[6][0][0][0]") {
            // ffmpeg labels Layer II in 192-byte streams as private data (stream type 6),
            // which only probing its content tells apart.
            EXPECT_EQ(res_attr(doc, "sampleFrequency"), audio["sample_rate"]);
        }
        EXPECT_TRUE(populate_test::well_formed(*dir_, doc)) << populate_test::dump(doc);
        xmlFreeDoc(doc);
        m->free(m);
    }
}

// The whole chain: a client reads the finished item (xmllint, GUPnP-AV) with the format
// populator's class, profile and tags; WM texts with markup characters stay text.
TEST_F(PmetadataPopulateFiles, ClientsReadTheFinishedItems) {
    const std::string &python = pu_testing::gi_python("GUPnPAV 1.0");
    ASSERT_FALSE(python.empty()) << "GUPnP-AV for Python is missing: install python3-gi and "
                                    "gir1.2-gupnp-av-1.0 (scripts/install-deps)";
    const std::string peer = std::string(PU_TEST_SOURCE_DIR) + "/../../av/tests/gupnp_av_peer.py";
    for (const fixture_file &f : files_) {
        SCOPED_TRACE(f.name);
        pmedia_metadata *m = nullptr;
        xmlDoc *doc = populate(f, &m, true);
        ASSERT_NE(doc, nullptr);
        const std::string info = res_attr(doc, "protocolInfo");
        const std::string text = populate_test::dump(doc);
        ASSERT_TRUE(populate_test::well_formed(*dir_, doc)) << text;
        // The first res comes from the format populator and the second from the internal-resource
        // one, which runs last. This is expected of every file, not only WM ones.
        EXPECT_EQ(populate_test::res_count(doc), 2u) << text;
        EXPECT_EQ(res_attr(doc, "protocolInfo", 1).rfind("internal:", 0), 0u) << text;
        pu_testing::write_file(dir_->file("item.xml"), text);
        int status = -1;
        const std::string parsed = run_command(python + " " + shell_quote(peer) + " parse < " +
                                                   shell_quote(dir_->file("item.xml")) + " 2>&1",
                                               &status);
        ASSERT_EQ(status, 0) << parsed;
        EXPECT_NE(parsed.find("\"id\": \"FS-7\""), std::string::npos) << parsed;
        const std::string pn = pn_of(info);
        if (pn != "-") {
            EXPECT_NE(parsed.find("DLNA.ORG_PN=" + pn), std::string::npos) << parsed;
        }
        // The prefix match also accepts a WMA type followed by parameters; the WMV type must match
        // exactly.
        if (f.mime.rfind("audio/x-ms-wma", 0) == 0 || f.mime == "video/x-ms-wmv") {
            EXPECT_EQ(element(doc, "dc:description"), "A <b>&amp; description");
            EXPECT_EQ(element(doc, "dc:creator"), "An author");
            EXPECT_NE(parsed.find("\"title\": \"A WM title\""), std::string::npos) << parsed;
            // local-name() matches desc in whatever namespace it stands, so no prefix has to be
            // registered. string() yields the text of the first match, or an empty string when
            // there is none.
            EXPECT_EQ(populate_test::xpath(*dir_, doc,
                                           "string(//*[local-name()='desc'][@id='Artist']/*)"),
                      "An author");
        }
        if (f.name == "bl30_vga.mp4") {
            EXPECT_EQ(element(doc, "upnp:artist"), "An artist");
            EXPECT_EQ(element(doc, "upnp:album"), "An album");
            EXPECT_EQ(element(doc, "upnp:genre"), "Test");
            EXPECT_EQ(element(doc, "upnp:originalTrackNumber"), "3");
            // The tagged day, not the file's time, which the common populator only adds
            // without one.
            EXPECT_EQ(element(doc, "dc:date"), "2004-05-06T00:00:00.000");
        }
        xmlFreeDoc(doc);
        m->free(m);
    }
}

}  // namespace
