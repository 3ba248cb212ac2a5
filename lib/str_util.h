// String utilities: whitespace trimming, time stamps for log lines and the
// library's formatting functions.
// Thread safety: functions returning a static buffer keep one per thread;
// the next call from the same thread overwrites it.
#pragma once

#include <string>

// Removes leading and trailing ASCII whitespace in place (a byte of 0x80 or
// above stops the trimming on its side); returns the new length.
int strip_whitespace(char* text);
void strip_whitespace(std::string& text);

// Copies `src` to `dst`, terminator included, front to back: correct when
// `dst` lies before `src` in the same buffer.
void strcpy_overlap(char* dst, const char* src);

// "---" for 0, else the local time as "%d-%b-%Y %H:%M:%S".
const char* time_to_string(double t);
