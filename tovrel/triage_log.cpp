/*
 * Works out why a task ended from the text of its log. The text is cut into lines, each line is
 * classed by its stamp and credited to a run of the program, and the rules or the hypervisor's
 * error markers then fill in what is known of that run. Stamped lines find their run by process
 * number; lines without a stamp go to the run that wrote the last stamped one. Lines must be fed
 * in file order, because notes and the failure report are recognised by what came before them. The
 * verdict is that of the run that wrote last. The collected pieces are views into the text, which
 * must stay alive until the result has been built.
 */
#include "tovrel/triage_log.h"

#include "lib/crash_texts.h"
#include "tovrel/log_texts.h"

#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t NPOS = std::string_view::npos;
// Limit in bytes for the line quoted in a result, so that one huge log line cannot swell a report.
constexpr size_t EVIDENCE_MAX = 512;

enum LINE_KIND { LINE_WRAPPER, LINE_RUNTIME, LINE_PLAIN };

// `pid` means something only for the stamped kinds: a line that fails late in the stamp check can
// leave a number there and still be plain.
struct LINE {
    LINE_KIND kind = LINE_PLAIN;
    long pid = 0;
    std::string_view message;
};

// Indexes without a bounds check, so the caller has to make sure that `pos + n` does not exceed
// the length.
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
    // For "(4711): Starting" at 0 it sets `pid` to 4711 and returns 8, the position of the "S". At
    // most ten digits are taken; an eleventh fails the "):" test, and the line then counts as
    // unstamped.
    if (pos >= s.size() || s[pos] != '(') return NPOS;
    size_t start = ++pos;
    pid = 0;
    while (pos < s.size() && pos - start < 10 && s[pos] >= '0' && s[pos] <= '9') pid = pid * 10 + (s[pos++] - '0');
    if (pos == start || s.substr(pos, 2) != "):") return NPOS;
    pos += 2;
    // The blank is optional: a message can be empty, and the position returned is then the end of
    // the line, where substr() is still valid.
    if (pos < s.size() && s[pos] == ' ') pos++;
    return pos;
}

LINE read_line(std::string_view s) {
    LINE line;
    size_t at;
    // A wrapper line starts "YYYY-MM-DD HH:MM:SS (PID):", a runtime line "HH:MM:SS (PID):". The
    // size tests come first because the checks behind them index without looking: 21 characters
    // make position 20, the bracket, exist. Only the shape is tested, not whether the date or time
    // is possible.
    if (s.size() >= 21 && digits_at(s, 0, 4) && s[4] == '-' && digits_at(s, 5, 2) && s[7] == '-' &&
        digits_at(s, 8, 2) && s[10] == ' ' && time_at(s, 11) && s[19] == ' ' &&
        (at = message_after_pid(s, 20, line.pid)) != NPOS) {
        line.kind = LINE_WRAPPER;
        line.message = s.substr(at);
    } else if (s.size() >= 10 && time_at(s, 0) && s[8] == ' ' && (at = message_after_pid(s, 9, line.pid)) != NPOS) {
        line.kind = LINE_RUNTIME;
        line.message = s.substr(at);
    } else {
        // An unstamped line is kept whole, indentation included, as the note rules compare it
        // exactly.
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
            // Lines with a placeholder differ from log to log and cannot be compared as they
            // stand, so only the fixed ones serve as headers.
            if (!line.empty() && line.find('%') == NPOS) lines.push_back(line);
            // The last line may have no line end; removing one character more would then run past
            // the end of the format.
            format.remove_prefix(line.size() < format.size() ? line.size() + 1 : format.size());
        }
    }
};

const REPORT_HEADERS& report_headers() {
    // Built on the first call and shared afterwards, since the headers are needed for every plain
    // line.
    static const REPORT_HEADERS headers;
    return headers;
}

struct MARKER_LIST {
    const char* const* texts;
    size_t count;
    TRIAGE_CAUSE cause;
};

// The array's length is deduced, so a list can grow in its own header without a count to update
// here.
template <size_t N>
MARKER_LIST markers(const char* const (&texts)[N], TRIAGE_CAUSE cause) {
    return {texts, N, cause};
}

