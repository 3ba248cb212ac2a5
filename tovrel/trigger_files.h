// The guest's trigger files in the shared directory, the throttles passed to
// the VM, and the addresses announced to the client.
//
// Every guest file is read through guest_file.h: links, FIFOs and other
// non-regular files planted by the guest count as absent.
// Thread safety: main thread only.
#pragma once

#include <string>

struct APP_INIT_DATA;
class VBOX_VM;

// Longest trickle-trigger or upload name; longer job entries are ignored.
constexpr size_t TRIGGER_NAME_MAX = 255;
// Largest trickle-up body sent; a bigger trigger file is refused.
constexpr size_t TRICKLE_BODY_MAX = 1 << 20;
// Longest completion or temporary-exit message read; the guest writes them.
constexpr size_t TRIGGER_MESSAGE_MAX = 1 << 16;
// The longest delay a temporary-exit file may ask for (30 days); a longer or
// negative one is clamped to the range.
constexpr int TEMPORARY_EXIT_DELAY_MAX = 30 * 86400;
// A completion or temporary-exit file counts once two looks this far apart
// saw it the same, with a whole first line ...
constexpr double TRIGGER_STABLE_SECONDS = 1;
// ... or once it has been seen changing this long (a first line without its
// line break: once it has been seen unchanged this long).
constexpr double TRIGGER_SETTLE_SECONDS = 5;
// The clock the looks are timed on: monotonic seconds (tests set their own).
extern double (*trigger_clock)();
// Forgets what the looks saw so far (tests, between slot directories).
void forget_trigger_looks();

// Logs and drops once, at start-up, the job entries whose names do not fit.
void check_trigger_names(VBOX_VM& vm);

// False when the progress file cannot be opened (`fraction_done` untouched).
bool read_fraction_done(double& fraction_done, VBOX_VM& vm);
// The two trigger files "exist" once they are complete: present and seen
// unchanged by two looks TRIGGER_STABLE_SECONDS apart, as above (a file the
// guest is still writing is no request). The first look never counts.
bool completion_file_exists(VBOX_VM& vm);
void read_completion_file_info(unsigned long& exit_code, bool& is_notice, std::string& message, VBOX_VM& vm);
bool temporary_exit_file_exists(VBOX_VM& vm);
void read_temporary_exit_file_info(int& temp_delay, bool& is_notice, std::string& message, VBOX_VM& vm);
// Result of deleting the trigger file (the link itself, never its target).
int delete_temporary_exit_trigger_file(VBOX_VM& vm);

void set_throttles(APP_INIT_DATA& aid, VBOX_VM& vm);
void report_web_graphics_url(VBOX_VM& vm);
void report_remote_desktop_info(VBOX_VM& vm);
void check_trickle_triggers(VBOX_VM& vm);
// The guest's upload file is copied once, through one descriptor, to
// "upload_copies/" in the slot, and the slot's link file of the name is
// pointed at the copy until the client reports the upload: the client never
// reads a file the guest can still change. A failed upload is asked for
// again, up to three requests in all.
void check_intermediate_uploads(VBOX_VM& vm);
// Start-up: puts back the link files and removes the copies that an earlier
// process left for uploads it had requested.
void restore_upload_links(VBOX_VM& vm);
void check_trickle_period(double& elapsed_time, double& trickle_period);
