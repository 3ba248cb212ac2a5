// String utilities: whitespace trimming, time stamps for log lines, the
// library's formatting functions and the texts of the client's state values.
// Thread safety: functions returning a static buffer keep one per thread;
// the next call from the same thread overwrites it. Everything else is
// reentrant.
#pragma once

#include <string>
#include <vector>

// Removes leading and trailing ASCII whitespace in place (a byte of 0x80 or
// above stops the trimming on its side); returns the new length.
int strip_whitespace(char* text);
void strip_whitespace(std::string& text);

// Copies `src` to `dst`, terminator included, front to back: correct when
// `dst` lies before `src` in the same buffer.
void strcpy_overlap(char* dst, const char* src);

// "---" for 0, else the local time as "%d-%b-%Y %H:%M:%S" (static buffer).
const char* time_to_string(double t);

// Local time as "%Y-%m-%d %H:%M:%S.ffff" with ten-thousandths of a second
// (static buffer).
const char* precision_time_to_string(double t);

// The whole seconds of `secs` as "00:00:SS", "00:MM:SS", "HH:MM:SS" or
// "D days HH:MM:SS".
std::string timediff_format(double secs);

// Local time as "YYYYMMDDhhmmss" into `out` (cut to `size`).
void mysql_timestamp(double t, char* out, int size);

// "HhMMmSSsFF" (hours, minutes, seconds, hundredths) into `out` (cut to
// `size`); a negative duration counts as 0.
void secs_to_hmsf(double secs, char* out, int size);

// "1.50/3.00 GB" style (unit chosen by `total`), or "1.50 GB" when `total`
// is 0, into `out` (cut to `size`).
void nbytes_to_string(double nbytes, double total, char* out, int size);

// A duration in days as "Y yr D days H hr M min S.ss sec " down to
// `smallest_unit` (4 years, 3 days, 2 hours, 1 minutes, 0 seconds), the
// smallest unit with decimals. Returns 0; ERR_NULL_POINTER for a negative
// duration or null `out`; ERR_INVALID_PARAM for an unknown unit;
// ERR_BUFFER_OVERFLOW when the text was cut to `size`.
int ndays_to_string(double days, int smallest_unit, char* out, int size);

// Splits `line` in place into words at whitespace; a word starting with a
// double or single quote runs to the matching quote (quotes removed).
// `argv` has room for `argv_size` entries and is always null-terminated.
// Returns the number of words; ERR_BUFFER_OVERFLOW when more words than
// `argv_size - 1` were found (the first ones are in `argv`).
int parse_command_line(char* line, char** argv, int argv_size);

// Copies `in` to `out`, replacing every occurrence of `old` with
// `replacement`. Returns 0; ERR_BUFFER_OVERFLOW as soon as the next step
// could need more than `size - 1` bytes (`out` is terminated where it
// stopped); ERR_INVALID_PARAM for an empty `old` (`out` left empty).
int string_substitute(const char* in, char* out, int size, const char* old,
                      const char* replacement);

// Removes the translation marks `_("` and `")` from `text` in place.
void strip_translation(char* text);

// Appends a newline to the malloc'ed string `text` unless it ends in one.
// Returns the possibly moved string; on allocation failure `text` unchanged.
char* lf_terminate(char* text);

// Sorts the bracketed groups of `in` ("[a][b]..."): the last group holding
// "ZELKA" goes to `platform_part`, the last holding "vbox" to `vbox_part`,
// the others are appended to `other_part`, each cut to its size. An input
// not starting with '[' leaves all three empty.
void parse_serialnum(const char* in, char* platform_part, int platform_size,
                     char* vbox_part, int vbox_size, char* other_part, int other_size);

// The pieces of `text` between `delimiter`s, as a line-by-line read with
// the delimiter as line end gives them (no empty piece after a final one).
std::vector<std::string> split(const std::string& text, char delimiter);

// Decimal digits grouped by threes with the locale's thousands separator
// (',' if it has none); static buffer.
const char* comma_print(unsigned long n);

// Texts of the platform client's state values; each gives a default text
// for a value it does not know.
const char* network_status_string(int value);
const char* rpc_reason_string(int value);
const char* suspend_reason_string(int value);
const char* run_mode_string(int value);
const char* battery_state_string(int value);
const char* result_client_state_string(int value);
const char* result_scheduler_state_string(int value);
const char* active_task_state_string(int value);
const char* batch_state_string(int value);
