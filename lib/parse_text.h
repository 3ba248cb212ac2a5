// Text-search XML functions: find elements by plain text search in a string
// already in memory, or copy whole elements line by line from a stream. They
// serve messages and small files of fixed layout (a heartbeat flag, a
// soft-link file, a venue attribute, a verbatim preferences element); none
// builds a tree or checks nesting.
//
// Functions that fill a fixed buffer take its size and never write past it;
// values longer than the room are cut where a function says so, and refused
// (with an error) where it does not.
//
// Thread safety: no shared state; every function is reentrant.
#pragma once

#include <cstdio>
#include <string>

#include "lib/miofile.h"

// Value of the first element opened by `tag` (written with its brackets,
// "<soft_link>"): the text up to the next '<', cut to size - 1 characters,
// trimmed and entity-decoded. False (out untouched) if the tag, its '>' or a
// following '<' is missing.
bool parse_str(const char* text, const char* tag, char* out, int size);
// The same, the value cut to 1023 characters.
bool parse_str(const char* text, const char* tag, std::string& out);
// `name` is the bare element name: <name/> and <name /> are true, <name>N
// gives N != 0 (N decimal, or hexadecimal after "0x"). False (value untouched) if the element
// is absent or holds no number in range.
bool parse_bool(const char* text, const char* name, bool& value);
// The double-quoted value after the first `name` in attribute text, cut to
// size - 1 characters; empty if absent.
void parse_attr(const char* text, const char* name, char* out, int size);

// Appends `more` to the heap string `target` (null counts as empty); 0, or
// ERR_MALLOC with the old text freed and `target` null.
int strcatdup(char*& target, const char* more);
// Copies the element `name` whose start tag was just read from `f`,
// verbatim and whatever its line lengths, as "<name>\n" + content +
// "</name>\n" into a heap text (free it). Content on the end tag's line
// becomes a line of its own; what follows the end tag is left in `f`.
// ERR_XML_SYNTAX at end of file or a byte 0, ERR_MALLOC; `out` is then not set.
int dup_element(FILE* f, const char* name, char** out);

// Lines (up to 255 characters each) before the first one containing
// `end_tag`; 0, or ERR_XML_SYNTAX at end of input or when a line does not fit
// the room left in `out`.
int copy_element_contents(MIOFILE& in, const char* end_tag, char* out, int size);
// The same without a size limit; at end of input also writes a line to
// standard error.
int copy_element_contents(MIOFILE& in, const char* end_tag, std::string& out);
// Like the MIOFILE form, but a line that does not fit is skipped and the
// result, once the end tag is found, is ERR_XML_SYNTAX.
int copy_element_contents(FILE* in, const char* end_tag, char* out, int size);
// Characters up to `end_tag` (consumed, not stored); ERR_XML_SYNTAX at end of
// file.
int copy_element_contents(FILE* in, const char* end_tag, std::string& out);
// Lines before the first one containing `end_tag`, as a heap text (free it);
// ERR_XML_SYNTAX at end of file or when memory runs out.
int dup_element_contents(FILE* in, const char* end_tag, char** out);
// Copies `in` to `out` in blocks until a short read; ERR_FWRITE on a short
// write.
int copy_stream(FILE* in, FILE* out);
// Skips the element whose start tag is on `line`: 0 when the element closes
// on that line or once a line holds its end tag; ERR_XML_SYNTAX for a line
// without '<' or '>' or at end of input.
int skip_unrecognized(char* line, MIOFILE& in);

// Replaces what lies between the first `start` and the following `end` in
// `text` (a buffer of `size` bytes) with `replacement`; 0, ERR_XML_SYNTAX if
// a marker is missing, ERR_BUFFER_OVERFLOW (text unchanged) if the result
// would not fit or the tail from `end` on is 4096 bytes or longer.
int replace_element_contents(char* text, int size, const char* start, const char* end,
                             const char* replacement);
// Removes the first `start` through the following `end`; true if removed.
bool remove_element(char* text, const char* start, const char* end);
// Replaces the first `old` in `text` (a buffer of `size` bytes); true if
// replaced, false if absent or the result would not fit (or its tail is 4096
// bytes or longer): text unchanged.
bool str_replace(char* text, int size, const char* old, const char* replacement);
// The contents of <venue name="VENUE"> up to </venue if that occurs, else
// `text` with every <venue ...>...</venue> section removed; cut to size - 1.
void extract_venue(const char* text, const char* venue, char* out, int size);
// The next newline-terminated line at `cursor` (without the newline, cut to
// size - 1); advances `cursor` past it. Null when no newline is left.
char* sgets(char* out, int size, char*& cursor);
// Copies `in` with every byte 128..255 written as "&#N;"; stops once more
// than size - 8 bytes are written and never writes more than `size` bytes.
void non_ascii_escape(const char* in, char* out, int size);
