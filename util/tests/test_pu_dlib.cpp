// Loading shared libraries by path and by bare name, symbol lookup and unloading.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/pu_emulation.h"
#include "testing/pu_test_support.h"
#include "util/pu_dlib.h"
#include "util/pu_log.h"

namespace {

typedef int (*twice_fn)(int);

const char kSamplePath[] = PU_DLIB_SAMPLE_DIR "/libpudlibsample.so";

// Loads the sample library under the given name and checks what it exports.
bool sample_works(const char *name) {
    pu_dlib lib = nullptr;
    if (!pu_dlib_load(&lib, name) || lib == nullptr) return false;
    twice_fn twice = reinterpret_cast<twice_fn>(pu_dlib_name(lib, "pu_dlib_sample_twice"));
    const int *value = static_cast<const int *>(pu_dlib_name(lib, "pu_dlib_sample_value"));
    const bool ok = twice != nullptr && twice(21) == 42 && value != nullptr && *value == 42 &&
                    pu_dlib_name(lib, "no_such_symbol") == nullptr;
    return pu_dlib_free(lib) && ok;
}

TEST(DlibTest, LoadByPathUnchanged) {
    EXPECT_TRUE(sample_works(kSamplePath));
}

void load_bare_name_and_exit() {
    exit(sample_works("pudlibsample") ? 0 : 1);
}

TEST(DlibTest, BareNameIsSearchedOnTheLibraryPath) {
    // The loader reads the library path when a program starts, so the check runs in a fresh
    // copy of this program started with the sample's directory on it.
    setenv("LD_LIBRARY_PATH", PU_DLIB_SAMPLE_DIR, 1);
    pu_testing::use_threadsafe_death_tests();
    EXPECT_EXIT(load_bare_name_and_exit(), testing::ExitedWithCode(0), testing::_);
    unsetenv("LD_LIBRARY_PATH");
}

TEST(DlibTest, BareNameBecomesLibNameSo) {
    // zlib's development link libz.so is on the platform's library path.
    pu_dlib lib = nullptr;
    ASSERT_TRUE(pu_dlib_load(&lib, "z"));
    EXPECT_NE(pu_dlib_name(lib, "zlibVersion"), nullptr);
    EXPECT_TRUE(pu_dlib_free(lib));
}

std::string g_logged;

void capture(uint32_t level, int, const char *tag, const char *format, va_list args, void *) {
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    g_logged += std::to_string(level) + ":" + (tag ? tag : "") + ":" + line + "\n";
}

TEST(DlibTest, FailuresAreReportedAndLogged) {
    pu_log_reset();
    pu_log_set_level(PU_LOG_LEVEL_WARNING);
    pu_log_callback cb = {capture, nullptr, nullptr, nullptr};
    ASSERT_TRUE(pu_log_set_callback(&cb));
    g_logged.clear();

    pu_dlib lib = reinterpret_cast<pu_dlib>(1);
    EXPECT_FALSE(pu_dlib_load(&lib, "pu_no_such_library"));
    EXPECT_EQ(lib, nullptr);
    EXPECT_NE(g_logged.find("2:dlib:cannot load libpu_no_such_library.so"), std::string::npos)
        << g_logged;
    // A name with a "/" is used unchanged: no "lib" prefix, no ".so" suffix.
    EXPECT_FALSE(pu_dlib_load(&lib, "./pudlibsample"));
    EXPECT_NE(g_logged.find("cannot load ./pudlibsample:"), std::string::npos) << g_logged;
    pu_log_reset();

    EXPECT_FALSE(pu_dlib_free(nullptr));
    EXPECT_EQ(pu_dlib_name(nullptr, "x"), nullptr);
}

}  // namespace

