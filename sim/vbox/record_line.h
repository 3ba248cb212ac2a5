// Tab-separated record lines. The stand-in's state files and its invocation
// record hold one record per line, fields separated by one TAB; inside a field
// backslash, TAB, newline and carriage return are written as \\, \t, \n, \r,
// so any byte string survives a round trip. This layout is read by tests and
// must not change.
// Thread safety: pure functions.
#pragma once

#include <string>
#include <vector>

// The fields joined into one line, without the final newline.
std::string join_fields(const std::vector<std::string>& fields);

// The fields of one line (no newline); an empty line gives one empty field.
std::vector<std::string> split_fields(const std::string& line);

// Splits a whole file's text into lines (a last line without newline counts).
std::vector<std::string> split_lines(const std::string& text);
