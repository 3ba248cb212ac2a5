/*
 * Holds the tables that give each cause its name and advice and each log text its cause, and the
 * matcher that tells whether a logged line could have come from a given printf format. A log
 * reader fetches the rules once per line, runs format_matches() on each rule of the fitting
 * source, and acts on the first that fits. The matcher walks format and text side by side and
 * recurses where a %s has further conversions behind it. The tables are constant and the functions
 * keep no state, so calls may come in any order and from several threads.
 */
#include "tovrel/triage/triage_rules.h"

#include "api/runtime_texts.h"
#include "lib/crash_texts.h"
#include "tovrel/common/log_texts.h"

#include <cctype>
#include <cstring>

namespace {

// `name` is the short key that reports print, `advice` the sentence shown with it. Both point to
// string literals, so callers may keep the pointers.
struct CAUSE_INFO {
    const char* name;
    const char* advice;
};

// Indexed by TRIAGE_CAUSE, so the entries must stand in the order of the enum. A new cause needs
// its entry at the same place in both: the compiler rejects too many entries, but one too few
// leaves null pointers at the end, and two swapped ones give wrong advice without a warning.
const CAUSE_INFO CAUSES[CAUSE_COUNT] = {
    {"unknown", "no known cause: read the file"},
    {"finished", "none: the guest reported success (status 0)"},
    {"guest_failed", "the guest reported its own failure (a non-zero status): read its message and the "
                     "application's output"},
    {"vtx_disabled", "enable VT-x/AMD-V in the firmware settings"},
    {"vtx_missing", "the processor has no VT-x/AMD-V: send this host no jobs that need it"},
    {"host_is_vm", "the host is itself a virtual machine: turn on nested VT-x/AMD-V in its hypervisor, or send it "
                   "no jobs that need it"},
    {"vtx_failed_earlier", "an earlier task could not use VT-x/AMD-V and the client remembers it: enable VT-x/AMD-V "
                           "in the firmware settings (or stop the other hypervisor), then restart the client"},
    {"client_too_old", "the client is too old to use VT-x/AMD-V for a VM with one CPU: upgrade the client to 7.2.16 "
                       "or later"},
    {"vtx_in_use", "another hypervisor holds VT-x: stop it while tasks run, or leave VM tasks to other hosts"},
    {"hypervisor_missing", "install or repair the hypervisor"},
    {"hypervisor_not_ready", "the hypervisor did not answer: load or rebuild its kernel modules, or reinstall it"},
    {"hypervisor_incompatible", "upgrade the hypervisor to a supported version (and do not run the client as a "
                                "service with a visible VM window)"},
    {"hypervisor_service_lost", "the hypervisor's service stopped answering: restart the host or reinstall the "
                                "hypervisor"},
    {"hypervisor_unresponsive", "the hypervisor did not answer a query in time: restart the hypervisor's service, "
                                "or reboot the host"},
    {"host_out_of_memory", "the VM needs more memory than the host could give: run fewer tasks at once"},
    {"guest_out_of_memory", "raise the job's memory (memory_size_mb in vbox_job.xml)"},
    {"premature_shutdown", "the VM stopped before the job was done: read the VM log and exit code in the file"},
    {"vm_unmanageable", "another program held the VM's session: close other hypervisor front ends"},
    {"vm_left_running", "a VM left by an earlier run of the task could not be powered off: usually nothing; if it "
                        "repeats, end the VM's process or reboot the host"},
    {"vm_in_other_slot", "a VM of the same name runs for another slot of the host (the task started twice, or a "
                         "run in that slot is still ending): usually nothing; if it repeats, end that VM"},
    {"not_online", "the VM did not come up in time: the host may be overloaded, or the image does not boot"},
    {"client_lost", "the client stopped or stopped answering: nothing to change in the job"},
    {"job_description", "fix the job file (vbox_job.xml) of the application version"},
    {"slot_locked", "another instance held the slot: look for a stray tovrel left running on the host"},
    {"checkpoint_failed", "snapshots failed: check the host's free disk space"},
    {"guest_temporary_exit", "the guest asked for a restart later: see its message in the file"},
    {"retry_later", "tovrel put the task off for a later run without naming why: read the lines before its "
                    "temporary exit in the file"},
    {"quit_by_client", "none: the client stopped the task, which resumes later"},
    {"aborted_by_client", "the volunteer or the project aborted the task"},
    {"crashed", "tovrel crashed: send the file with its crash report to the developers"},
};

// A reader stops at the first rule that fits a line, so a narrow format has to stand before a
// wider one of the same source that would also accept the line. The order says nothing about which
// line of a run wins: that comes from the strength, then from the place in the log. The texts are
// the constants the writers print with, so a reworded message keeps its rule without a change
// here.
const TRIAGE_RULE RULES[] = {
    // Ends of the process without an exit call.
    {SOURCE_PLAIN, SIGNAL_TEXT_SIGINT, CAUSE_CRASHED, STRENGTH_ENDED},
    {SOURCE_PLAIN, SIGNAL_TEXT_SIGILL, CAUSE_CRASHED, STRENGTH_ENDED},
    {SOURCE_PLAIN, SIGNAL_TEXT_SIGABRT, CAUSE_CRASHED, STRENGTH_ENDED},
    {SOURCE_PLAIN, SIGNAL_TEXT_SIGBUS, CAUSE_CRASHED, STRENGTH_ENDED},
    {SOURCE_PLAIN, SIGNAL_TEXT_SIGSEGV, CAUSE_CRASHED, STRENGTH_ENDED},
    {SOURCE_PLAIN, SIGNAL_TEXT_SIGSYS, CAUSE_CRASHED, STRENGTH_ENDED},
    {SOURCE_RUNTIME, RUNTIME_LOCK_EXITING, CAUSE_SLOT_LOCKED, STRENGTH_ENDED},
    {SOURCE_RUNTIME, RUNTIME_LOCK_NO_TEMPORARY_EXIT, CAUSE_SLOT_LOCKED, STRENGTH_ENDED},

    // Start-up.
    {SOURCE_WRAPPER, LOG_NO_HYPERVISOR, CAUSE_HYPERVISOR_MISSING, STRENGTH_CAUSE},
    {SOURCE_WRAPPER, LOG_HYPERVISOR_NOT_READY, CAUSE_HYPERVISOR_NOT_READY, STRENGTH_CAUSE},
    {SOURCE_WRAPPER, LOG_INCOMPATIBLE_VERSION, CAUSE_HYPERVISOR_INCOMPATIBLE, STRENGTH_CAUSE},
    {SOURCE_WRAPPER, LOG_INVALID_CONFIGURATION, CAUSE_HYPERVISOR_INCOMPATIBLE, STRENGTH_CAUSE},
    {SOURCE_WRAPPER, LOG_JOB_FILE_UNREADABLE, CAUSE_JOB_DESCRIPTION, STRENGTH_CAUSE},
    {SOURCE_WRAPPER, LOG_ACCELERATION_NOT_DETECTED, CAUSE_VTX_MISSING, STRENGTH_HINT},
    {SOURCE_WRAPPER, LOG_ACCELERATION_UNDER_HYPERVISOR, CAUSE_HOST_IS_VM, STRENGTH_HINT},
    {SOURCE_WRAPPER, LOG_ACCELERATION_FAILED_BEFORE, CAUSE_VTX_FAILED_EARLIER, STRENGTH_HINT},
    {SOURCE_WRAPPER, LOG_ACCELERATION_LEGACY_FALLBACK, CAUSE_CLIENT_TOO_OLD, STRENGTH_HINT},
    {SOURCE_WRAPPER, LOG_ACCELERATION_REQUIRED, CAUSE_VTX_MISSING, STRENGTH_CAUSE},
    {SOURCE_WRAPPER, LOG_QEMU_NO_ACCELERATION, CAUSE_VTX_MISSING, STRENGTH_CAUSE},
    {SOURCE_WRAPPER, LOG_REGISTRATION_TIMEOUT, CAUSE_HYPERVISOR_UNRESPONSIVE, STRENGTH_HINT},
    {SOURCE_WRAPPER, LOG_QUIT_REQUESTED, CAUSE_QUIT_BY_CLIENT, STRENGTH_CAUSE},
    {SOURCE_WRAPPER, LOG_CLIENT_LOST, CAUSE_CLIENT_LOST, STRENGTH_CAUSE},
    {SOURCE_WRAPPER, LOG_OTHER_SLOT_RUNNING, CAUSE_VM_IN_OTHER_SLOT, STRENGTH_CAUSE},
    {SOURCE_WRAPPER, LOG_OTHER_SLOT_IN_USE, CAUSE_VM_IN_OTHER_SLOT, STRENGTH_CAUSE},
    {SOURCE_WRAPPER, LOG_SERVICE_LOST_CREATING, CAUSE_HYPERVISOR_SERVICE_LOST, STRENGTH_CAUSE},
    // Written after a query the hypervisor did not answer (see the
    // refinements), and after the lines above, which decide first. Without
    // any of them (a log of an earlier release, or a reason that has no
    // line) nothing tells why.
    {SOURCE_NOTE, NOTE_RETRY_LATER, CAUSE_RETRY_LATER, STRENGTH_CAUSE},
    {SOURCE_NOTE, NOTE_ALREADY_RUNNING, CAUSE_VM_LEFT_RUNNING, STRENGTH_CAUSE},
    {SOURCE_NOTE, NOTE_SESSION_LOCK, CAUSE_VM_UNMANAGEABLE, STRENGTH_CAUSE},
    {SOURCE_NOTE, NOTE_SERVICE_CRASHED, CAUSE_HYPERVISOR_SERVICE_LOST, STRENGTH_CAUSE},
    {SOURCE_NOTE, NOTE_VM_EXTENSIONS_DISABLED, CAUSE_VTX_DISABLED, STRENGTH_CAUSE},
    {SOURCE_NOTE, NOTE_VM_EXTENSIONS_MISSING, CAUSE_VTX_MISSING, STRENGTH_CAUSE},
    {SOURCE_NOTE, NOTE_VM_EXTENSIONS_IN_USE, CAUSE_VTX_IN_USE, STRENGTH_CAUSE},
    {SOURCE_NOTE, NOTE_HOST_OUT_OF_MEMORY, CAUSE_HOST_OUT_OF_MEMORY, STRENGTH_CAUSE},
    {SOURCE_NOTE, NOTE_QEMU_HOST_OUT_OF_MEMORY, CAUSE_HOST_OUT_OF_MEMORY, STRENGTH_CAUSE},
    {SOURCE_WRAPPER, LOG_NOT_ONLINE, CAUSE_NOT_ONLINE, STRENGTH_CAUSE},

    // The control loop.
    {SOURCE_WRAPPER, LOG_LOST_COMMUNICATION, CAUSE_HYPERVISOR_SERVICE_LOST, STRENGTH_CAUSE},
    {SOURCE_WRAPPER, LOG_COMPLETION_FILE, CAUSE_FINISHED, STRENGTH_CAUSE},
    {SOURCE_WRAPPER, LOG_VM_EXITED, CAUSE_FINISHED, STRENGTH_CAUSE},
    {SOURCE_WRAPPER, LOG_TEMPORARY_EXIT_FILE, CAUSE_GUEST_TEMPORARY_EXIT, STRENGTH_CAUSE},
    {SOURCE_WRAPPER, LOG_GUEST_OUT_OF_MEMORY, CAUSE_GUEST_OUT_OF_MEMORY, STRENGTH_CAUSE},
    {SOURCE_WRAPPER, LOG_HOST_OUT_OF_MEMORY, CAUSE_HOST_OUT_OF_MEMORY, STRENGTH_CAUSE},
    {SOURCE_WRAPPER, LOG_QEMU_HOST_OUT_OF_MEMORY, CAUSE_HOST_OUT_OF_MEMORY, STRENGTH_CAUSE},
    {SOURCE_WRAPPER, LOG_PREMATURE_SHUTDOWN, CAUSE_PREMATURE_SHUTDOWN, STRENGTH_CAUSE},
    {SOURCE_WRAPPER, LOG_PAUSE_FAILED, CAUSE_VM_UNMANAGEABLE, STRENGTH_CAUSE},
    {SOURCE_WRAPPER, LOG_RESUME_FAILED, CAUSE_VM_UNMANAGEABLE, STRENGTH_CAUSE},
    {SOURCE_WRAPPER, LOG_CHECKPOINT_FAILED, CAUSE_CHECKPOINT_FAILED, STRENGTH_CAUSE},

    // The runtime.
    {SOURCE_RUNTIME, RUNTIME_NO_HEARTBEAT, CAUSE_CLIENT_LOST, STRENGTH_CAUSE},
    {SOURCE_RUNTIME, RUNTIME_CLIENT_GONE, CAUSE_CLIENT_LOST, STRENGTH_CAUSE},
    {SOURCE_RUNTIME, RUNTIME_CLIENT_DEAD, CAUSE_CLIENT_LOST, STRENGTH_CAUSE},
    // Its cause depends on the status: see the log reader.
    {SOURCE_RUNTIME, RUNTIME_FINISH_CALLED, CAUSE_FINISHED, STRENGTH_FINISH},

    // A run whose last word is a stopped VM was stopped by the client (in
    // releases that did not log the quit).
    {SOURCE_WRAPPER, LOG_STOPPED, CAUSE_QUIT_BY_CLIENT, STRENGTH_NONE},
    {SOURCE_WRAPPER, LOG_TERMINATED, CAUSE_QUIT_BY_CLIENT, STRENGTH_NONE},
    {SOURCE_WRAPPER, LOG_NOT_TERMINATED, CAUSE_QUIT_BY_CLIENT, STRENGTH_NONE},
};

// The reason lines for the acceleration error, the most telling first: a
// host that is a VM lacks the processor flags too, and a flag or an old
// client matters only on a processor that has the extensions.
const TRIAGE_REFINEMENT REFINEMENTS[] = {
    {LOG_ACCELERATION_REQUIRED,
     {CAUSE_HOST_IS_VM, CAUSE_VTX_MISSING, CAUSE_VTX_FAILED_EARLIER, CAUSE_CLIENT_TOO_OLD},
     4},
    {NOTE_RETRY_LATER, {CAUSE_HYPERVISOR_UNRESPONSIVE}, 1},
};

// Compares characters directly instead of calling isdigit(), which is undefined for the negative
// values a plain char can have.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Length of the number at the start of `text` for conversion `conv`, 0 if none.
size_t number_length(char conv, std::string_view text) {
    // Returns how many characters belong to the number: "-7 left" gives 2 for 'd', "12.5s" gives 4
    // for 'f', and "1fz" gives 2 for 'x'.
    size_t i = 0;
    // A sign is accepted for every conversion except 'x', since printf prints hexadecimal values
    // unsigned.
    if (conv != 'x' && i < text.size() && (text[i] == '-' || text[i] == '+')) i++;
    size_t digits = i;
    while (i < text.size() && (conv == 'x' ? isxdigit(static_cast<unsigned char>(text[i])) != 0 : is_digit(text[i]))) {
        i++;
    }
    // A lone sign is not a number, so the digits are counted from behind it: "-" gives 0.
    if (i == digits) return 0;
    // The fraction is optional, and a point with nothing behind it still counts, so "12." gives 3.
    // A number that starts with the point gives 0, as a digit must come first.
    if (conv == 'f' && i < text.size() && text[i] == '.') {
        i++;
        while (i < text.size() && is_digit(text[i])) i++;
    }
    return i;
}

// Succeeds only if the format uses up the whole text. `f` and `t` are the positions reached in
// format and text, and `t` never passes the end of the text, which keeps the subtractions below
// from wrapping. `number` is written as soon as a %d is met, before the rest is compared, so its
// value counts only when the result is true.
bool matches(std::string_view format, std::string_view text, long* number) {
    size_t f = 0, t = 0;
    while (f < format.size()) {
        if (format[f] != '%') {
            if (t >= text.size() || text[t] != format[f]) return false;
            f++;
            t++;
            continue;
        }
        // Flags, width, precision and length are skipped below without being checked: "%04d" is
        // read as a plain 'd' and accepts "7" as well as "0007".
        f++;
        if (f < format.size() && format[f] == '%') {
            if (t >= text.size() || text[t] != '%') return false;
            f++;
            t++;
            continue;
        }
        while (f < format.size() && strchr("-+ #0123456789.lzh", format[f])) f++;
        // A format that ends inside a conversion matches nothing.
        if (f >= format.size()) return false;
        char conv = format[f++];
        if (conv == 's') {
            std::string_view rest = format.substr(f);
            // A %s at the end takes whatever is left, even nothing.
            if (rest.empty()) return true;
            // A literal tail can only stand at the end: one look, not one
            // per position (a long line would take quadratic time).
            if (rest.find('%') == std::string_view::npos) {
                // The length test keeps the tail from reusing characters already matched: for
                // "a%sa" and the text "a", `t` is 1 and 0 characters are left, so the single "a"
                // cannot serve as both ends. With "abca" 3 are left, the last one is "a", and the
                // text fits.
                return text.size() - t >= rest.size() && text.substr(text.size() - rest.size()) == rest;
            }
            // With another conversion behind the %s its end is unknown, so each split is tried,
            // the shortest first. `k` may reach the text's end, because the rest can match an
            // empty string. Every further %s nests another such search, so formats with many of
            // them are costly on long lines.
            for (size_t k = t; k <= text.size(); k++) {
                if (matches(rest, text.substr(k), number)) return true;
            }
            return false;
        }
        // Conversions other than %s are all read as numbers; those that are neither 'x' nor 'f'
        // take an optional sign and decimal digits.
        size_t n = number_length(conv, text.substr(t));
        if (n == 0) return false;
        // strtol() needs a terminated string, which a view does not promise, hence the copy.
        if (number && conv == 'd') {
            *number = strtol(std::string(text.substr(t, n)).c_str(), nullptr, 10);
            // Clearing the pointer keeps the first %d's value: "%d of %d" on "3 of 8" leaves 3.
            number = nullptr;
        }
        t += n;
    }
    // Text left over means the line says more than the format prints, so "exit 1x" does not fit
    // "exit %d".
    return t == text.size();
}

}  // namespace

