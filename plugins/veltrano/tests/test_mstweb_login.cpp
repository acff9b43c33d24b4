// The password store, sessions, failed-login waits and the rating lock: argon2id strings that
// python3-argon2 verifies, the legacy SHA-1 file that is read once and rewritten, session ids
// and their files, expiry at 3600 seconds, and the waits after five failed logins.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "plugins/veltrano/mstweb_model_login.h"
#include "plugins/veltrano/mstweb_sha1.h"
#include "testing/pu_test_support.h"
#include "util/pu_alloc.h"

namespace {

using pu_testing::read_file;
using pu_testing::shell_quote;
using pu_testing::write_file;

// Gives two lower-case digits for each byte, high half first, so 0xda becomes "da". That is the
// form sha1sum prints, which lets the results be compared as text.
std::string hex(const uint8_t *p, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(kHex[p[i] >> 4]);
        s.push_back(kHex[p[i] & 15]);
    }
    return s;
}

// Empty text skips the loop, so the digest is then that of no input at all.
std::string sha1_hex(const std::string &text) {
    mstweb_sha1 c;
    sha1_init(&c);
    // Written in uneven pieces, so that block boundaries fall inside a write.
    for (size_t at = 0; at < text.size(); at += 7) {
        // SHA-1 works on blocks of 64 bytes and 7 does not divide 64: the piece that starts at 63
        // puts one byte in the first block and six in the second. The minimum shortens the last
        // piece, so "abc" is written as 3 bytes.
        sha1_write(&c, text.data() + at, std::min<size_t>(7, text.size() - at));
    }
    uint8_t d[MSTWEB_SHA1_SIZE];
    sha1_final(&c, d);
    return hex(d, sizeof d);
}

// A file that cannot be examined gives 0, so a missing file fails the comparisons with 0600 and
// 0700. The mask drops the file type bits.
mode_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class MstwebLogin : public ::testing::Test {
protected:
    // Each test has its own fixture object and so its own scratch directory. The failed-login
    // table takes no directory and lives in the process, so it has to be cleared here or one
    // test's failures would delay the next test's logins.
    void SetUp() override {
        dir_ = scratch_.file("config");
        ASSERT_TRUE(mstweb_model_login_prepare_dir(dir_.c_str()));
        mstweb_model_login_throttle_clear();
    }
    std::string password_file() const { return dir_ + "/login/password"; }
    pu_testing::scratch_dir scratch_;
    std::string dir_;
};

// The 56-byte vector makes the padding spill into a second block, since 56 bytes, the marker byte
// and the 8-byte length come to 65.
TEST(MstwebSha1, MatchesTheStandardVectorsAndSha1sum) {
    EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // 1000 bytes fill 15 blocks and leave 40 bytes over, so this covers many blocks and a partial
    // one.
    const std::string long_text(1000, 'x');
    const std::string tool =
        pu_testing::run_command("printf %s " + shell_quote(long_text) + " | sha1sum");
    // sha1sum prints a file name after the digest, so only the first 40 characters are compared.
    EXPECT_EQ(sha1_hex(long_text), tool.substr(0, 40));
}

TEST_F(MstwebLogin, PasswordsAreStoredAsArgon2idThatPythonVerifies) {
    ASSERT_TRUE(mstweb_model_login_set_password(dir_.c_str(), "Secret123"));
    const std::string stored = read_file(password_file());
    // The 31 characters are the algorithm, its version and the cost settings up to the salt.
    // Changing the memory, passes or lanes used for new passwords needs a change here too.
    EXPECT_EQ(stored.compare(0, 31, "$argon2id$v=19$m=19456,t=2,p=1$"), 0) << stored;
    EXPECT_EQ(stored.find("Secret123"), std::string::npos);
    EXPECT_EQ(mode_of(password_file()), 0600u);
    // No temporary file may stay beside the password file once it has been set.
    EXPECT_FALSE(pu_testing::file_exists(password_file() + ".tmp"));

    int status = -1;
    // Cuts at a line end if there is one, since the verifier expects the bare hash; without one
    // the whole text is kept. The hash is quoted for the shell, which would otherwise expand its
    // dollar signs.
    std::string hash = stored.substr(0, stored.find('\n'));
    pu_testing::run_command(
        "/usr/bin/python3 -c 'import sys, argon2; argon2.PasswordHasher().verify(sys.argv[1], "
        "sys.argv[2])' " +
            shell_quote(hash) + " Secret123",
        &status);
    EXPECT_EQ(status, 0) << "python3-argon2 does not verify " << hash;

    pu_bool match = false;
    // The return value tells whether the check could be made, and match tells whether the password
    // is right. A wrong password is therefore true with match false, while a null password returns
    // false.
    ASSERT_TRUE(mstweb_model_login_check_password(dir_.c_str(), "Secret123", &match));
    EXPECT_TRUE(match);
    ASSERT_TRUE(mstweb_model_login_check_password(dir_.c_str(), "Secret124", &match));
    EXPECT_FALSE(match);
    EXPECT_FALSE(mstweb_model_login_check_password(dir_.c_str(), nullptr, &match));
    // A second hash of the same password has its own salt.
    ASSERT_TRUE(mstweb_model_login_set_password(dir_.c_str(), "Secret123"));
    // The salt is part of the stored text, so the same password must give a different file.
    EXPECT_NE(read_file(password_file()), stored);
}

