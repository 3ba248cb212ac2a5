/*
 * Decompresses DEFLATE data and gzip files held in memory, appending the text to a string. gunzip
 * walks the members of a file: it measures the header, hands the data to inflate_raw, then checks
 * the text against the stored checksum and length. inflate_raw decodes block after block, pulling
 * bits from one BIT_READER and writing to one OUTPUT, both of which carry their state across
 * blocks. On an error the text decoded so far stays in the string, so a caller must look at the
 * return code before using it.
 */
#include "lib/inflate.h"

#include "lib/error_numbers.h"

#include <cstring>

namespace {

// A table entry packs the length into 4 bits, which is enough for 15. The sizes 288 and 32 cover
// the fixed codes, which include a few symbols that inflate_codes refuses.
constexpr int MAX_BITS = 15;
constexpr int FAST_BITS = 10;
constexpr int MAX_LITLEN = 288;
constexpr int MAX_DIST = 32;

// Indexed by symbol minus 257. Symbol 266 gives index 9: base 13 plus one extra bit, so a length
// of 13 or 14.
const uint16_t LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by the distance symbol. Symbol 4 means 5 or 6; symbol 29 reaches furthest, 24577 plus 13
// extra bits, or 32768.
const uint16_t DIST_BASE[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const uint8_t CODE_LENGTH_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Input bits, least significant first. Past the end the reader supplies
// zero bytes and counts them, so a decoder can look ahead freely; `overrun`
// tells whether it has used any of them.
struct BIT_READER {
    const unsigned char* p;
    const unsigned char* end;
    // The next bit is the lowest one. Bits above `count` must be zero, because refill ORs new
    // bytes in there; the shift in drop keeps it so.
    uint64_t bits = 0;
    unsigned count = 0;   // bits held in `bits`
    unsigned padding = 0; // zero bytes added past the end

    void refill() {
        // Stops with 57 to 64 bits held: at a count of 56 one more byte still fits, at 57 it would
        // not.
        while (count <= 56) {
            if (p < end) {
                bits |= static_cast<uint64_t>(*p++) << count;
            } else {
                padding++;
            }
            count += 8;
        }
    }
    uint32_t peek(unsigned n) {
        if (count < n) refill();
        return static_cast<uint32_t>(bits & ((uint64_t(1) << n) - 1));
    }
    // `n` must not exceed `count`, so callers peek first.
    void drop(unsigned n) {
        bits >>= n;
        count -= n;
    }
    uint32_t take(unsigned n) {
        uint32_t v = peek(n);
        drop(n);
        return v;
    }
    // Padding goes in last and so comes out last: with 3 padding bytes (24 bits) and 20 bits left,
    // 4 padding bits have been used.
    bool overrun() const { return count < padding * 8; }
    // Input bytes consumed so far.
    size_t consumed(const unsigned char* start) const {
        // A partly read byte counts as consumed. With 10 bytes loaded, 2 of padding and 35 bits
        // left, the result is 10 + 2 - 4 = 8.
        return static_cast<size_t>(p - start) + padding - count / 8;
    }
};

// A canonical Huffman code: a direct table for codes of up to FAST_BITS
// bits, and the counts and symbols of the canonical order for the rest.
struct HUFFMAN {
    uint16_t fast[1 << FAST_BITS];  // symbol << 4 | length; 0 = longer code
    uint16_t count[MAX_BITS + 1];
    uint16_t symbol[MAX_LITLEN];

    // False for an over-subscribed set of lengths. An incomplete code is
    // accepted; an unused bit pattern is refused when it is met.
    bool build(const uint8_t* lengths, int n) {
        memset(count, 0, sizeof(count));
        for (int i = 0; i < n; i++) count[lengths[i]]++;
        // Length 0 marks a symbol that is not in the code, so it must not take part in the sums
        // below.
        count[0] = 0;
        // `left` is the number of codes still free at each length; every free one splits in two at
        // the next. Three codes of length 1 give 2 - 3 = -1, which is over-subscribed.
        int left = 1;
        for (int len = 1; len <= MAX_BITS; len++) {
            left <<= 1;
            left -= count[len];
            if (left < 0) return false;
        }
        // Sorts the symbols by length, then by value. Lengths 2, 1, 2 for symbols 0, 1, 2 give the
        // order 1, 0, 2 with the codes 0, 10, 11.
        uint16_t offset[MAX_BITS + 2];
        offset[1] = 0;
        for (int len = 1; len <= MAX_BITS; len++) offset[len + 1] = offset[len] + count[len];
        for (int i = 0; i < n; i++) {
            if (lengths[i]) symbol[offset[lengths[i]]++] = static_cast<uint16_t>(i);
        }
        memset(fast, 0, sizeof(fast));
        uint32_t code = 0;
        int index = 0;
        for (int len = 1; len <= FAST_BITS; len++) {
            for (int k = 0; k < count[len]; k++, index++, code++) {
                // Codes arrive with their highest bit first, while the reader puts the first bit
                // lowest, so the code is reversed to serve as an index. It is then repeated for
                // every value of the bits behind it: code 10 becomes 01 and fills slots 1, 5, 9
                // and so on.
                uint32_t reversed = 0;
                for (int b = 0; b < len; b++) reversed |= ((code >> b) & 1) << (len - 1 - b);
                uint16_t entry = static_cast<uint16_t>(symbol[index] << 4 | len);
                for (uint32_t r = reversed; r < (1u << FAST_BITS); r += 1u << len) fast[r] = entry;
            }
            code <<= 1;
        }
        return true;
    }

    // The next symbol, or -1 for a bit pattern the code does not use.
    int decode(BIT_READER& in) const {
        // May look into the padding near the end of the input, which is why callers test overrun
        // after decoding.
        uint32_t look = in.peek(MAX_BITS);
        uint16_t entry = fast[look & ((1u << FAST_BITS) - 1)];
        if (entry) {
            in.drop(entry & 15);
            return entry >> 4;
        }
        // Walks the lengths from 1, since `first` and `index` build up from the shorter codes.
        // With the codes 0, 10, 11 and input 11, length 1 fails (1 - 1 is not below 0); at length
        // 2 code is 3 and first is 2, which picks symbol[1 + 1].
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= MAX_BITS; len++) {
            code |= (look >> (len - 1)) & 1;
            int n = count[len];
            if (code - n < first) {
                in.drop(len);
                return symbol[index + (code - first)];
            }
            index += n;
            first += n;
            first <<= 1;
            code <<= 1;
        }
        return -1;
    }
};

// The codes of block type 1, which are not sent in the data. Symbols 286 and 287 and distances 30
// and 31 have to be counted although inflate_codes rejects them, as they shape the other codes.
struct FIXED_CODES {
    HUFFMAN litlen, dist;
    FIXED_CODES() {
        uint8_t lengths[MAX_LITLEN];
        for (int i = 0; i < 144; i++) lengths[i] = 8;
        for (int i = 144; i < 256; i++) lengths[i] = 9;
        for (int i = 256; i < 280; i++) lengths[i] = 7;
        for (int i = 280; i < MAX_LITLEN; i++) lengths[i] = 8;
        litlen.build(lengths, MAX_LITLEN);
        for (int i = 0; i < MAX_DIST; i++) lengths[i] = 5;
        dist.build(lengths, MAX_DIST);
    }
};

// Built at the first call, which C++ makes thread-safe for a local static, and read-only from then
// on.
const FIXED_CODES& fixed_codes() {
    static const FIXED_CODES codes;
    return codes;
}

// The decoded text, in a string grown ahead of the write position.
struct OUTPUT {
    std::string& s;
    size_t start;  // where this stream's text begins
    size_t pos;
    size_t max;

