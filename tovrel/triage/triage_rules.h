// What the lines of a task's log mean to tovrel_triage: the causes a task
// can end with, the advice for each, and the rules that map tovrel's own
// log texts (the shared definitions the writers use) to causes.
// Thread safety: constant tables and pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The causes a task can end with, as the reports name them.
enum TRIAGE_CAUSE {
    CAUSE_UNKNOWN,
    CAUSE_FINISHED,
    CAUSE_GUEST_FAILED,
    CAUSE_VTX_DISABLED,
    CAUSE_VTX_MISSING,
    CAUSE_HOST_IS_VM,
    CAUSE_VTX_FAILED_EARLIER,
    CAUSE_CLIENT_TOO_OLD,
    CAUSE_VTX_IN_USE,
    CAUSE_HYPERVISOR_MISSING,
    CAUSE_HYPERVISOR_NOT_READY,
    CAUSE_HYPERVISOR_INCOMPATIBLE,
    CAUSE_HYPERVISOR_SERVICE_LOST,
    CAUSE_HYPERVISOR_UNRESPONSIVE,
    CAUSE_HOST_OUT_OF_MEMORY,
    CAUSE_GUEST_OUT_OF_MEMORY,
    CAUSE_PREMATURE_SHUTDOWN,
    CAUSE_VM_UNMANAGEABLE,
    CAUSE_VM_LEFT_RUNNING,
    CAUSE_VM_IN_OTHER_SLOT,
    CAUSE_NOT_ONLINE,
    CAUSE_CLIENT_LOST,
    CAUSE_JOB_DESCRIPTION,
    CAUSE_SLOT_LOCKED,
    CAUSE_CHECKPOINT_FAILED,
    CAUSE_GUEST_TEMPORARY_EXIT,
    CAUSE_RETRY_LATER,
    CAUSE_QUIT_BY_CLIENT,
    CAUSE_ABORTED_BY_CLIENT,
    CAUSE_CRASHED,
    CAUSE_COUNT
};

// The cause's name as the reports print it ("vtx_disabled").
const char* triage_cause_name(TRIAGE_CAUSE cause);
// One line of advice for the volunteer or the project.
const char* triage_cause_advice(TRIAGE_CAUSE cause);

// How strongly a line decides a run's cause. A run takes the cause of its
// strongest line; among lines of one strength the earliest, since what
// follows a failure (clean-up, the exit) is its consequence.
enum TRIAGE_STRENGTH {
    STRENGTH_HINT,    // decides nothing, but tells what a later text of the run means
    STRENGTH_NONE,
    STRENGTH_FINISH,  // the exit status alone
    STRENGTH_CAUSE,   // a text that names why the run ended
    STRENGTH_ENDED,   // the process ended right there (a crash, the slot lock)
};

// Where in the log a rule's text stands.
enum TRIAGE_SOURCE {
    SOURCE_WRAPPER,  // the message of a time-stamped wrapper line
    SOURCE_RUNTIME,  // the message of a runtime line
    SOURCE_NOTE,     // the first line of a note logged after a line break
    SOURCE_PLAIN,    // a line of its own without a time stamp
};

struct TRIAGE_RULE {
    TRIAGE_SOURCE source;
    const char* text;  // a printf format of the writer's; its line end is ignored
    TRIAGE_CAUSE cause;
    TRIAGE_STRENGTH strength;
};

// Every rule; `count` receives their number.
const TRIAGE_RULE* triage_rules(size_t& count);

// A text that stands for several causes: the run's hints (the causes of its
// STRENGTH_HINT lines) tell which one, the first of `hints` the run holds;
// without any, the rule's own cause stands.
struct TRIAGE_REFINEMENT {
    const char* text;  // the deciding rule's text
    TRIAGE_CAUSE hints[4];
    size_t count;
};

// The refinement of the rule with `text`, or null.
const TRIAGE_REFINEMENT* triage_refinement(const char* text);

// True when `text` is what `format` prints for some arguments: %d and %x
// stand for a number, %f for a decimal number, %s for any text; a line end
// at the end of the format is ignored. With `number`, the first %d's value.
bool format_matches(std::string_view format, std::string_view text, long* number = nullptr);

// The first line of a multi-line text, without its line end.
std::string_view first_line(std::string_view text);
