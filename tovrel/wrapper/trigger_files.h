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
// The time one check of the uploads may spend copying upload files; a
// larger file is copied on at the next checks.
constexpr double UPLOAD_COPY_SECONDS = 0.2;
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
// "upload_copies/" in the slot, and the slot's entry of the name is pointed
// at the copy until the client reports the upload: the client never reads a
// file the guest can still change. A large file is copied over several
// calls, UPLOAD_COPY_SECONDS each, and asked for once its copy is whole.
// A failed upload is asked for again, up to three requests in all.
void check_intermediate_uploads(VBOX_VM& vm);
// True while an upload file's copy is under way: the loop then checks the
// uploads at every pass, not only with the periodic work.
bool upload_copy_pending();
// Drops the copies under way, removing their parts (tests).
void forget_upload_copies();
// Start-up: puts back the slot entries and removes the copies, finished or
// not, that an earlier process left for its uploads.
void restore_upload_links(VBOX_VM& vm);
void check_trickle_period(double& elapsed_time, double& trickle_period);
