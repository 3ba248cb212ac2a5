// Readers for the texts the management tool prints.
// Thread safety: pure functions.
#pragma once

#include <string>

// The text after the first `label` up to the next newline (or the end),
// white space stripped; false when `label` does not occur.
bool vbm_line_value(const std::string& output, const char* label, std::string& value);
// The text between the first `open` and the next `close` after it (or the
// end); false when `open` does not occur.
bool vbm_text_between(const std::string& output, const char* open, char close, std::string& value);
