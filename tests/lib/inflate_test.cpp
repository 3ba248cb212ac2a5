#include "lib/inflate.h"

#include "lib/error_numbers.h"
#include "tests/file_text.h"
#include "tests/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace {

const unsigned char* bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The system's gzip tool makes the compressed inputs, so the decoder is held
// against an independent encoder at every level.
std::string gzip_of(const std::string& text, int level) {
    TempDir dir("inflate_test");
    write_text(dir.file("in"), text);
    std::string cmd = "gzip -c -" + std::to_string(level) + " < '" + dir.file("in") + "' > '" + dir.file("in.gz") + "'";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return read_text(dir.file("in.gz"));
}

std::string log_text(size_t size) {
    std::string s;
    std::mt19937 rng(7);
    for (int i = 0; s.size() < size; i++) {
        s += "2026-12-24 13:39:" + std::to_string(10 + rng() % 50) + " (" + std::to_string(10000 + rng() % 3) +
             "): Creating new snapshot for VM.\n";
        if (i % 7 == 0) s += "00:00:01.020002 CPUM: execution cap set to " + std::to_string(rng() % 100) + "%\n";
    }
    s.resize(size);
    return s;
}

std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

std::string gunzipped(const std::string& gz, int& rc, size_t max_out = SIZE_MAX) {
    std::string out;
    rc = gunzip(bytes(gz), gz.size(), out, max_out);
    return out;
}

struct TextCase {
    const char* name;
    std::string text;
};

TEST(Gunzip, DecodesWhatGzipWritesAtEveryLevel) {
    const TextCase cases[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"short line (fixed codes)", "called zelka_finish(0)\n"},
        {"a run of one byte (overlapping copy)", std::string(100000, 'a')},
        {"log text (dynamic codes, long matches)", log_text(300000)},
        {"random bytes (stored blocks)", random_bytes(150000, 1)},
        {"text then random bytes", log_text(70000) + random_bytes(70000, 2) + log_text(5000)},
    };
    for (const TextCase& c : cases) {
        for (int level : {1, 6, 9}) {
            int rc = -1;
            std::string out = gunzipped(gzip_of(c.text, level), rc);
            EXPECT_EQ(rc, 0) << c.name << " level " << level;
            EXPECT_TRUE(out == c.text) << c.name << " level " << level << ": " << out.size() << " bytes";
        }
    }
}

TEST(Gunzip, ReadsEveryMemberAndIgnoresTrailingData) {
    std::string a = log_text(20000), b = "second member\n";
    int rc = -1;
    EXPECT_EQ(gunzipped(gzip_of(a, 6) + gzip_of(b, 1), rc), a + b);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(gunzipped(gzip_of(b, 6) + std::string(16, '\0'), rc), b);
    EXPECT_EQ(rc, 0);
}

TEST(Gunzip, SkipsOptionalHeaderFields) {
    std::string text = "with header fields\n";
    std::string plain = gzip_of(text, 6);
    ASSERT_EQ(plain[3], 0);  // no flags: from standard input gzip stores no name
    // FEXTRA, FNAME, FCOMMENT and FHCRC, in the order the format puts them.
    std::string header = plain.substr(0, 10);
    header[3] = 4 | 8 | 16 | 2;
    header += std::string("\x03\x00xyz", 5) + std::string("stderr.txt\0", 11) + std::string("a comment\0", 10) + "hc";
    int rc = -1;
    EXPECT_EQ(gunzipped(header + plain.substr(10), rc), text);
    EXPECT_EQ(rc, 0);
}

TEST(Gunzip, RefusesDamagedOrCutData) {
    std::string text = log_text(200000);
    std::string gz = gzip_of(text, 6);
    std::string bad_crc = gz, bad_size = gz, bad_method = gz, bad_flags = gz;
    bad_crc[gz.size() - 8] ^= 1;
    bad_size[gz.size() - 1] ^= 1;
    bad_method[2] = 7;
    bad_flags[3] = static_cast<char>(0x20);
    const TextCase cases[] = {
        {"cut in the header", gz.substr(0, 6)},
        {"cut in the data", gz.substr(0, gz.size() / 2)},
        {"cut in the trailer", gz.substr(0, gz.size() - 3)},
        {"wrong CRC", bad_crc},
        {"wrong length", bad_size},
        {"unknown method", bad_method},
        {"reserved flag", bad_flags},
        {"not gzip at all", "plain text\n"},
    };
    for (const TextCase& c : cases) {
        int rc = 0;
        std::string out = gunzipped(c.text, rc);
        EXPECT_EQ(rc, ERR_BAD_FORMAT) << c.name;
        // What was decoded before the damage is the start of the text.
        EXPECT_EQ(out, text.substr(0, out.size())) << c.name;
    }
}