// Covers the move from the old format to the new one. The password is known only while a login is
// being checked, so a correct login is the moment when the new hash can be written.
TEST_F(MstwebLogin, ALegacyDigestIsReadOnceAndRewritten) {
    int status = -1;
    // xxd turns the hexadecimal output back into bytes, because the old file holds the bare
    // 20-byte digest and not its 40 digits. The size check below makes sure the tools produced
    // that.
    pu_testing::run_command(
        "printf %s oldpass1 | sha1sum | xxd -r -p > " + shell_quote(password_file()), &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(read_file(password_file()).size(), 20u);
    // Starts as true so that the false expected below has to be written by the check.
    pu_bool match = true;
    ASSERT_TRUE(mstweb_model_login_check_password(dir_.c_str(), "oldpass2", &match));
    EXPECT_FALSE(match);
    EXPECT_EQ(read_file(password_file()).size(), 20u) << "a wrong password changes nothing";
    ASSERT_TRUE(mstweb_model_login_check_password(dir_.c_str(), "oldpass1", &match));
    EXPECT_TRUE(match);
    EXPECT_EQ(read_file(password_file()).compare(0, 10, "$argon2id$"), 0);
    EXPECT_EQ(mode_of(password_file()), 0600u);
    // The file now holds an argon2id string, so this second check of the same password goes
    // through the new format.
    ASSERT_TRUE(mstweb_model_login_check_password(dir_.c_str(), "oldpass1", &match));
    EXPECT_TRUE(match);
}

TEST_F(MstwebLogin, OtherPasswordFilesCannotBeChecked) {
    pu_bool match = true;
    // No password has been set yet, so there is no file to check against.
    EXPECT_FALSE(mstweb_model_login_check_password(dir_.c_str(), "whatever1", &match));
    // 19 and 21 bytes lie on either side of the 20 of an old digest, and the last text is of
    // another argon2 kind. None may be taken for a password file.
    for (const std::string &content : {std::string(19, 'x'), std::string(21, 'x'),
                                       std::string("$argon2i$v=19$m=16,t=2,p=1$c2FsdA$aGFzaA")}) {
        ASSERT_TRUE(write_file(password_file(), content));
        EXPECT_FALSE(mstweb_model_login_check_password(dir_.c_str(), "whatever1", &match))
            << content;
        // match has to be false as well, so that a caller who looks at it alone still refuses the
        // login.
        EXPECT_FALSE(match);
    }
}

// Tries both ends of the range: 8 and 128 characters pass, 7 and 129 do not.
TEST(MstwebPassword, NewPasswordsAreEightToOneHundredTwentyEightLettersOrDigits) {
    for (const std::string &ok : {std::string("abcd1234"), std::string(128, 'Z')}) {
        EXPECT_TRUE(mstweb_model_login_password_is_acceptable(ok.c_str())) << ok;
    }
    // The two bytes after "abcd" in the fifth text are a UTF-8 letter, which shows that letters
    // outside ASCII are refused. The literal is split there because a hexadecimal escape would
    // otherwise take in the digits that follow.
    for (const std::string &bad : {std::string("abc1234"), std::string(129, 'a'),
                                   std::string("abcd-1234"), std::string("abcd 1234"),
                                   std::string("abcd\xc3\xa9"
                                               "1234"),
                                   std::string("")}) {
        EXPECT_FALSE(mstweb_model_login_password_is_acceptable(bad.c_str())) << bad;
    }
}

// Each generated id is handed over to the caller, who releases it with pu_alloc_free.
TEST_F(MstwebLogin, SessionsAreRandomV4IdsWithPrivateFilesAndTokens) {
    char *a = nullptr;
    char *b = nullptr;
    ASSERT_TRUE(mstweb_model_session_generate(dir_.c_str(), &a));
    ASSERT_TRUE(mstweb_model_session_generate(dir_.c_str(), &b));
    EXPECT_TRUE(mstweb_model_session_id_is_well_formed(a)) << a;
    EXPECT_STRNE(a, b);
    // A session is a file named after its id. Both it and the directory are closed to other users,
    // since reading the names would be enough to learn the ids.
    EXPECT_EQ(mode_of(dir_ + "/session"), 0700u);
    EXPECT_EQ(mode_of(dir_ + "/session/" + a), 0600u);
    EXPECT_TRUE(mstweb_model_session_is_valid(dir_.c_str(), a));

    pu_uchar_array token;
    pu_uchar_array_init(&token);
    ASSERT_TRUE(mstweb_model_session_get_csrf_token(dir_.c_str(), a, &token));
    EXPECT_EQ(pu_array_count(&token), static_cast<uint32_t>(MSTWEB_CSRF_TOKEN_LENGTH));
    pu_uchar_array free_pass;
    pu_uchar_array_init(&free_pass);
    // The free pass has no generated session behind it, yet it gets a token of the same length, so
    // requests from the box itself can carry one as well.
    ASSERT_TRUE(mstweb_model_session_get_csrf_token(dir_.c_str(), MSTWEB_FREE_PASS, &free_pass));
    EXPECT_EQ(pu_array_count(&free_pass), static_cast<uint32_t>(MSTWEB_CSRF_TOKEN_LENGTH));
    pu_array_free(&token);
    pu_array_free(&free_pass);

    ASSERT_TRUE(mstweb_model_session_remove(dir_.c_str(), a));
    EXPECT_FALSE(mstweb_model_session_is_valid(dir_.c_str(), a));
    EXPECT_TRUE(mstweb_model_session_remove(dir_.c_str(), a)) << "a second logout succeeds";
    pu_alloc_free(a);
    pu_alloc_free(b);
}

TEST_F(MstwebLogin, OnlyV4TextNamesASession) {
    // These two files really exist at the places that "../login/x" and the upper-case id lead to.
    // Finding a file is thus not enough; the form of the id has to be checked first.
    ASSERT_TRUE(write_file(dir_ + "/login/x", ""));
    mkdir((dir_ + "/session").c_str(), 0700);
    ASSERT_TRUE(write_file(dir_ + "/session/6F9619FF-8B86-4011-B42D-00C04FC964FF", ""));
    // The near misses differ from a proper id in one respect each: upper-case letters, version
    // digit 1 in "1011" instead of 4, "c42d" where the variant digit must be 8, 9, a or b, and a
    // trailing slash.
    for (const char *bad :
         {"", ".", "..", "../login/password", "../login/x", "free-pass",
          "6F9619FF-8B86-4011-B42D-00C04FC964FF", "6f9619ff-8b86-1011-b42d-00c04fc964ff",
          "6f9619ff-8b86-4011-c42d-00c04fc964ff", "6f9619ff-8b86-4011-b42d-00c04fc964ff/"}) {
        EXPECT_FALSE(mstweb_model_session_is_valid(dir_.c_str(), bad)) << bad;
    }
}

TEST_F(MstwebLogin, SessionsEndThirtySixHundredSecondsAfterLogin) {
    char *older = nullptr;
    char *edge = nullptr;
    ASSERT_TRUE(mstweb_model_session_generate(dir_.c_str(), &older));
    ASSERT_TRUE(mstweb_model_session_generate(dir_.c_str(), &edge));
    // A minute of margin on the valid side keeps the test clear of the second boundary.
    const std::vector<std::pair<char *, int>> ages = {{older, 3601}, {edge, 3540}};
    for (const auto &[id, age] : ages) {
        int status = -1;
        // Age is read from the file's modification time, so moving that back stands in for
        // waiting. 3601 is one second past the limit.
        pu_testing::run_command("touch -d " + shell_quote("-" + std::to_string(age) + " seconds") +
                                    " " + shell_quote(dir_ + "/session/" + id),
                                &status);
        ASSERT_EQ(status, 0);
    }
    EXPECT_FALSE(mstweb_model_session_is_valid(dir_.c_str(), older));
    // Checking an expired session also deletes its file.
    EXPECT_FALSE(pu_testing::file_exists(dir_ + "/session/" + older));
    EXPECT_TRUE(mstweb_model_session_is_valid(dir_.c_str(), edge));
    pu_alloc_free(older);
    pu_alloc_free(edge);
}

// Times are passed in as milliseconds, so nothing sleeps here. Each failure is recorded at the
// same moment, and each wait is counted from there.
TEST_F(MstwebLogin, FailedLoginsWaitDoublingFromOneSecondToFiveMinutes) {
    const char *peer = "10.77.1.2";
    uint64_t now = 1000000;
    // Four failures cause no wait yet.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(mstweb_model_login_throttle_allows(peer, now));
        mstweb_model_login_throttle_record(peer, false, now);
    }
    EXPECT_TRUE(mstweb_model_login_throttle_allows(peer, now));
    mstweb_model_login_throttle_record(peer, false, now);  // the fifth
    EXPECT_FALSE(mstweb_model_login_throttle_allows(peer, now + 999));
    EXPECT_TRUE(mstweb_model_login_throttle_allows(peer, now + 1000));
    // The sixth failure doubles the wait from 1000 to 2000.
    mstweb_model_login_throttle_record(peer, false, now);
    EXPECT_FALSE(mstweb_model_login_throttle_allows(peer, now + 1999));
    EXPECT_TRUE(mstweb_model_login_throttle_allows(peer, now + 2000));
    // Twenty more failures would double the wait far beyond the limit; it stays at 300000, which
    // is five minutes.
    for (int i = 0; i < 20; ++i) mstweb_model_login_throttle_record(peer, false, now);
    EXPECT_FALSE(mstweb_model_login_throttle_allows(peer, now + 299999));
    EXPECT_TRUE(mstweb_model_login_throttle_allows(peer, now + 300000));
    EXPECT_TRUE(mstweb_model_login_throttle_allows("10.77.1.3", now)) << "other peers unaffected";
    mstweb_model_login_throttle_record(peer, true, now + 300000);
    EXPECT_TRUE(mstweb_model_login_throttle_allows(peer, now + 300000));

    // 256 addresses are kept: the oldest is dropped for a new one.
    for (int i = 0; i < 5; ++i) mstweb_model_login_throttle_record(peer, false, now);
    // With the peer's own entry these are one address more than the table holds. The peer being
    // allowed again below shows that its entry went.
    for (unsigned i = 0; i < MSTWEB_LOGIN_ADDRESSES; ++i) {
        mstweb_model_login_throttle_record(("10.78.0." + std::to_string(i)).c_str(), false, now);
    }
    EXPECT_TRUE(mstweb_model_login_throttle_allows(peer, now));
}