    // Decoding continues behind what the string already holds, and `max` limits the total, old
    // content included.
    OUTPUT(std::string& out, size_t max_out) : s(out), start(out.size()), pos(out.size()), max(max_out) {}
    // Cuts off the spare room on every return from inflate_raw. gunzip relies on this when it
    // takes the text's length from out.size().
    ~OUTPUT() { s.resize(pos); }
    // Room for `n` more bytes; false when the limit does not allow them.
    bool reserve(size_t n) {
        // Testing n > max first keeps max - n from wrapping round.
        if (n > max || pos > max - n) return false;
        if (pos + n > s.size()) {
            // Doubles the string, or adds 64 KiB beyond the need when that is more, so that
            // single-byte writes rarely resize it. The cap at `max` still leaves room for `n`, as
            // checked above.
            size_t want = s.size() * 2 > pos + n ? s.size() * 2 : pos + n + 65536;
            s.resize(want < max ? want : max);
        }
        return true;
    }
};

// Reads the head of a type 2 block: three counts, a small code for code lengths, then the lengths
// of both codes as one run. A repeat may cross from the first code into the second, hence the
// single array.
int read_dynamic_codes(BIT_READER& in, HUFFMAN& litlen, HUFFMAN& dist) {
    int nlen = static_cast<int>(in.take(5)) + 257;
    int ndist = static_cast<int>(in.take(5)) + 1;
    int ncode = static_cast<int>(in.take(4)) + 4;
    if (nlen > 286 || ndist > 30) return ERR_BAD_FORMAT;
    uint8_t lengths[MAX_LITLEN + MAX_DIST] = {};
    for (int i = 0; i < ncode; i++) lengths[CODE_LENGTH_ORDER[i]] = static_cast<uint8_t>(in.take(3));
    HUFFMAN lencode;
    if (!lencode.build(lengths, 19)) return ERR_BAD_FORMAT;
    memset(lengths, 0, 19);
    int i = 0;
    while (i < nlen + ndist) {
        int sym = lencode.decode(in);
        if (sym < 0 || in.overrun()) return ERR_BAD_FORMAT;
        if (sym < 16) {
            lengths[i++] = static_cast<uint8_t>(sym);
            continue;
        }
        // Symbol 16 repeats the previous length 3 to 6 times; 17 and 18 write 3 to 10 and 11 to
        // 138 zeros.
        uint8_t value = 0;
        int repeat;
        if (sym == 16) {
            if (i == 0) return ERR_BAD_FORMAT;
            value = lengths[i - 1];
            repeat = 3 + static_cast<int>(in.take(2));
        } else if (sym == 17) {
            repeat = 3 + static_cast<int>(in.take(3));
        } else {
            repeat = 11 + static_cast<int>(in.take(7));
        }
        // Checked before writing, which keeps `i` within 286 + 30 = 316 of the array's 320
        // entries.
        if (i + repeat > nlen + ndist) return ERR_BAD_FORMAT;
        while (repeat--) lengths[i++] = value;
    }
    // Symbol 256 ends a block, so without a code for it the block could not end.
    if (lengths[256] == 0) return ERR_BAD_FORMAT;
    if (!litlen.build(lengths, nlen) || !dist.build(lengths + nlen, ndist)) return ERR_BAD_FORMAT;
    return 0;
}

int inflate_codes(BIT_READER& in, OUTPUT& out, const HUFFMAN& litlen, const HUFFMAN& dist) {
    for (;;) {
        int sym = litlen.decode(in);
        // Without the overrun test, the endless zero padding could go on decoding as symbols after
        // the input has run out.
        if (sym < 0 || in.overrun()) return ERR_BAD_FORMAT;
        if (sym < 256) {
            if (!out.reserve(1)) return ERR_BUFFER_OVERFLOW;
            out.s[out.pos++] = static_cast<char>(sym);
            continue;
        }
        if (sym == 256) return 0;
        sym -= 257;
        if (sym >= 29) return ERR_BAD_FORMAT;
        // The order of reads is fixed by the format: length symbol, its extra bits, distance
        // symbol, its extra bits.
        size_t len = LENGTH_BASE[sym] + in.take(LENGTH_EXTRA[sym]);
        int dsym = dist.decode(in);
        if (dsym < 0 || dsym >= 30) return ERR_BAD_FORMAT;
        size_t distance = DIST_BASE[dsym] + in.take(DIST_EXTRA[dsym]);
        // A copy may reach back to the start of this stream's text but not into what the string
        // held before.
        if (in.overrun() || distance > out.pos - out.start) return ERR_BAD_FORMAT;
        if (!out.reserve(len)) return ERR_BUFFER_OVERFLOW;
        // Taken after reserve, which may move the string's buffer. With "ab" written, distance 2
        // and length 5 append "ababa".
        char* d = &out.s[out.pos];
        const char* from = d - distance;
        // Overlapping copies repeat the last `distance` bytes, byte by byte.
        for (size_t k = 0; k < len; k++) d[k] = from[k];
        out.pos += len;
    }
}

int inflate_stored(BIT_READER& in, OUTPUT& out) {
    // Skips to the next byte boundary. Input is loaded in whole bytes, so with 61 bits held, 5
    // belong to the byte in progress.
    in.drop(in.count & 7);
    uint32_t len = in.take(16);
    uint32_t nlen = in.take(16);
    if (in.overrun() || (len ^ 0xffff) != nlen) return ERR_BAD_FORMAT;
    // Cannot go below zero, since overrun was ruled out just before. Checking the length against
    // the remaining input comes before reserve, so cut data does not enlarge the string.
    size_t buffered = in.count / 8 - in.padding;
    if (buffered + static_cast<size_t>(in.end - in.p) < len) return ERR_BAD_FORMAT;
    if (!out.reserve(len)) return ERR_BUFFER_OVERFLOW;
    // Whole bytes still held in the bit buffer come first.
    while (len && in.count > in.padding * 8) {
        out.s[out.pos++] = static_cast<char>(in.take(8));
        len--;
    }
    // If anything is left to copy, the bit buffer is empty by now, so moving `p` directly skips
    // nothing.
    memcpy(&out.s[out.pos], in.p, len);
    out.pos += len;
    in.p += len;
    return 0;
}

}  // namespace