TEST(Gunzip, StopsAtTheOutputLimit) {
    std::string text(1 << 20, 'z');
    int rc = 0;
    std::string out = gunzipped(gzip_of(text, 9), rc, 4096);
    EXPECT_EQ(rc, ERR_BUFFER_OVERFLOW);
    EXPECT_LE(out.size(), 4096u);
    gunzipped(gzip_of(text, 9), rc, text.size());
    EXPECT_EQ(rc, 0);
}

// Writes deflate bits: fields least significant bit first, Huffman codes
// most significant bit first.
struct BitWriter {
    std::string out;
    unsigned bit = 0;
    void put(uint32_t value, int n) {
        for (int i = 0; i < n; i++) {
            if (bit == 0) out += '\0';
            if ((value >> i) & 1) out.back() = static_cast<char>(out.back() | 1 << bit);
            bit = (bit + 1) & 7;
        }
    }
    void code(uint32_t code, int n) {
        for (int i = n - 1; i >= 0; i--) put((code >> i) & 1, 1);
    }
};

TEST(InflateRaw, HandMadeStreams) {
    struct Case {
        const char* name;
        std::string stream;
        int rc;
        std::string text;
    };
    BitWriter far;  // a match before any text: its distance reaches before the start
    far.put(1, 1);
    far.put(1, 2);
    far.code(1, 7);  // length 3
    far.code(0, 5);  // distance 1
    BitWriter fixed;  // 'A', then a copy of it with length 3 and distance 1, then the end
    fixed.put(1, 1);
    fixed.put(1, 2);
    fixed.code(0x30 + 'A', 8);
    fixed.code(1, 7);
    fixed.code(0, 5);
    fixed.code(0, 7);
    BitWriter reserved;
    reserved.put(1, 1);
    reserved.put(3, 2);
    const Case cases[] = {
        {"stored block", std::string("\x01\x05\x00\xfa\xff", 5) + "hello", 0, "hello"},
        {"stored block then the rest of the input", std::string("\x01\x02\x00\xfd\xff", 5) + "hi+junk", 0, "hi"},
        {"stored block with a wrong complement", std::string("\x01\x05\x00\xfa\xfe", 5) + "hello", ERR_BAD_FORMAT, ""},
        {"stored block longer than the input", std::string("\x01\x09\x00\xf6\xff", 5) + "hello", ERR_BAD_FORMAT, ""},
        {"fixed codes with an overlapping copy", fixed.out, 0, "AAAA"},
        {"distance before the start", far.out, ERR_BAD_FORMAT, ""},
        {"reserved block type", reserved.out, ERR_BAD_FORMAT, ""},
        {"no input", "", ERR_BAD_FORMAT, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        size_t used = 0;
        EXPECT_EQ(inflate_raw(bytes(c.stream), c.stream.size(), out, SIZE_MAX, &used), c.rc) << c.name;
        EXPECT_EQ(out, c.text) << c.name;
    }
    std::string out;
    size_t used = 0;
    std::string stream = std::string("\x01\x02\x00\xfd\xff", 5) + "hi+junk";
    ASSERT_EQ(inflate_raw(bytes(stream), stream.size(), out, SIZE_MAX, &used), 0);
    EXPECT_EQ(used, 7u);
}

TEST(Crc32, KnownValues) {
    EXPECT_EQ(crc32_update(0, bytes(""), 0), 0u);
    EXPECT_EQ(crc32_update(0, bytes("123456789"), 9), 0xcbf43926u);
    uint32_t part = crc32_update(0, bytes("1234"), 4);
    EXPECT_EQ(crc32_update(part, bytes("56789"), 5), 0xcbf43926u);
}

}  // namespace
