// Readers for the texts the management tool prints.
// Thread safety: pure functions.
#pragma once

#include <string>
#include <vector>

// The text after the first `label` up to the next newline (or the end),
// white space stripped; false when `label` does not occur.
bool vbm_line_value(const std::string& output, const char* label, std::string& value);
// The text between the first `open` and the next `close` after it (or the
// end); false when `open` does not occur.
bool vbm_text_between(const std::string& output, const char* open, char close, std::string& value);

// The texts of the tool's own error lines, in order: "VBoxManage: error: TEXT"
// (also with the ".exe" of Windows hosts) and the bare "Code NAME (0x...)"
// line of a terse report. Whatever else the output holds is data the tool
// echoes (a description, a name) and never an error.
std::vector<std::string> vbm_error_lines(const std::string& output);
// True when one of the tool's error lines contains `text`.
bool vbm_error_mentions(const std::string& output, const char* text);
// The quoted value of KEY in machine-readable output (KEY="VALUE" lines;
// a quoted value may span lines and escapes '"' and '\' with a backslash),
// unescaped. Values are skipped whole, so text inside one (a description)
// is never taken for a key. False when KEY has no quoted value.
bool vbm_machine_value(const std::string& output, const char* key, std::string& value);
