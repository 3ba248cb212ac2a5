// Decoder for compressed data in the deflate format (RFC 1951) and in its
// gzip wrapper (RFC 1952), for reading compressed logs without a compression
// library. Only decoding; the decoder never reads past the input it is given
// and never writes more than the caller allows.
// Thread safety: reentrant; every call has its own state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// CRC-32 as gzip uses it: `crc32_update(0, data, n)` is the checksum of the
// block; a running checksum is continued by passing the previous result.
uint32_t crc32_update(uint32_t crc, const unsigned char* data, size_t size);

// Appends what the raw deflate stream at `in` decodes to onto `out`.
// `used` (when not null) receives the number of input bytes the stream
// occupied, up to and including its last byte. Returns 0; ERR_BAD_FORMAT for
// a damaged or cut stream (what was decoded before the damage stays in
// `out`); ERR_BUFFER_OVERFLOW when `out` would grow past `max_out` bytes.
int inflate_raw(const unsigned char* in, size_t size, std::string& out, size_t max_out, size_t* used);

// True when the data starts with the gzip signature.
bool is_gzip(const unsigned char* in, size_t size);

// Appends the contents of every gzip member in the data onto `out`, checking
// each member's CRC and length. Data after the last member that does not
// start another member is ignored; `used` (when not null) receives the bytes
// the members occupied. Returns 0; ERR_BAD_FORMAT for a damaged or cut member
// (the text decoded so far stays in `out`); ERR_BUFFER_OVERFLOW when `out`
// would grow past `max_out` bytes.
int gunzip(const unsigned char* in, size_t size, std::string& out, size_t max_out, size_t* used = nullptr);
