// Time texts of the hypervisor stand-in: UTC time stamps and the elapsed-time
// prefix of its log lines.
// Thread safety: reentrant.
#pragma once

#include <string>

// The current UTC time as strftime(`date_format`) followed by the
// microseconds, divided by `divisor`, printed with `fraction_format` (one %ld).
std::string utc_now(const char* date_format, const char* fraction_format, long divisor = 1);

// The current UTC time as the tool prints state-change times:
// "2026-12-22T03:04:05.678000000".
std::string utc_time_text();

// The current UTC time as log headers print it: "2026-12-22T03:04:05.678901000Z".
std::string utc_iso_time();

// "HH:MM:SS.ffffff" for `seconds` since a log started (hours go past 24);
// three fraction digits when `six_digits` is false.
std::string elapsed_stamp(double seconds, bool six_digits = true);
