#include "tovrel/triage/triage_log.h"

#include "lib/crash_texts.h"
#include "tovrel/common/log_texts.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t NPOS = std::string_view::npos;
constexpr size_t EVIDENCE_MAX = 512;

enum LINE_KIND { LINE_WRAPPER, LINE_RUNTIME, LINE_PLAIN };

struct LINE {
    LINE_KIND kind = LINE_PLAIN;
    long pid = 0;
    std::string_view message;
};

bool is_digit_char(char c) {
    return c >= '0' && c <= '9';
}

bool digits_at(std::string_view s, size_t pos, size_t n) {
    for (size_t i = pos; i < pos + n; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// "HH:MM:SS" at `pos` (the caller checked the length).
bool time_at(std::string_view s, size_t pos) {
    return digits_at(s, pos, 2) && s[pos + 2] == ':' && digits_at(s, pos + 3, 2) && s[pos + 5] == ':' &&
           digits_at(s, pos + 6, 2);
}

// "(PID): " at `pos`: the message's position, or NPOS.
size_t message_after_pid(std::string_view s, size_t pos, long& pid) {
    if (pos >= s.size() || s[pos] != '(') return NPOS;
    size_t start = ++pos;
    pid = 0;
    while (pos < s.size() && pos - start < 10 && s[pos] >= '0' && s[pos] <= '9') pid = pid * 10 + (s[pos++] - '0');
    if (pos == start || s.substr(pos, 2) != "):") return NPOS;
    pos += 2;
    if (pos < s.size() && s[pos] == ' ') pos++;
    return pos;
}

LINE read_line(std::string_view s) {
    LINE line;
    size_t at;
    if (s.size() >= 21 && digits_at(s, 0, 4) && s[4] == '-' && digits_at(s, 5, 2) && s[7] == '-' &&
        digits_at(s, 8, 2) && s[10] == ' ' && time_at(s, 11) && s[19] == ' ' &&
        (at = message_after_pid(s, 20, line.pid)) != NPOS) {
        line.kind = LINE_WRAPPER;
        line.message = s.substr(at);
    } else if (s.size() >= 10 && time_at(s, 0) && s[8] == ' ' && (at = message_after_pid(s, 9, line.pid)) != NPOS) {
        line.kind = LINE_RUNTIME;
        line.message = s.substr(at);
    } else {
        line.message = s;
    }
    return line;
}

std::string_view trim_left(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// The section headers of the failure report, in their order.
struct REPORT_HEADERS {
    std::vector<std::string_view> lines;
    REPORT_HEADERS() {
        std::string_view format = REPORT_HYPERVISOR_LOGS;
        while (!format.empty()) {
            std::string_view line = first_line(format);
            if (!line.empty() && line.find('%') == NPOS) lines.push_back(line);
            format.remove_prefix(line.size() < format.size() ? line.size() + 1 : format.size());
        }
    }
};

const REPORT_HEADERS& report_headers() {
    static const REPORT_HEADERS headers;
    return headers;
}

// A format with what a quick look needs: a text that does not start with
// its first literal character cannot match (most lines match no rule).
struct FORMAT {
    std::string_view text;
    char first = 0;  // 0 when it starts with a conversion
    explicit FORMAT(const char* format = "") : text(format), first(text.empty() || text[0] == '%' ? 0 : text[0]) {}
    bool match(std::string_view s, long* number = nullptr) const {
        if (first && (s.empty() || s[0] != first)) return false;
        return format_matches(text, s, number);
    }
};

// The rules' formats, in the rules' order.
const std::vector<FORMAT>& rule_formats() {
    static const std::vector<FORMAT> formats = [] {
        size_t count;
        const TRIAGE_RULE* rules = triage_rules(count);
        std::vector<FORMAT> f;
        for (size_t i = 0; i < count; i++) f.emplace_back(rules[i].text);
        return f;
    }();
    return formats;
}

const FORMAT STARTING(LOG_STARTING), HOST_SYSTEM(LOG_HOST_SYSTEM), DETECTED(LOG_DETECTED),
    COMPLETION_MESSAGE(LOG_COMPLETION_MESSAGE), TEMPORARY_EXIT_MESSAGE(LOG_TEMPORARY_EXIT_MESSAGE),
    TEMPORARY_EXIT(LOG_TEMPORARY_EXIT), STARTED(LOG_STARTED), START_FAILED(LOG_START_FAILED);

struct MARKER_LIST {
    const char* const* texts;
    size_t count;
    TRIAGE_CAUSE cause;
};

template <size_t N>
MARKER_LIST markers(const char* const (&texts)[N], TRIAGE_CAUSE cause) {
    return {texts, N, cause};
}

const MARKER_LIST MARKER_LISTS[] = {
    markers(MARKERS_VM_EXTENSIONS_DISABLED, CAUSE_VTX_DISABLED),
    markers(MARKERS_VM_EXTENSIONS_MISSING, CAUSE_VTX_MISSING),
    markers(MARKERS_VM_EXTENSIONS_IN_USE, CAUSE_VTX_IN_USE),
    markers(MARKERS_HOST_OUT_OF_MEMORY, CAUSE_HOST_OUT_OF_MEMORY),
    markers(MARKERS_GUEST_OUT_OF_MEMORY, CAUSE_GUEST_OUT_OF_MEMORY),
};

// A stamped line's time: a wrapper line's own, or a runtime line's time with
// the latest wrapper line's date and time before it.
struct STAMP {
    std::string_view date, time, own_time;
    bool empty() const { return date.empty(); }
};

struct RUN {
    bool banner = false;
    TRIAGE_STRENGTH strength = STRENGTH_NONE;
    TRIAGE_CAUSE cause = CAUSE_UNKNOWN;
    const char* rule_text = nullptr;  // the deciding rule's
    std::string_view evidence;
    uint64_t hints = 0;               // a bit per cause
    bool has_status = false;
    long status = 0;
    std::string_view status_line;
    bool ended_by_stop = false;
    std::string_view temporary_exit_line;  // every temporary exit logs one
    bool start_failed = false;             // the run's latest start
    TRIAGE_CAUSE marker_cause = CAUSE_UNKNOWN;
    std::string_view marker_line;
    std::string_view version;
    bool qemu = false;  // the version is QEMU's
    std::string_view message;
    std::string_view last_wrapper_line;
    STAMP first_stamp, last_stamp;
};

static_assert(CAUSE_COUNT <= 64, "a run's hints are one bit per cause");

class LOG_READER {
public:
    void line(std::string_view text);
    TRIAGE_RESULT result() const;

private:
    RUN& run_of(const LINE& line);
    void stamp(RUN& run, std::string_view text, LINE_KIND kind);
    void wrapper_line(RUN& run, std::string_view text, std::string_view message);
    void runtime_line(RUN& run, std::string_view text, std::string_view message);
    void plain_line(std::string_view text);
    void report_line(std::string_view text);
    bool crash_in_report(std::string_view text);
    static void decide(RUN& run, const TRIAGE_RULE& rule, std::string_view text);

    std::vector<RUN> runs_;
    std::unordered_map<long, size_t> current_;  // pid -> its latest run
    size_t last_ = NPOS;                        // the run of the last stamped line
    bool task_log_ = false;
    bool after_empty_wrapper_line_ = false;
    int report_section_ = -1;                   // inside the failure report: its section
    std::string_view signal_line_;              // a signal's line inside the report
    int lines_after_signal_ = 0;
    std::string_view date_, time_;              // of the latest wrapper line
    std::string_view host_system_;              // tovrel's own line
    std::string header_system_[2];              // the system log's and the VM log's header
};

RUN& LOG_READER::run_of(const LINE& line) {
    bool banner = line.kind == LINE_WRAPPER && STARTING.match(line.message);
    auto it = current_.find(line.pid);
    // The runtime's lines before the banner belong to the same start.
    if (it == current_.end() || (banner && runs_[it->second].banner)) {
        runs_.emplace_back();
        current_[line.pid] = runs_.size() - 1;
        last_ = runs_.size() - 1;
    } else {
        last_ = it->second;
    }
    if (banner) runs_[last_].banner = true;
    return runs_[last_];
}

// The day after "YYYY-MM-DD".
std::string next_day(std::string_view date) {
    struct tm tm = {};
    tm.tm_year = atoi(std::string(date.substr(0, 4)).c_str()) - 1900;
    tm.tm_mon = atoi(std::string(date.substr(5, 2)).c_str()) - 1;
    tm.tm_mday = atoi(std::string(date.substr(8, 2)).c_str()) + 1;
    tm.tm_hour = 12;
    time_t t = timegm(&tm);
    char buf[16];
    if (!gmtime_r(&t, &tm) || strftime(buf, sizeof(buf), "%Y-%m-%d", &tm) == 0) return std::string(date);
    return buf;
}

void LOG_READER::stamp(RUN& run, std::string_view text, LINE_KIND kind) {
    STAMP st;
    if (kind == LINE_WRAPPER) {
        date_ = text.substr(0, 10);
        time_ = text.substr(11, 8);
        st = {date_, time_, time_};
    } else {
        if (date_.empty()) return;
        st = {date_, time_, text.substr(0, 8)};
    }
    if (run.first_stamp.empty()) run.first_stamp = st;
    run.last_stamp = st;
}

// The stamp as "YYYY-MM-DDTHH:MM:SS". A runtime line names only the time:
// its day is the latest wrapper line's, or the next one when its time is
// far earlier (midnight passed in between).
std::string iso_time(const STAMP& st) {
    if (st.empty()) return {};
    auto seconds = [](std::string_view t) {
        return ((t[0] - '0') * 10 + (t[1] - '0')) * 3600 + ((t[3] - '0') * 10 + (t[4] - '0')) * 60 +
               (t[6] - '0') * 10 + (t[7] - '0');
    };
    bool next = seconds(st.own_time) + 12 * 3600 < seconds(st.time);
    return (next ? next_day(st.date) : std::string(st.date)) + "T" + std::string(st.own_time);
}

void LOG_READER::decide(RUN& run, const TRIAGE_RULE& rule, std::string_view text) {
    if (rule.strength == STRENGTH_HINT) {
        run.hints |= uint64_t(1) << rule.cause;
    } else if (rule.strength > run.strength) {
        run.strength = rule.strength;
        run.cause = rule.cause;
        run.rule_text = rule.text;
        run.evidence = text;
    }
}

// The text of `message` (which matches `format`) from the format's first
// conversion to the text that follows its last one.
std::string_view format_value(std::string_view format, std::string_view message) {
    size_t at = format.find('%');
    size_t last = format.rfind('%');
    while (last + 1 < format.size() && strchr("-+ #0123456789.lzh", format[last + 1])) last++;
    size_t tail = last + 2 <= format.size() ? format.size() - last - 2 : 0;
    if (at == std::string_view::npos || message.size() < at + tail) return {};
    return message.substr(at, message.size() - at - tail);
}

// QEMU's version number in its detected line: "7.2.22" of "QEMU (QEMU
// emulator version 7.2.22 (Debian ...))", "Unknown" of "QEMU (Version:
// Unknown)"; empty when it shows none.
static std::string_view qemu_version(std::string_view value) {
    size_t unknown = value.find("Version: Unknown");
    if (unknown != NPOS) return value.substr(unknown + 9, 7);
    size_t at = value.find("version ");
    if (at == NPOS) return {};
    std::string_view rest = value.substr(at + 8);
    size_t len = 0;
    while (len < rest.size() && ((rest[len] >= '0' && rest[len] <= '9') || rest[len] == '.')) len++;
    return rest.substr(0, len);
}

void LOG_READER::wrapper_line(RUN& run, std::string_view text, std::string_view message) {
    if (message.empty()) return;
    run.ended_by_stop = false;
    run.last_wrapper_line = text;
    if (HOST_SYSTEM.match(message)) {
        host_system_ = format_value(LOG_HOST_SYSTEM, message);
        return;
    }
    if (DETECTED.match(message)) {
        std::string_view value = message.substr(strlen(LOG_DETECTED) - 2);
        std::string_view format = VERSION_DISPLAY;
        std::string_view head = format.substr(0, format.find('%'));
        std::string_view tail = format.substr(format.rfind('d') + 1);
        if ((format_matches(VERSION_DISPLAY, value) || value == VERSION_DISPLAY_UNKNOWN) &&
            value.size() >= head.size() + tail.size()) {
            run.version = value.substr(head.size(), value.size() - head.size() - tail.size());
            run.qemu = false;
        } else if (format_matches(QEMU_VERSION_DISPLAY, value)) {
            run.version = qemu_version(value);
            run.qemu = true;
        }
        return;
    }
    if (TEMPORARY_EXIT.match(message)) {
        run.temporary_exit_line = text;
        return;
    }
    if (STARTED.match(message) || START_FAILED.match(message)) {
        run.start_failed = message == LOG_START_FAILED;
        return;
    }
    for (const FORMAT* format : {&COMPLETION_MESSAGE, &TEMPORARY_EXIT_MESSAGE}) {
        if (format->match(message)) {
            run.message = format_value(format->text, message);
            return;
        }
    }
    size_t count;
    const TRIAGE_RULE* rules = triage_rules(count);
    for (size_t i = 0; i < count; i++) {
        if (rules[i].source != SOURCE_WRAPPER || !rule_formats()[i].match(message)) continue;
        if (rules[i].cause == CAUSE_QUIT_BY_CLIENT && rules[i].strength == STRENGTH_NONE) {
            run.ended_by_stop = true;
            run.evidence = run.strength == STRENGTH_NONE ? text : run.evidence;
        } else {
            decide(run, rules[i], text);
        }
        return;
    }
}

void LOG_READER::runtime_line(RUN& run, std::string_view text, std::string_view message) {
    size_t count;
    const TRIAGE_RULE* rules = triage_rules(count);
    for (size_t i = 0; i < count; i++) {
        if (rules[i].source == SOURCE_RUNTIME && rule_formats()[i].match(message)) {
            task_log_ = true;
            if (rules[i].strength == STRENGTH_FINISH) {
                run.has_status = rule_formats()[i].match(message, &run.status);
                run.status_line = text;
            } else {
                decide(run, rules[i], text);
            }
            return;
        }
    }
}

// The rule of a fatal signal's line, or null.
const TRIAGE_RULE* signal_rule(std::string_view text) {
    size_t count;
    const TRIAGE_RULE* rules = triage_rules(count);
    for (size_t i = 0; i < count; i++) {
        if (rules[i].source == SOURCE_PLAIN && rule_formats()[i].match(text)) return &rules[i];
    }
    return nullptr;
}

void LOG_READER::plain_line(std::string_view text) {
    if (!report_headers().lines.empty() && text == report_headers().lines[0]) {
        report_section_ = 0;
        signal_line_ = {};
        return;
    }
    bool note = after_empty_wrapper_line_;
    after_empty_wrapper_line_ = false;
    if (last_ == NPOS) return;
    RUN& run = runs_[last_];
    if (note) {
        size_t count;
        const TRIAGE_RULE* rules = triage_rules(count);
        for (size_t i = 0; i < count; i++) {
            if (rules[i].source == SOURCE_NOTE && text == first_line(rules[i].text)) {
                decide(run, rules[i], trim_left(text));
                return;
            }
        }
    }
    if (const TRIAGE_RULE* rule = signal_rule(text)) {
        decide(run, *rule, text);
        return;
    }
    std::string_view unknown_signal = first_line(SIGNAL_TEXT_UNKNOWN);
    long number = 0;
    if (text.substr(0, unknown_signal.size()) == unknown_signal &&
        format_matches("%d", text.substr(unknown_signal.size()), &number)) {
        decide(run, {SOURCE_PLAIN, SIGNAL_TEXT_UNKNOWN, CAUSE_CRASHED, STRENGTH_ENDED}, text);
    }
}

// A crash report inside the failure report: a signal's line, then the
// report's own first lines. A signal's text alone in a log tail is not one.
bool LOG_READER::crash_in_report(std::string_view text) {
    if (signal_rule(text)) {
        signal_line_ = text;
        lines_after_signal_ = 0;
        return false;
    }
    if (signal_line_.empty()) return false;
    if (text.substr(0, strlen(CRASH_EXECUTABLE_NAME)) == CRASH_EXECUTABLE_NAME ||
        text.substr(0, strlen(CRASH_LIBRARY_VERSION)) == CRASH_LIBRARY_VERSION) {
        if (last_ != NPOS) decide(runs_[last_], *signal_rule(signal_line_), signal_line_);
        signal_line_ = {};
        report_section_ = -1;
        return true;
    }
    if (!text.empty() || ++lines_after_signal_ > 1) signal_line_ = {};
    return false;
}

// "OS Product: " or "OS Release: " at the start of a log line's message:
// after its time stamp and at most one thread name. Guest lines ("Guest
// Log:") carry the guest's words after a prefix, so they never match.
std::string_view header_value(std::string_view line, std::string_view name) {
    size_t at = 0;
    while (at < line.size() && (is_digit_char(line[at]) || line[at] == ':' || line[at] == '.')) at++;
    if (at == 0) return {};
    for (int word = 0; word < 2; word++) {
        while (at < line.size() && line[at] == ' ') at++;
        if (line.substr(at, name.size()) == name) return line.substr(at + name.size());
        size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != ':') end++;
        if (end == at || end >= line.size() || line[end] == ':') return {};
        at = end;
    }
    return {};
}

constexpr int SECTION_SYSTEM_LOG = 0;
constexpr int SECTION_VM_LOG = 1;

// A line of the failure report: the hypervisor's own logs and the trace.
void LOG_READER::report_line(std::string_view text) {
    const std::vector<std::string_view>& headers = report_headers().lines;
    for (size_t k = 0; k < headers.size(); k++) {
        if (text == headers[k]) {
            report_section_ = static_cast<int>(k);
            return;
        }
    }
    if (crash_in_report(text)) return;
    if (report_section_ != SECTION_SYSTEM_LOG && report_section_ != SECTION_VM_LOG) return;
    if (text.find("Guest Log:") != NPOS) return;
    std::string& system = header_system_[report_section_];
    std::string_view value;
    if (system.empty() && !(value = header_value(text, "OS Product: ")).empty()) {
        system = std::string(value);
    } else if (!system.empty() && system.find(' ') == std::string::npos &&
               !(value = header_value(text, "OS Release: ")).empty()) {
        system += " " + std::string(value);
    }
    if (report_section_ != SECTION_VM_LOG) return;
    // After a failed start the VM log tells nothing of it: a start that ran
    // no VM process left an earlier run's log, and tovrel's own note names
    // what the start's output showed.
    if (last_ == NPOS || runs_[last_].start_failed || runs_[last_].marker_cause != CAUSE_UNKNOWN) return;
    for (const MARKER_LIST& list : MARKER_LISTS) {
        for (size_t i = 0; i < list.count; i++) {
            if (text.find(list.texts[i]) != NPOS) {
                runs_[last_].marker_cause = list.cause;
                runs_[last_].marker_line = text;
                return;
            }
        }
    }
}

void LOG_READER::line(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    LINE line = read_line(text);
    if (report_section_ >= 0) {
        // The report ends where tovrel or the runtime write again; the
        // trace's records carry wrapper stamps, but no message of their own.
        if (line.kind == LINE_PLAIN || (line.kind == LINE_WRAPPER && line.message.empty())) {
            report_line(text);
            return;
        }
        report_section_ = -1;
    }
    if (line.kind == LINE_PLAIN) {
        plain_line(text);
        return;
    }
    RUN& run = run_of(line);
    stamp(run, text, line.kind);
    after_empty_wrapper_line_ = line.kind == LINE_WRAPPER && line.message.empty();
    if (line.kind == LINE_WRAPPER) {
        task_log_ = true;
        wrapper_line(run, text, line.message);
    } else {
        runtime_line(run, text, line.message);
    }
}

std::string evidence_text(std::string_view line) {
    return std::string(line.substr(0, EVIDENCE_MAX));
}

// The run's cause where its deciding text stands for several.
TRIAGE_CAUSE refined(const RUN& run) {
    const TRIAGE_REFINEMENT* refinement = run.rule_text ? triage_refinement(run.rule_text) : nullptr;
    if (!refinement) return run.cause;
    for (size_t i = 0; i < refinement->count; i++) {
        if (run.hints & (uint64_t(1) << refinement->hints[i])) return refinement->hints[i];
    }
    return run.cause;
}

TRIAGE_RESULT LOG_READER::result() const {
    TRIAGE_RESULT r;
    r.task_log = task_log_;
    r.runs = static_cast<int>(runs_.size());
    if (!host_system_.empty()) {
        r.host_os = std::string(host_system_);
    } else {
        r.host_os = !header_system_[SECTION_VM_LOG].empty() ? header_system_[SECTION_VM_LOG]
                                                            : header_system_[SECTION_SYSTEM_LOG];
    }
    if (last_ == NPOS) return r;
    const RUN& run = runs_[last_];
    r.hypervisor_version = std::string(run.qemu ? "QEMU " : "") + std::string(run.version);
    r.has_status = run.has_status;
    r.status = run.status;
    r.message = std::string(run.message);
    r.started = iso_time(run.first_stamp);
    r.ended = iso_time(run.last_stamp);
    if (run.strength >= STRENGTH_CAUSE) {
        r.cause = refined(run);
        r.evidence = evidence_text(run.evidence);
    } else if (run.has_status && (run.status == 0 || run.status == 194)) {
        r.cause = run.status == 0 ? CAUSE_FINISHED : CAUSE_ABORTED_BY_CLIENT;
        r.evidence = evidence_text(run.status_line);
    } else if (run.marker_cause != CAUSE_UNKNOWN) {
        r.cause = run.marker_cause;
        r.evidence = evidence_text(run.marker_line);
    } else if (!run.temporary_exit_line.empty()) {
        // The releases that log every temporary exit log the quit too.
        r.cause = CAUSE_RETRY_LATER;
        r.evidence = evidence_text(run.temporary_exit_line);
    } else if (run.ended_by_stop) {
        r.cause = CAUSE_QUIT_BY_CLIENT;
        r.evidence = evidence_text(run.evidence);
    }
    // What the guest reported decides between success and its own failure.
    if (r.cause == CAUSE_FINISHED && r.has_status && r.status != 0) r.cause = CAUSE_GUEST_FAILED;
    if (r.cause == CAUSE_UNKNOWN) r.evidence = evidence_text(run.last_wrapper_line);
    return r;
}

}  // namespace

TRIAGE_RESULT triage_log(std::string_view text) {
    LOG_READER reader;
    while (!text.empty()) {
        size_t end = text.find('\n');
        if (end == NPOS) end = text.size();
        reader.line(text.substr(0, end));
        text.remove_prefix(end < text.size() ? end + 1 : end);
    }
    return reader.result();
}