// The order matters when one line holds markers of two lists: the earlier list gives the cause.
const MARKER_LIST MARKER_LISTS[] = {
    markers(MARKERS_VM_EXTENSIONS_DISABLED, CAUSE_VTX_DISABLED),
    markers(MARKERS_VM_EXTENSIONS_MISSING, CAUSE_VTX_MISSING),
    markers(MARKERS_VM_EXTENSIONS_IN_USE, CAUSE_VTX_IN_USE),
    markers(MARKERS_HOST_OUT_OF_MEMORY, CAUSE_HOST_OUT_OF_MEMORY),
    markers(MARKERS_GUEST_OUT_OF_MEMORY, CAUSE_GUEST_OUT_OF_MEMORY),
};

// What is known of one start of the program. `strength` begins at STRENGTH_NONE, which ranks above
// STRENGTH_HINT, so a hint line can never become the cause. `status` counts only with
// `has_status`, and `evidence` is the line behind `cause` or, while nothing is decided, the latest
// stop line.
struct RUN {
    bool banner = false;
    TRIAGE_STRENGTH strength = STRENGTH_NONE;
    TRIAGE_CAUSE cause = CAUSE_UNKNOWN;
    std::string_view evidence;
    bool has_status = false;
    long status = 0;
    std::string_view status_line;
    bool ended_by_stop = false;
    TRIAGE_CAUSE marker_cause = CAUSE_UNKNOWN;
    std::string_view marker_line;
    std::string_view version;
};

class LOG_READER {
public:
    void line(std::string_view text);
    TRIAGE_RESULT result() const;

private:
    RUN& run_of(const LINE& line);
    void wrapper_line(RUN& run, std::string_view text, std::string_view message);
    void runtime_line(RUN& run, std::string_view text, std::string_view message);
    void plain_line(std::string_view text);
    void report_line(std::string_view text);
    static void decide(RUN& run, const TRIAGE_RULE& rule, std::string_view text);

    // Runs are referred to by index, because a new run can move the vector's elements; a RUN
    // reference is good only until the next run is added.
    std::vector<RUN> runs_;
    std::unordered_map<long, size_t> current_;  // pid -> its latest run
    size_t last_ = NPOS;                        // the run of the last stamped line
    // A wrapper stamp without a message comes from a text that began with a line break, so the
    // plain line right after it is the note's first line.
    bool after_empty_wrapper_line_ = false;
    // Holds -1 outside the report, otherwise the index of the current section in
    // REPORT_HEADERS::lines.
    int report_section_ = -1;                   // inside the failure report: its section
    std::string_view os_product_, os_release_, system_version_;
};

