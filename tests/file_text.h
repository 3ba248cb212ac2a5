// Whole-file text helpers for tests that look at the files a program leaves.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

// The file's bytes; empty if it cannot be read.
inline std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Replaces the file's contents with `text`.
inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// True if anything (a link too) is there.
inline bool path_exists(const std::string& path) {
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
}
