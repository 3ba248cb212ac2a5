/*
 * Computes MD5 digests and writes them as hexadecimal text. The callers here run md5_init, then
 * md5_append for each piece of data, then digest_text, which calls md5_finish and formats the
 * result. MD5_STATE carries the four running words, the byte count and the unfinished block
 * between calls, so data may arrive in pieces of any size. process_block does the mixing, one
 * 64-byte block at a time.
 */
#include "lib/md5.h"

#include "lib/error_numbers.h"
#include "lib/filesys.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rotation amounts: one row for each round of 16 steps, its four entries used in turn.
const int SHIFT[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// `n` must lie between 1 and 31, as a shift by 32 is undefined; the amounts in SHIFT run from 4 to
// 23.
uint32_t rotate_left(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

void process_block(uint32_t abcd[4], const unsigned char block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) {
        // Words are little-endian whatever the machine: bytes 01 02 03 04 give 0x04030201.
        x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 |
               uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;
    }
    uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
    for (int i = 0; i < 64; i++) {
        int round = i / 16;
        uint32_t f;
        int g;
        switch (round) {
        // Each round has its own mixing function and its own order of visiting the 16 words. In
        // round 1, i = 16 takes word 81 % 16 = 1 and i = 17 takes word 6.
        case 0: f = (b & c) | (~b & d); g = i; break;
        case 1: f = (b & d) | (c & ~d); g = (5 * i + 1) % 16; break;
        case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
        default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
        }
        uint32_t next = b + rotate_left(a + f + K[i] + x[g], SHIFT[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The result is added to the state from before the block, so each block's outcome depends on
    // all the blocks before it.
    abcd[0] += a;
    abcd[1] += b;
    abcd[2] += c;
    abcd[3] += d;
}

int digest_text(MD5_STATE& state, char* out, int size) {
    unsigned char digest[16];
    md5_finish(state, digest);
    char text[MD5_TEXT_SIZE];
    for (int i = 0; i < 16; i++) snprintf(text + 2 * i, 3, "%02x", digest[i]);
    if (size <= 0) return ERR_BUFFER_OVERFLOW;
    // A short buffer gets as much as fits plus the terminator: size 10 gives 9 digits and a zero.
    // With no room at all nothing is written.
    int n = size < MD5_TEXT_SIZE ? size - 1 : MD5_TEXT_SIZE - 1;
    memcpy(out, text, n);
    out[n] = 0;
    return size < MD5_TEXT_SIZE ? ERR_BUFFER_OVERFLOW : 0;
}

}  // namespace

void md5_init(MD5_STATE& state) {
    state.abcd[0] = 0x67452301;
    state.abcd[1] = 0xefcdab89;
    state.abcd[2] = 0x98badcfe;
    state.abcd[3] = 0x10325476;
    state.count = 0;
}

void md5_append(MD5_STATE& state, const unsigned char* data, size_t count) {
    // The position in the unfinished block is not stored; it follows from the byte count.
    size_t used = state.count % 64;
    state.count += count;
    if (used) {
        size_t take = 64 - used < count ? 64 - used : count;
        memcpy(state.buf + used, data, take);
        data += take;
        count -= take;
        // The block is still not full, so the bytes wait in buf for the next call.
        if (used + take < 64) return;
        process_block(state.abcd, state.buf);
    }
    // Whole blocks are hashed straight from the caller's memory; only the rest is copied to buf.
    for (; count >= 64; data += 64, count -= 64) process_block(state.abcd, data);
    if (count) memcpy(state.buf, data, count);
}

void md5_finish(MD5_STATE& state, unsigned char digest[16]) {
    // Taken before padding, because md5_append adds the padding to the count as well.
    uint64_t bits = state.count * 8;
    static const unsigned char pad[64] = {0x80};
    size_t used = state.count % 64;
    // Pads with 0x80 and zeros until 8 bytes are left in a block for the length. After 3 bytes it
    // adds 53, reaching 56; after 60 bytes it adds 60, reaching 120 and so filling a second block.
    // At least one byte is added, even when 56 are used.
    md5_append(state, pad, used < 56 ? 56 - used : 120 - used);
    unsigned char length[8];
    for (int i = 0; i < 8; i++) length[i] = static_cast<unsigned char>(bits >> (8 * i));
    md5_append(state, length, 8);
    // The state now includes the padding, so it needs md5_init before it can serve another digest.
    for (int i = 0; i < 16; i++) digest[i] = static_cast<unsigned char>(state.abcd[i / 4] >> (8 * (i % 4)));
}

int md5_block(const unsigned char* data, int length, char* out, int size) {
    MD5_STATE state;
    md5_init(state);
    if (length > 0) md5_append(state, data, static_cast<size_t>(length));
    return digest_text(state, out, size);
}

std::string md5_string(const unsigned char* data, int length) {
    char text[MD5_TEXT_SIZE];
    md5_block(data, length, text, sizeof(text));
    return text;
}

std::string md5_string(const std::string& text) {
    return md5_string(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

int md5_file(const char* path, char* out, int size, double& nbytes, bool is_gzip) {
    nbytes = 0;
    FILE* f = zelka_fopen(path, "rb");
    if (!f) {
        // Printing may change errno, so it is kept for perror.
        int err = errno;
        fprintf(stderr, "md5_file: can't open %s\n", path);
        errno = err;
        perror("md5_file");
        return ERR_FOPEN;
    }
    unsigned char buf[4096];
    if (is_gzip) {
        size_t n = fread(buf, 1, 10, f);
        // The gzip signature followed by 8, the deflate method. The read has moved the file past
        // the header, so the loop below starts hashing at byte 10.
        if (n != 10 || buf[0] != 0x1f || buf[1] != 0x8b || buf[2] != 0x08) {
            fclose(f);
            return ERR_BAD_FORMAT;
        }
        nbytes = 10;
    }
    MD5_STATE state;
    md5_init(state);
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        nbytes += static_cast<double>(n);
        md5_append(state, buf, n);
    }
    // fread returns 0 both at the end and on an error; only ferror tells them apart, and it must
    // be asked before fclose.
    bool read_failed = ferror(f) != 0;
    fclose(f);
    if (read_failed) return ERR_FOPEN;
    return digest_text(state, out, size);
}