RUN& LOG_READER::run_of(const LINE& line) {
    // An unknown process number opens a run even without a banner, so a log with its start cut off
    // is still read. A second banner under the same number means that the number was reused, and
    // opens a new run.
    bool banner = line.kind == LINE_WRAPPER && format_matches(LOG_STARTING, line.message);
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

void LOG_READER::decide(RUN& run, const TRIAGE_RULE& rule, std::string_view text) {
    // The strict comparison keeps the earliest of equally strong lines. After a STRENGTH_CAUSE
    // line a second one changes nothing, while a STRENGTH_ENDED line still takes over.
    if (rule.strength > run.strength) {
        run.strength = rule.strength;
        run.cause = rule.cause;
        run.evidence = text;
    }
}

void LOG_READER::wrapper_line(RUN& run, std::string_view text, std::string_view message) {
    if (message.empty()) return;
    // Any further message shows that the run went on after a stop, so only a stop line that is the
    // wrapper's last message keeps the flag.
    run.ended_by_stop = false;
    if (format_matches(LOG_DETECTED, message)) {
        // Relies on LOG_DETECTED ending in "%s": its length less those two characters is where the
        // value starts.
        std::string_view value = message.substr(strlen(LOG_DETECTED) - 2);
        std::string_view format = VERSION_DISPLAY;
        // Cuts the fixed text around the version's numbers. For a format such as "(ver %d.%d.%d)"
        // the head has 5 characters and the tail 1, so "(ver 7.2.16)" with 12 gives the 6 of
        // "7.2.16". The tail starts behind the last 'd' of the format, so the literal text there
        // must not contain one. The size test keeps the subtraction from wrapping for the text
        // that stands for an unknown version.
        std::string_view head = format.substr(0, format.find('%'));
        std::string_view tail = format.substr(format.rfind('d') + 1);
        if ((format_matches(VERSION_DISPLAY, value) || value == VERSION_DISPLAY_UNKNOWN) &&
            value.size() >= head.size() + tail.size()) {
            run.version = value.substr(head.size(), value.size() - head.size() - tail.size());
        }
        return;
    }
    size_t count;
    const TRIAGE_RULE* rules = triage_rules(count);
    for (size_t i = 0; i < count; i++) {
        if (rules[i].source != SOURCE_WRAPPER || !format_matches(rules[i].text, message)) continue;
        // A stop only sets the flag and leaves the strength alone, so a later line can still name
        // a cause. The evidence is replaced only while nothing is decided; otherwise the result
        // would quote the stop line for another cause.
        if (rules[i].cause == CAUSE_QUIT_BY_CLIENT) {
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
        if (rules[i].source == SOURCE_RUNTIME && format_matches(rules[i].text, message)) {
            // The exit status is stored apart from the cause and weighed in result(), once the
            // whole run has been read. A later finish line replaces an earlier one.
            if (rules[i].strength == STRENGTH_FINISH) {
                run.has_status = format_matches(rules[i].text, message, &run.status);
                run.status_line = text;
            } else {
                decide(run, rules[i], text);
            }
            return;
        }
    }
}

void LOG_READER::plain_line(std::string_view text) {
    // The first header opens the report; from the next line on, line() sends plain lines to
    // report_line() instead.
    if (!report_headers().lines.empty() && text == report_headers().lines[0]) {
        report_section_ = 0;
        return;
    }
    // The flag is used up here, so only the line directly after the empty stamp can be a note and
    // the note's later lines are not tested as one.
    bool note = after_empty_wrapper_line_;
    after_empty_wrapper_line_ = false;
    // Comes before the test for a run, so the system is known even from a log without a stamped
    // line.
    if (text.substr(0, strlen(CRASH_SYSTEM_VERSION)) == CRASH_SYSTEM_VERSION) {
        system_version_ = text.substr(strlen(CRASH_SYSTEM_VERSION));
    }
    if (last_ == NPOS) return;
    RUN& run = runs_[last_];
    size_t count;
    const TRIAGE_RULE* rules = triage_rules(count);
    for (size_t i = 0; i < count; i++) {
        const TRIAGE_RULE& rule = rules[i];
        // A note's first line is compared literally, blanks included, so it must not contain a
        // placeholder; the blanks are dropped only for the evidence.
        if (rule.source == SOURCE_NOTE && note && text == first_line(rule.text)) {
            decide(run, rule, trim_left(text));
            return;
        }
        if (rule.source == SOURCE_PLAIN && format_matches(rule.text, text)) {
            decide(run, rule, text);
            return;
        }
    }
    std::string_view unknown_signal = first_line(SIGNAL_TEXT_UNKNOWN);
    long number = 0;
    // The known text must be followed by a number and nothing else, since "%d" has to match up to
    // the end of the line.
    if (text.substr(0, unknown_signal.size()) == unknown_signal &&
        format_matches("%d", text.substr(unknown_signal.size()), &number)) {
        decide(run, {SOURCE_PLAIN, SIGNAL_TEXT_UNKNOWN, CAUSE_CRASHED, STRENGTH_ENDED}, text);
    }
}

// A line of the failure report: the hypervisor's own logs and the trace.
void LOG_READER::report_line(std::string_view text) {
    const std::vector<std::string_view>& headers = report_headers().lines;
    // Each header moves to its own section, and the last one opens the trace. With four headers,
    // sections 0 to 2 are searched and section 3 is passed over.
    for (size_t k = 0; k < headers.size(); k++) {
        if (text == headers[k]) {
            report_section_ = static_cast<int>(k);
            return;
        }
    }
    // The trace section holds tovrel's own command records, not the logs.
    if (report_section_ + 1 >= static_cast<int>(headers.size())) return;
    static constexpr char PRODUCT[] = "OS Product: ", RELEASE[] = "OS Release: ";
    size_t at;
    // Searched for anywhere in the line, as the hypervisor's logs put their own prefix before it.
    // A later occurrence replaces an earlier one.
    if ((at = text.find(PRODUCT)) != NPOS) os_product_ = text.substr(at + strlen(PRODUCT));
    if ((at = text.find(RELEASE)) != NPOS) os_release_ = text.substr(at + strlen(RELEASE));
    // The first marker of a run stands, as later errors tend to follow from it. The system's name
    // above is read even when no run is known.
    if (last_ == NPOS || runs_[last_].marker_cause != CAUSE_UNKNOWN) return;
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
    // Logs from Windows end their lines in "\r\n"; the leftover "\r" would break every exact
    // comparison.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    LINE line = read_line(text);
    if (report_section_ >= 0) {
        // The report ends where tovrel or the runtime write again; the
        // trace's records carry wrapper stamps, but no message of their own.
        if (line.kind == LINE_PLAIN || (line.kind == LINE_WRAPPER && line.message.empty())) {
            report_line(text);
            return;
        }
        // The line that ends the report is an ordinary one and goes on to be handled below.
        report_section_ = -1;
    }
    if (line.kind == LINE_PLAIN) {
        plain_line(text);
        return;
    }
    RUN& run = run_of(line);
    // Set anew by every stamped line outside the report, so a message in between cancels the wait
    // for a note.
    after_empty_wrapper_line_ = line.kind == LINE_WRAPPER && line.message.empty();
    if (line.kind == LINE_WRAPPER) {
        wrapper_line(run, text, line.message);
    } else {
        runtime_line(run, text, line.message);
    }
}

std::string evidence_text(std::string_view line) {
    return std::string(line.substr(0, EVIDENCE_MAX));
}

TRIAGE_RESULT LOG_READER::result() const {
    TRIAGE_RESULT r;
    r.runs = static_cast<int>(runs_.size());
    if (!os_product_.empty()) {
        r.host_os = std::string(os_product_) + (os_release_.empty() ? "" : " " + std::string(os_release_));
    } else {
        r.host_os = std::string(system_version_);
    }
    if (last_ == NPOS) return r;
    // The version the last run saw, or the latest one seen before it.
    for (size_t i = last_ + 1; i-- > 0 && r.hypervisor_version.empty();) {
        // Goes backwards from the last run: with `last_` at 2 it looks at runs 2, 1 and 0 and
        // stops at the first that has a version.
        r.hypervisor_version = std::string(runs_[i].version);
    }
    const RUN& run = runs_[last_];
    r.has_status = run.has_status;
    r.status = run.status;
    // The order is the ranking: a line that names a cause beats the exit status, and a status of 0
    // beats the hypervisor's markers, so a run that succeeded is not blamed for an error its log
    // mentions in passing. A stop by the client counts only when there is neither a status nor a
    // marker.
    if (run.strength >= STRENGTH_CAUSE) {
        r.cause = run.cause;
        r.evidence = evidence_text(run.evidence);
    } else if (run.has_status && (run.status == 0 || run.status == 194)) {
        r.cause = run.status == 0 ? CAUSE_FINISHED : CAUSE_ABORTED_BY_CLIENT;
        r.evidence = evidence_text(run.status_line);
    } else if (run.marker_cause != CAUSE_UNKNOWN) {
        r.cause = run.marker_cause;
        r.evidence = evidence_text(run.marker_line);
    } else if (run.has_status) {
        r.evidence = evidence_text(run.status_line);
    } else if (run.ended_by_stop) {
        r.cause = CAUSE_QUIT_BY_CLIENT;
        r.evidence = evidence_text(run.evidence);
    }
    return r;
}

}  // namespace

TRIAGE_RESULT triage_log(std::string_view text) {
    LOG_READER reader;
    while (!text.empty()) {
        size_t end = text.find('\n');
        if (end == NPOS) end = text.size();
        reader.line(text.substr(0, end));
        // Steps over the line end if there is one. A last line without it is still read, and a
        // final line end adds no empty line.
        text.remove_prefix(end < text.size() ? end + 1 : end);
    }
    return reader.result();
}
