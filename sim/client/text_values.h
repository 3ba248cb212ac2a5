// Strict readers for the numbers and flags of the client stand-in's options
// and config file: the whole text must be the value, so "5s" or "" is an
// error instead of a silent 5 or 0.
// Thread safety: pure functions.
#pragma once

#include <string>

// Decimal integer; false on anything else or on overflow.
bool text_to_int(const std::string& text, int& value);
// Finite floating-point number; false on anything else.
bool text_to_double(const std::string& text, double& value);
// "1", "yes", "true", "on" or "0", "no", "false", "off"; false on anything else.
bool text_to_bool(const std::string& text, bool& value);
