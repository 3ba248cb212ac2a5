// Trickle-up messages, upload requests and their results, trickle-down
// messages, and the web-graphics and remote-desktop addresses. Each pairs a
// file in the slot directory with a notice on a channel, which the timer
// thread sends or receives.
//
// Files and notices (an interface with the client; must not change):
//   trickle_up.xml       "<variety>V</variety>\n" + the text, one message
//   zelka_ufr_NAME       empty: upload NAME       notice "<have_new_upload_file/>\n"
//   zelka_ufs_NAME       "<status>N</status>" on its first line, by the client
//   *trickle_down*       one trickle-down message each, by the client
//   trickle_up notice    "<have_new_trickle_up/>\n" (before the upload notice)
//   graphics_info        "<web_graphics_url>U</web_graphics_url>",
//                        "<remote_desktop_addr>A</remote_desktop_addr>"
//
// Thread safety: the zelka_ functions run on the application thread; the
// others on the timer thread. The upload results are guarded by a mutex.
#pragma once

#include <cstddef>
#include <string>

// Writes "trickle_up.xml" and queues its notice; 0, ERR_FOPEN, or ERR_WRITE
// (no notice is queued then). While the client has not taken the message
// before (it removes the file), the new one waits and goes out once it has,
// one message per take; ERR_BUFFER_OVERFLOW when 100 already wait.
// Standalone, each message replaces the file.
int zelka_send_trickle_up(const char* variety, const char* text);
// The same for a text of `len` bytes, NUL bytes included.
int zelka_send_trickle_up(const char* variety, const char* text, size_t len);
// 1 with the name of a trickle-down file in `buf` (cut to len - 1), or 0.
// The caller deletes the file once read, or gets the same name again.
int zelka_receive_trickle_down(char* buf, int len);
// Requests the upload of `name`; 0, or ERR_FOPEN.
int zelka_upload_file(std::string& name);
// The first result received for `name`, or ERR_NOT_FOUND while none has.
int zelka_upload_status(std::string& name);
// True, with the first result received for `name` in `status`, once the
// client has reported one; a client can report any value, ERR_NOT_FOUND
// included, so this is how to tell a result from none yet.
bool zelka_upload_reported(const std::string& name, int& status);
// Forgets the results received for `name` and deletes its status file, so
// that the next result is that of a new request for the same name.
void zelka_forget_upload_status(const std::string& name);
// Queue an address for the client (cut to 255 characters); nothing in
// standalone mode.
void zelka_web_graphics_url(const char* url);
void zelka_remote_desktop_addr(const char* addr);

// Timer thread: reads the upload status files into the results.
void handle_upload_file_status();
// Timer thread, once a second: the next waiting trickle-up message once the
// client has taken the one before, then the pending trickle-up/upload notice.
void send_trickle_up_notice();
// The first half of it: writes the next waiting message when its turn has come.
void send_waiting_trickle_up();
// Messages wait for their turn, or the last one for its notice.
bool trickle_ups_waiting();
// Drops the waiting messages and what is known of the last one (a runtime
// started afresh, in tests).
void forget_waiting_trickles();
// Timer thread, once a second: a pending address, while graphics_info is free.
void send_graphics_notices();
