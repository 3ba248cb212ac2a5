// The files tovrel_triage reads: the paths on its command line, with the
// directories among them walked, and the text of each file, plain or
// gzip-compressed.
// Thread safety: reentrant.
#pragma once

#include <string>
#include <vector>

// A path that could not be read, with the reason (an errno text).
struct TRIAGE_FAILURE {
    std::string path;
    std::string reason;
};

// Appends `path` to `files`, or, for a directory, every regular file below
// it, in name order. Links to directories are not followed, so a loop of
// links cannot make the walk endless. Every path below that cannot be read
// (a directory that cannot be listed or searched, an entry that cannot be
// looked at) is appended to `failed` and the walk goes on with the rest.
// Returns 0, or ERR_OPENDIR / ERR_NOT_FOUND when something could not be read.
int triage_collect(const std::string& path, std::vector<std::string>& files, std::vector<TRIAGE_FAILURE>& failed);

// The file's text (standard input for "-"), decompressed when it is gzip
// data. Returns 0; ERR_FOPEN or ERR_FREAD when it cannot be read (errno
// tells why); ERR_BUFFER_OVERFLOW when the text is longer than 256 MB
// (`text` then holds its first 256 MB); ERR_BAD_FORMAT for damaged or cut
// compressed data (`text` then holds what was decoded before the damage).
// `trailing` (when not null) is set when compressed data is followed by
// other bytes than zeros (padding), which are not read.
int triage_read(const std::string& path, std::string& text, bool* trailing = nullptr);