const char* triage_cause_name(TRIAGE_CAUSE cause) {
    // The range check covers values cast from an integer as well as CAUSE_COUNT, which is a bound
    // and has no entry.
    return cause >= 0 && cause < CAUSE_COUNT ? CAUSES[cause].name : "unknown";
}

const char* triage_cause_advice(TRIAGE_CAUSE cause) {
    // A value outside the enum gets the advice of CAUSE_UNKNOWN, so the result is never null.
    return cause >= 0 && cause < CAUSE_COUNT ? CAUSES[cause].advice : CAUSES[CAUSE_UNKNOWN].advice;
}

const TRIAGE_RULE* triage_rules(size_t& count) {
    // Taken from the array itself, so a rule added to the table is counted without another change.
    count = sizeof(RULES) / sizeof(RULES[0]);
    return RULES;
}

const TRIAGE_REFINEMENT* triage_refinement(const char* text) {
    for (const TRIAGE_REFINEMENT& r : REFINEMENTS) {
        // Compares addresses, not characters: pass the `text` pointer of a rule from the table,
        // since a buffer with the same words finds nothing.
        if (r.text == text) return &r;
    }
    return nullptr;
}

bool format_matches(std::string_view format, std::string_view text, long* number) {
    // The writers' formats end their line while a reader passes lines already split. Only one line
    // end is removed, so a format of several lines still needs its inner breaks in `text`; for
    // such a format compare against first_line() instead.
    if (!format.empty() && format.back() == '\n') format.remove_suffix(1);
    return matches(format, text, number);
}

std::string_view first_line(std::string_view text) {
    // Without a line break find() gives npos and substr() returns the whole text. The view points
    // into the argument, which has to outlive it.
    return text.substr(0, text.find('\n'));
}
