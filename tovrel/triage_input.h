// The files tovrel_triage reads: the paths on its command line, with the
// directories among them walked, and the text of each file, plain or
// gzip-compressed.
// Thread safety: reentrant.
#pragma once

#include <string>
#include <vector>

// Appends `path` to `files`, or, for a directory, every regular file below
// it, in name order. Links to directories are not followed, so a loop of
// links cannot make the walk endless. Returns 0, or ERR_OPENDIR /
// ERR_NOT_FOUND for a path or directory that cannot be read (the walk goes
// on with the rest; `failed` receives the first such path).
int triage_collect(const std::string& path, std::vector<std::string>& files, std::string& failed);

// The file's text (standard input for "-"), decompressed when it is gzip
// data. Returns 0; ERR_FOPEN or ERR_FREAD when it cannot be read;
// ERR_BUFFER_OVERFLOW when the text is longer than 256 MB (`text` then holds
// its first 256 MB). Damaged compressed data gives the text decoded before
// the damage, and 0.
int triage_read(const std::string& path, std::string& text);