// The run file names the current run and rating/enable holds the lock. A lock for one run counts
// while the two agree, and a persistent one outlives a change of run.
TEST_F(MstwebLogin, RatingLockFollowsTheRunFile) {
    ASSERT_TRUE(write_file(dir_ + "/run", "abcdefgh"));
    // Both start as true so that a false has to be written by the call. With no lock file the
    // answer is "not enabled", which is not an error.
    pu_bool enabled = true, persistent = true;
    ASSERT_TRUE(mstweb_model_rating_is_enabled(dir_.c_str(), &enabled, &persistent));
    EXPECT_FALSE(enabled);
    ASSERT_TRUE(mstweb_model_rating_enable(dir_.c_str(), true, false));
    // The first four characters of the run file are what the lock stores: "abcdefgh" gives "abcd".
    EXPECT_EQ(read_file(dir_ + "/rating/enable"), "abcd");
    ASSERT_TRUE(mstweb_model_rating_is_enabled(dir_.c_str(), &enabled, &persistent));
    EXPECT_TRUE(enabled);
    EXPECT_FALSE(persistent);
    ASSERT_TRUE(write_file(dir_ + "/run", "wxyz"));
    ASSERT_TRUE(mstweb_model_rating_is_enabled(dir_.c_str(), &enabled, &persistent));
    EXPECT_FALSE(enabled) << "a new run ends a lock for one run";
    ASSERT_TRUE(mstweb_model_rating_enable(dir_.c_str(), true, true));
    ASSERT_TRUE(mstweb_model_rating_is_enabled(dir_.c_str(), &enabled, &persistent));
    EXPECT_TRUE(enabled && persistent);
    // A lock file of the wrong length gives no answer at all, but switching the lock off below
    // still removes it.
    ASSERT_TRUE(write_file(dir_ + "/rating/enable", "toolong"));
    EXPECT_FALSE(mstweb_model_rating_is_enabled(dir_.c_str(), &enabled, &persistent));
    ASSERT_TRUE(mstweb_model_rating_enable(dir_.c_str(), false, false));
    EXPECT_FALSE(pu_testing::file_exists(dir_ + "/rating/enable"));
    // Two characters are too few for the four a lock needs, so enabling fails.
    ASSERT_TRUE(write_file(dir_ + "/run", "ab"));
    EXPECT_FALSE(mstweb_model_rating_enable(dir_.c_str(), true, false));

    // The rating password has its own file and is stored in the same argon2id form as the login
    // password.
    ASSERT_TRUE(mstweb_model_rating_set_password(dir_.c_str(), "Rating42x"));
    pu_bool match = false;
    ASSERT_TRUE(mstweb_model_rating_check_password(dir_.c_str(), "Rating42x", &match));
    EXPECT_TRUE(match);
    EXPECT_EQ(read_file(dir_ + "/rating/password").compare(0, 10, "$argon2id$"), 0);
}

}  // namespace