// Starts from 0. The inversion on entry and exit lets calls be chained: passing the last result
// with the next piece gives the checksum of both together.
uint32_t crc32_update(uint32_t crc, const unsigned char* data, size_t size) {
    static const struct TABLE {
        uint32_t v[256];
        TABLE() {
            for (uint32_t n = 0; n < 256; n++) {
                uint32_t c = n;
                for (int k = 0; k < 8; k++) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
                v[n] = c;
            }
        }
    } table;
    crc = ~crc;
    for (size_t i = 0; i < size; i++) crc = table.v[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// `max_out` bounds the whole string, not just the added text, and `used` is set on success alone.
int inflate_raw(const unsigned char* in, size_t size, std::string& out, size_t max_out, size_t* used) {
    BIT_READER bits{in, in + size};
    OUTPUT o(out, max_out);
    HUFFMAN litlen, dist;
    int last;
    do {
        last = static_cast<int>(bits.take(1));
        int type = static_cast<int>(bits.take(2));
        int rc;
        if (bits.overrun()) return ERR_BAD_FORMAT;
        if (type == 0) {
            rc = inflate_stored(bits, o);
        } else if (type == 1) {
            rc = inflate_codes(bits, o, fixed_codes().litlen, fixed_codes().dist);
        } else if (type == 2) {
            rc = read_dynamic_codes(bits, litlen, dist);
            if (rc == 0) rc = inflate_codes(bits, o, litlen, dist);
        } else {
            rc = ERR_BAD_FORMAT;
        }
        if (rc) return rc;
    } while (!last);
    if (used) *used = bits.consumed(in);
    return 0;
}

bool is_gzip(const unsigned char* in, size_t size) {
    return size >= 2 && in[0] == 0x1f && in[1] == 0x8b;
}

namespace {

// The length of the member header at `in`, or 0 when it is damaged or cut.
size_t gzip_header_size(const unsigned char* in, size_t size) {
    // Ten fixed bytes come first. Method 8 is deflate, and a header using any of the top three
    // flag bits is refused.
    if (size < 10 || !is_gzip(in, size) || in[2] != 8 || (in[3] & 0xe0)) return 0;
    int flags = in[3];
    size_t pos = 10;
    // An optional field with a two-byte length, low byte first: 06 00 moves pos from 10 to 12,
    // then to 18.
    if (flags & 4) {
        if (size - pos < 2) return 0;
        size_t xlen = in[pos] | in[pos + 1] << 8;
        pos += 2;
        if (size - pos < xlen) return 0;
        pos += xlen;
    }
    // The file name (8) and the comment (16) each end in a zero byte and come in this order.
    for (int bit : {8, 16}) {
        if (!(flags & bit)) continue;
        const void* nul = memchr(in + pos, 0, size - pos);
        if (!nul) return 0;
        pos = static_cast<size_t>(static_cast<const unsigned char*>(nul) - in) + 1;
    }
    if (flags & 2) {
        if (size - pos < 2) return 0;
        pos += 2;
    }
    return pos;
}

// The top byte is widened first, because shifting a value of 128 or more by 24 would not fit a
// signed int.
uint32_t read_le32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// Appends the text of all members in turn and stops without error at the first bytes that do not
// begin another one; `occupied` then tells where they start.
int gunzip(const unsigned char* in, size_t size, std::string& out, size_t max_out, size_t* occupied) {
    size_t pos = 0;
    do {
        size_t header = gzip_header_size(in + pos, size - pos);
        if (!header) return ERR_BAD_FORMAT;
        pos += header;
        size_t start = out.size();
        size_t used = 0;
        int rc = inflate_raw(in + pos, size - pos, out, max_out, &used);
        if (rc) return rc;
        pos += used;
        if (size - pos < 8) return ERR_BAD_FORMAT;
        // Fetched after inflate_raw, which may have moved the buffer, and offset so that the
        // checks cover this member alone.
        const unsigned char* text = reinterpret_cast<const unsigned char*>(out.data()) + start;
        size_t n = out.size() - start;
        if (read_le32(in + pos) != crc32_update(0, text, n)) return ERR_BAD_FORMAT;
        // The stored length is kept modulo 2^32, hence the cast.
        if (read_le32(in + pos + 4) != static_cast<uint32_t>(n)) return ERR_BAD_FORMAT;
        pos += 8;
    } while (is_gzip(in + pos, size - pos));
    if (occupied) *occupied = pos;
    return 0;
}
