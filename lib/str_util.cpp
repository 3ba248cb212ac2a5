/*
 * Trims, splits and substitutes text, formats times, durations and sizes, and turns numeric state
 * codes into words. Functions that fill a caller's buffer take its size and cut what does not fit;
 * some of them report the cut as ERR_BUFFER_OVERFLOW. time_to_string, precision_time_to_string and
 * comma_print return a buffer of their own, one per thread, so a result lasts until the same
 * function is called again on that thread. The state functions share one table lookup and return
 * constant texts.
 */
#include "lib/str_util.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/error_numbers.h"

namespace {

// A fixed set of characters, so trimming and word splitting do not change with the locale as
// isspace could.
bool is_ascii_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int strip_whitespace(char* text) {
    char* start = text;
    while (is_ascii_space(static_cast<unsigned char>(*start))) start++;
    // Source and target overlap, which strcpy does not allow.
    if (start != text) strcpy_overlap(text, start);
    size_t n = strlen(text);
    while (n > 0 && is_ascii_space(static_cast<unsigned char>(text[n - 1]))) n--;
    text[n] = 0;
    return static_cast<int>(n);
}

// For an all-blank text `begin` reaches the size and `end` stops there too, so substr gets a valid
// position and yields an empty string.
void strip_whitespace(std::string& text) {
    size_t begin = 0;
    while (begin < text.size() && is_ascii_space(static_cast<unsigned char>(text[begin]))) begin++;
    size_t end = text.size();
    while (end > begin && is_ascii_space(static_cast<unsigned char>(text[end - 1]))) end--;
    text = text.substr(begin, end - begin);
}

// Copies from the front, so where the two overlap `dst` must not lie after `src`; otherwise the
// terminator would be overwritten before it is read.
void strcpy_overlap(char* dst, const char* src) {
    while ((*dst++ = *src++) != 0) {
    }
}

const char* time_to_string(double t) {
    static thread_local char buf[100];
    // Exactly zero is shown as no time at all rather than as the start of the epoch.
    if (t == 0) return "---";
    time_t x = static_cast<time_t>(t);
    struct tm tm;
    localtime_r(&x, &tm);
    strftime(buf, sizeof(buf), "%d-%b-%Y %H:%M:%S", &tm);
    return buf;
}

const char* precision_time_to_string(double t) {
    static thread_local char buf[100];
    // floor keeps the fraction from going negative before the epoch: -0.25 splits into -1 and
    // 7500.
    double whole = std::floor(t);
    int fraction = static_cast<int>(std::lround((t - whole) * 10000));
    // Rounding can reach a full second: 5.99996 gives 10000 ten-thousandths, which becomes 6 and
    // 0000 instead of a five-digit fraction.
    if (fraction >= 10000) {
        whole += 1;
        fraction = 0;
    }
    time_t x = static_cast<time_t>(whole);
    struct tm tm;
    localtime_r(&x, &tm);
    char stamp[64];
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
    snprintf(buf, sizeof(buf), "%s.%04d", stamp, fraction);
    return buf;
}

std::string timediff_format(double secs) {
    // The fraction is dropped, not rounded, so 59.9 prints as 00:00:59. From a day upwards days
    // are split off: 90061 prints as "1 days 01:01:01".
    long long s = static_cast<long long>(secs);
    long long magnitude = s < 0 ? -s : s;
    char buf[64];
    if (magnitude < 60) {
        snprintf(buf, sizeof(buf), "00:00:%02lld", s);
    } else if (magnitude < 3600) {
        snprintf(buf, sizeof(buf), "00:%02lld:%02lld", s / 60, s % 60);
    } else if (magnitude < 86400) {
        snprintf(buf, sizeof(buf), "%02lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
    } else {
        snprintf(buf, sizeof(buf), "%lld days %02lld:%02lld:%02lld", s / 86400,
                 (s % 86400) / 3600, (s % 3600) / 60, s % 60);
    }
    return buf;
}

void mysql_timestamp(double t, char* out, int size) {
    if (size <= 0) return;
    time_t x = static_cast<time_t>(t);
    struct tm tm;
    localtime_r(&x, &tm);
    // Fourteen digits in local time for a four-digit year, so 15 bytes hold it whole. tm_year
    // counts from 1900 and tm_mon from 0.
    snprintf(out, size, "%4d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void secs_to_hmsf(double secs, char* out, int size) {
    if (size <= 0) return;
    // Written as a negation so that NaN, which fails every comparison, also becomes 0 before the
    // conversion to an integer.
    if (!(secs > 0)) secs = 0;
    // Rounding to hundredths before splitting lets a carry run through all the units: 59.999
    // becomes 6000 hundredths and prints as 0h01m00s00.
    unsigned long long total = static_cast<unsigned long long>(std::llround(secs * 100));
    unsigned long long s = total / 100;
    unsigned hundredths = static_cast<unsigned>(total % 100);
    snprintf(out, size, "%lluh%02um%02us%02u", s / 3600, static_cast<unsigned>((s % 3600) / 60),
             static_cast<unsigned>(s % 60), hundredths);
}

void nbytes_to_string(double nbytes, double total, char* out, int size) {
    if (size <= 0) return;
    static const struct { double scale; const char* unit; } units[] = {
        {1099511627776.0, "TB"}, {1073741824.0, "GB"}, {1048576.0, "MB"}, {1024.0, "KB"},
    };
    // The total picks the unit for both numbers, so 524288 of 2097152 bytes prints as "0.50/2.00
    // MB". A zero total means only `nbytes` is shown.
    double key = total != 0 ? total : nbytes;
    // The units run from largest to smallest, so the first that fits is the one to use; anything
    // below 1024 falls through to plain bytes.
    for (const auto& u : units) {
        if (key >= u.scale) {
            if (total != 0) {
                snprintf(out, size, "%0.2f/%0.2f %s", nbytes / u.scale, total / u.scale, u.unit);
            } else {
                snprintf(out, size, "%0.2f %s", nbytes / u.scale, u.unit);
            }
            return;
        }
    }
    if (total != 0) {
        snprintf(out, size, "%0.0f/%0.0f bytes", nbytes, total);
    } else {
        snprintf(out, size, "%0.0f bytes", nbytes);
    }
}

namespace {

// Appends formatted text to a fixed buffer, remembering whether it was cut.
class BoundedWriter {
public:
    // `size` must be at least 1, because the terminator is written at once; ndays_to_string checks
    // this before making a writer.
    BoundedWriter(char* out, int size) : out_(out), size_(size) { out_[0] = 0; }
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (len_ >= size_ - 1) {
            cut_ = true;
            return;
        }
        va_list ap;
        va_start(ap, format);
        int n = vsnprintf(out_ + len_, size_ - len_, format, ap);
        va_end(ap);
        if (n < 0) return;
        // vsnprintf returns the length it wanted to write. A result equal to the room left has
        // already lost its last character to the terminator, hence >= and not >.
        if (n >= size_ - len_) {
            cut_ = true;
            len_ = size_ - 1;
        } else {
            len_ += n;
        }
    }
    bool cut() const { return cut_; }

private:
    char* out_;
    int size_;
    int len_ = 0;
    bool cut_ = false;
};

}  // namespace

int ndays_to_string(double days, int smallest_unit, char* out, int size) {
    if (out == nullptr || size <= 0) return ERR_NULL_POINTER;
    out[0] = 0;
    if (days < 0) return ERR_NULL_POINTER;
    if (smallest_unit < 0 || smallest_unit > 4) return ERR_INVALID_PARAM;
    // From the largest unit down: the value in that unit, its whole part
    // written when above 1, the rest carried to the next unit.
    static const struct { const char* name; bool plural; int decimals; double to_next; } units[] = {
        {"yr", false, 3, 365.25}, {"day", true, 2, 24}, {"hr", false, 2, 60},
        {"min", false, 2, 60},    {"sec", false, 2, 0},
    };
    BoundedWriter w(out, size);
    double value = days / 365.25;
    // Levels run from 4 for years down to 0 for seconds, the reverse of the table order. With 1.5
    // days and smallest unit 2, the years pass down, "1 day " is written, and the remaining 0.5
    // becomes "12.00 hr ". Each part ends in a blank, the last one included.
    for (int level = 4;; level--) {
        const auto& u = units[4 - level];
        // The smallest unit is written whatever its value, so zero days still give a text.
        if (level == smallest_unit) {
            w.add("%.*f %s%s ", u.decimals, value, u.name, u.plural && value != 1 ? "s" : "");
            break;
        }
        // A value of 1 or less is not written but carried down whole, so exactly 1 hour goes on as
        // 60 minutes.
        if (value > 1) {
            int whole = static_cast<int>(value);
            w.add("%d %s%s ", whole, u.name, u.plural && whole != 1 ? "s" : "");
            value -= whole;
        }
        value *= u.to_next;
    }
    return w.cut() ? ERR_BUFFER_OVERFLOW : 0;
}

// Splits `line` in place: the entries of `argv` point into it, so it must be writable and outlive
// them.
int parse_command_line(char* line, char** argv, int argv_size) {
    if (argv_size <= 0) return ERR_BUFFER_OVERFLOW;
    int argc = 0;
    char* p = line;
    for (;;) {
        while (is_ascii_space(static_cast<unsigned char>(*p))) p++;
        if (*p == 0) break;
        // One slot is kept for the closing null, so an `argv_size` of 3 holds two words. On
        // overflow the words found so far stay in place.
        if (argc >= argv_size - 1) {
            argv[argc] = nullptr;
            return ERR_BUFFER_OVERFLOW;
        }
        // A quote counts only at the start of a word and there is no escape character. An unclosed
        // quote takes the rest of the line.
        if (*p == '"' || *p == '\'') {
            char quote = *p++;
            argv[argc++] = p;
            while (*p && *p != quote) p++;
        } else {
            argv[argc++] = p;
            while (*p && !is_ascii_space(static_cast<unsigned char>(*p))) p++;
        }
        // At the end of the text the word is already terminated; otherwise the blank or closing
        // quote after it is overwritten with the terminator.
        if (*p == 0) break;
        *p++ = 0;
    }
    argv[argc] = nullptr;
    return argc;
}

int string_substitute(const char* in, char* out, int size, const char* old,
                      const char* replacement) {
    if (size <= 0) return ERR_BUFFER_OVERFLOW;
    out[0] = 0;
    size_t old_len = strlen(old);
    // An empty `old` would match everywhere without moving `p` forward, and the loop would not
    // end.
    if (old_len == 0) return ERR_INVALID_PARAM;
    size_t rep_len = strlen(replacement);
    size_t room = static_cast<size_t>(size) - 1;
    // One check serves both branches below, so it asks for the larger need: with a replacement of
    // 3 characters, 3 free bytes are required even before a single character is copied. An empty
    // replacement still needs 1 for that copy.
    size_t step_need = rep_len > 0 ? rep_len : 1;
    size_t j = 0;
    const char* p = in;
    while (*p) {
        if (j + step_need > room) {
            out[j] = 0;
            return ERR_BUFFER_OVERFLOW;
        }
        // Matching goes from left to right over the input only, so text that was put in is not
        // searched again.
        if (strncmp(p, old, old_len) == 0) {
            memcpy(out + j, replacement, rep_len);
            j += rep_len;
            p += old_len;
        } else {
            out[j++] = *p++;
        }
    }
    out[j] = 0;
    return 0;
}

void strip_translation(char* text) {
    char* dst = text;
    const char* src = text;
    while (*src) {
        // Turns _("Name") into Name. The two marks are looked for independently, not as a pair.
        // `dst` cannot overtake `src`, so working in place is sound.
        if (src[0] == '_' && src[1] == '(' && src[2] == '"') {
            src += 3;
        } else if (src[0] == '"' && src[1] == ')') {
            src += 2;
        } else {
            *dst++ = *src++;
        }
    }
    *dst = 0;
}

char* lf_terminate(char* text) {
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '\n') return text;
    // `text` must come from malloc, and the caller must go on with the returned pointer, since the
    // old one may be gone. The two extra bytes are the line feed and the terminator. If memory
    // runs out, the old text comes back unchanged.
    char* grown = static_cast<char*>(realloc(text, n + 2));
    if (grown == nullptr) return text;
    grown[n] = '\n';
    grown[n + 1] = 0;
    return grown;
}

namespace {

// Copies at most `size` - 1 bytes and terminates them; `src` itself needs no terminator within
// `len`.
void copy_cut(char* dst, int size, const char* src, size_t len) {
    if (size <= 0) return;
    size_t n = std::min(len, static_cast<size_t>(size) - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// `dst` must already hold a terminated string that fits in `size`, so at least the terminator's
// byte is left for copy_cut.
void append_cut(char* dst, int size, const char* src, size_t len) {
    if (size <= 0) return;
    size_t have = strlen(dst);
    copy_cut(dst + have, size - static_cast<int>(have), src, len);
}

}  // namespace

void parse_serialnum(const char* in, char* platform_part, int platform_size,
                     char* vbox_part, int vbox_size, char* other_part, int other_size) {
    // Emptied first, so the append below has a string to extend and an early return leaves three
    // empty texts.
    copy_cut(platform_part, platform_size, "", 0);
    copy_cut(vbox_part, vbox_size, "", 0);
    copy_cut(other_part, other_size, "", 0);
    if (*in != '[') return;
    const char* p = in;
    while (p != nullptr && *p == '[') {
        const char* end = strchr(p, ']');
        if (end == nullptr) break;
        std::string group(p, end + 1);
        // Groups keep their brackets. A later platform or vbox group replaces an earlier one,
        // while all others are strung together. A group holding both words goes to the platform
        // part, since that is tested first.
        if (group.find("ZELKA") != std::string::npos) {
            copy_cut(platform_part, platform_size, group.data(), group.size());
        } else if (group.find("vbox") != std::string::npos) {
            copy_cut(vbox_part, vbox_size, group.data(), group.size());
        } else {
            append_cut(other_part, other_size, group.data(), group.size());
        }
        // Text between groups is skipped, and a group without a closing bracket ends the loop
        // unrecorded.
        p = strchr(end + 1, '[');
    }
}

std::vector<std::string> split(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // "a,,b," gives "a", an empty piece and "b": a delimiter at the very end adds nothing, and an
    // empty text gives no pieces.
    while (start < text.size()) {
        size_t end = text.find(delimiter, start);
        if (end == std::string::npos) end = text.size();
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

const char* comma_print(unsigned long n) {
    static thread_local char buf[64];
    const char* sep = localeconv()->thousands_sep;
    // Only the first byte of the locale's separator is used; a locale that defines none, such as
    // "C", gets a comma.
    char separator = (sep != nullptr && *sep != 0) ? *sep : ',';
    char digits[32];
    int len = snprintf(digits, sizeof(digits), "%lu", n);
    int j = 0;
    for (int i = 0; i < len; i++) {
        // `len - i` is the number of digits still to come. For 1234567 it is 6 at i = 1 and 3 at i
        // = 4, giving 1,234,567.
        if (i > 0 && (len - i) % 3 == 0) buf[j++] = separator;
        buf[j++] = digits[i];
    }
    buf[j] = 0;
    return buf;
}

namespace {

struct StateName {
    int value;
    const char* text;
};

// The table's length is deduced from the array, so adding a row needs no other change. A value
// without a row gets the fallback.
template <size_t N>
const char* lookup(const StateName (&table)[N], int value, const char* fallback) {
    for (const StateName& s : table) {
        if (s.value == value) return s.text;
    }
    return fallback;
}

}  // namespace

const char* network_status_string(int value) {
    static const StateName t[] = {
        {0, "online"}, {1, "need connection"}, {2, "don't need connection"},
        {3, "reference site lookup pending"},
    };
    return lookup(t, value, "unknown");
}

const char* rpc_reason_string(int value) {
    static const StateName t[] = {
        {1, "Requested by user"}, {2, "To report completed tasks"}, {3, "To fetch work"},
        {4, "To send trickle-up message"}, {5, "Requested by account manager"},
        {6, "Project initialization"}, {7, "Requested by project"},
    };
    return lookup(t, value, "Unknown reason");
}

// The value must equal an entry as a whole. Although many codes are powers of two, they are not
// tested as bits, so 3 gives the fallback and not two reasons.
const char* suspend_reason_string(int value) {
    static const StateName t[] = {
        {1, "on batteries"}, {2, "computer is in use"}, {4, "user request"},
        {8, "time of day"}, {16, "CPU benchmarks in progress"},
        {32, "need disk space - check preferences"}, {128, "no recent user activity"},
        {256, "initial delay"}, {512, "an exclusive app is running"}, {1024, "CPU is busy"},
        {2048, "network transfer limit exceeded"}, {4096, "requested by operating system"},
        {4097, "not connected to WiFi network"}, {4098, "battery low"},
        {4099, "battery thermal protection"}, {4100, "GUI not active"},
    };
    return lookup(t, value, "unknown reason");
}

// The codes start at 1, so a mode left at 0 reads as "unknown".
const char* run_mode_string(int value) {
    static const StateName t[] = {{1, "always"}, {2, "according to prefs"}, {3, "never"}};
    return lookup(t, value, "unknown");
}

const char* battery_state_string(int value) {
    static const StateName t[] = {
        {1, "discharging"}, {2, "charging"}, {3, "full"}, {4, "overheated"},
    };
    return lookup(t, value, "unknown");
}

const char* result_client_state_string(int value) {
    static const StateName t[] = {
        {0, "new"}, {1, "downloading"}, {2, "downloaded"}, {3, "compute error"},
        {4, "uploading"}, {5, "uploaded"}, {6, "aborted"}, {7, "upload failed"},
    };
    return lookup(t, value, "unknown");
}

const char* result_scheduler_state_string(int value) {
    static const StateName t[] = {{0, "uninitialized"}, {1, "preempted"}, {2, "scheduled"}};
    return lookup(t, value, "unknown");
}

const char* active_task_state_string(int value) {
    static const StateName t[] = {
        {0, "UNINITIALIZED"}, {1, "EXECUTING"}, {2, "EXITED"}, {3, "WAS_SIGNALED"},
        {4, "EXIT_UNKNOWN"}, {5, "ABORT_PENDING"}, {6, "ABORTED"}, {7, "COULDNT_START"},
        {8, "QUIT_PENDING"}, {9, "SUSPENDED"}, {10, "COPY_PENDING"},
    };
    // This fallback is capitalised, unlike the "unknown" of the other state functions, which
    // matters to code that compares the text.
    return lookup(t, value, "Unknown");
}

const char* batch_state_string(int value) {
    static const StateName t[] = {
        {0, "uninitialized"}, {1, "in progress"}, {2, "completed"}, {3, "aborted"},
        {4, "retired"},
    };
    return lookup(t, value, "unknown");
}