namespace {

// The plug-in file check on each kind of directory entry: what is refused, and whether the
// refusal came from examining the file or from not being able to.
TEST(DlibTest, PluginFileCheck) {
    pu_testing::scratch_dir dir;
    namespace fs = std::filesystem;
    fs::copy_file(kSamplePath, dir.file("good.so"));
    fs::copy_file(kSamplePath, dir.file("loose.so"));
    chmod(dir.file("loose.so").c_str(), 0620);
    fs::copy_file(kSamplePath, dir.file("library.txt"));
    fs::create_symlink(dir.file("good.so"), dir.file("link.so"));
    fs::create_directory(dir.file("folder.so"));
    ASSERT_EQ(0, mkfifo(dir.file("pipe.so").c_str(), 0600));
    const struct {
        const char *name;
        bool ok;
        bool examined;
    } cases[] = {
        {"good.so", true, true},      {"loose.so", false, true},  {"library.txt", false, true},
        {"link.so", false, true},     {"folder.so", false, true}, {"pipe.so", false, true},
        {"missing.so", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pu_bool examined = !c.examined;
        EXPECT_EQ(c.ok, pu_dlib_plugin_file_ok(dir.file(c.name).c_str(), "test", &examined));
        EXPECT_EQ(c.examined, examined);
    }
    EXPECT_FALSE(pu_dlib_plugin_file_ok(nullptr, "test", nullptr));
    // The descriptor form refuses the same files and keeps the accepted one open.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = pu_dlib_plugin_file_open(dir.file(c.name).c_str(), "test");
        EXPECT_EQ(c.ok, fd >= 0);
        if (fd >= 0) close(fd);
    }
}

TEST(DlibTest, PluginFolderOthersMayWriteIsRefused) {
    pu_testing::scratch_dir dir;
    const struct {
        mode_t mode;
        bool opened;
    } cases[] = {{0755, true}, {0775, true}, {0700, true}, {0777, false}, {01777, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(0, chmod(dir.path().c_str(), c.mode));
        pu_bool refused = c.opened;
        pu_dir d = pu_dlib_plugin_dir_open((dir.path() + "/").c_str(), "test", &refused);
        EXPECT_EQ(c.opened, d != nullptr);
        EXPECT_EQ(!c.opened, refused);
        if (d != nullptr) pu_dir_close(d);
    }
    chmod(dir.path().c_str(), 0700);
    pu_bool refused = true;
    EXPECT_EQ(nullptr, pu_dlib_plugin_dir_open(dir.file("missing").c_str(), "test", &refused));
    EXPECT_FALSE(refused);
    // A file is no folder.
    std::filesystem::copy_file(kSamplePath, dir.file("a.so"));
    EXPECT_EQ(nullptr, pu_dlib_plugin_dir_open(dir.file("a.so").c_str(), "test", &refused));
}

int sample_value(pu_dlib lib) {
    const int *value = static_cast<const int *>(pu_dlib_name(lib, "pu_dlib_sample_value"));
    return value == nullptr ? -1 : *value;
}

// The file loaded is the one behind the descriptor: replacing the path after the check loads
// nothing else, and a descriptor number that an earlier plug-in was loaded through gives the
// new file, not the earlier library again.
TEST(DlibTest, LoadThroughTheExaminedDescriptor) {
    pu_testing::scratch_dir dir;
    namespace fs = std::filesystem;
    fs::copy_file(kSamplePath, dir.file("a.so"));
    fs::copy_file(kSamplePath, dir.file("b.so"));
    int fd = pu_dlib_plugin_file_open(dir.file("a.so").c_str(), "test");
    ASSERT_GE(fd, 0);
    // The path now names a file that is no library at all.
    ASSERT_EQ(0, unlink(dir.file("a.so").c_str()));
    pu_testing::write_file(dir.file("a.so"), "not a library");
    pu_dlib a = nullptr;
    ASSERT_TRUE(pu_dlib_load_fd(&a, fd, dir.file("a.so").c_str()));
    EXPECT_EQ(sample_value(a), 42);
    const int number = fd;
    close(fd);

    int b_fd = pu_dlib_plugin_file_open(dir.file("b.so").c_str(), "test");
    ASSERT_GE(b_fd, 0);
    if (b_fd != number) {
        ASSERT_EQ(number, dup2(b_fd, number));
        close(b_fd);
    }
    pu_dlib b = nullptr;
    ASSERT_TRUE(pu_dlib_load_fd(&b, number, dir.file("b.so").c_str()));
    EXPECT_NE(a, b);
    EXPECT_NE(pu_dlib_name(a, "pu_dlib_sample_value"), pu_dlib_name(b, "pu_dlib_sample_value"));
    close(number);
    EXPECT_TRUE(pu_dlib_free(b));
    EXPECT_TRUE(pu_dlib_free(a));

    // A descriptor of something that is no library fails with a warning naming the path.
    int text_fd = open(dir.file("a.so").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(text_fd, 0);
    pu_dlib none = reinterpret_cast<pu_dlib>(1);
    EXPECT_FALSE(pu_dlib_load_fd(&none, text_fd, dir.file("a.so").c_str()));
    EXPECT_EQ(none, nullptr);
    close(text_fd);
    EXPECT_FALSE(pu_dlib_load_fd(&none, -1, "x"));
}

}  // namespace
