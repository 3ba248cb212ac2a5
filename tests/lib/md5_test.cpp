#include "lib/md5.h"

#include "lib/error_numbers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct RfcCase {
    const char* message;
    const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const RfcCase RFC_SUITE[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, RfcSuite) {
    for (const RfcCase& c : RFC_SUITE) {
        char out[MD5_TEXT_SIZE];
        int length = static_cast<int>(strlen(c.message));
        EXPECT_EQ(md5_block(reinterpret_cast<const unsigned char*>(c.message), length, out, sizeof(out)), 0);
        EXPECT_STREQ(out, c.digest) << '"' << c.message << '"';
        EXPECT_EQ(md5_string(c.message), c.digest);
    }
}

// Appending in pieces of every size must give the one-shot digest; lengths
// around 55, 56 and 64 bytes exercise the padding into a second block.
TEST(Md5, IncrementalAppendMatchesOneShot) {
    std::string data;
    for (int i = 0; i < 300; i++) data += static_cast<char>(i * 7 + 3);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data.data());
    for (size_t length : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 300u}) {
        std::string whole = md5_string(bytes, static_cast<int>(length));
        for (size_t piece = 1; piece <= 70; piece += 3) {
            MD5_STATE state;
            md5_init(state);
            for (size_t at = 0; at < length; at += piece) {
                md5_append(state, bytes + at, std::min(piece, length - at));
            }
            unsigned char digest[16];
            md5_finish(state, digest);
            char text[MD5_TEXT_SIZE];
            for (int i = 0; i < 16; i++) snprintf(text + 2 * i, 3, "%02x", digest[i]);
            EXPECT_EQ(text, whole) << "length " << length << " piece " << piece;
        }
    }
    // A million 'a' is the usual long-message check.
    std::string million(1000000, 'a');
    EXPECT_EQ(md5_string(million), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5, ShortBufferIsCutNotOverrun) {
    char out[20];
    memset(out, 'Z', sizeof(out));
    EXPECT_EQ(md5_block(reinterpret_cast<const unsigned char*>("abc"), 3, out, 17), ERR_BUFFER_OVERFLOW);
    EXPECT_STREQ(out, "900150983cd24fb0");
    EXPECT_EQ(out[17], 'Z');
}

class Md5FileTest : public ::testing::Test {
protected:
    std::string path;
    void SetUp() override {
        char tmpl[] = "/tmp/md5_test.XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path = tmpl;
    }
    void TearDown() override { unlink(path.c_str()); }
    void put(const std::string& bytes) {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
};

TEST_F(Md5FileTest, PlainFile) {
    std::string data(10000, 0);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i % 251);
    put(data);
    char out[MD5_TEXT_SIZE];
    double nbytes = -1;
    EXPECT_EQ(md5_file(path.c_str(), out, sizeof(out), nbytes, false), 0);
    EXPECT_EQ(out, md5_string(data));
    EXPECT_EQ(nbytes, 10000);
}

TEST_F(Md5FileTest, GzipHeaderIsCountedButNotDigested) {
    const std::string header("\x1f\x8b\x08\x00\x12\x34\x56\x78\x00\x03", 10);
    const std::string body = "compressed bytes would be here";
    put(header + body);
    char out[MD5_TEXT_SIZE];
    double nbytes = -1;
    EXPECT_EQ(md5_file(path.c_str(), out, sizeof(out), nbytes, true), 0);
    EXPECT_EQ(out, md5_string(body));
    EXPECT_EQ(nbytes, header.size() + body.size());

    const std::string not_gzip[] = {
        std::string("\x1f\x8b\x09\x00\x00\x00\x00\x00\x00\x03rest", 14),  // not deflate
        "plain text, long enough",
        std::string("\x1f\x8b\x08\x00", 4),  // header cut short
    };
    for (const std::string& bytes : not_gzip) {
        put(bytes);
        nbytes = -1;
        EXPECT_EQ(md5_file(path.c_str(), out, sizeof(out), nbytes, true), ERR_BAD_FORMAT);
        EXPECT_EQ(nbytes, 0);
    }
}

TEST(Md5File, MissingFileReportsTwoLines) {
    char out[MD5_TEXT_SIZE];
    double nbytes = -1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(md5_file("/nonexistent/file", out, sizeof(out), nbytes, false), ERR_FOPEN);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "md5_file: can't open /nonexistent/file\nmd5_file: No such file or directory\n");
    EXPECT_EQ(nbytes, 0);
}

}  // namespace
