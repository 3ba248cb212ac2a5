// The context text written onto the VM's floppy image once it is online:
// either the account and credit variables or a copy of init_data.xml.
// The account key goes to the guest only this way; it is never logged.
// Thread safety: main thread only.
#pragma once

#include <string>

struct APP_INIT_DATA;
class VBOX_VM;

// The variable-list text ("ZELKA_USERNAME=..." and five more lines).
std::string floppy_variable_list(const APP_INIT_DATA& aid);

// The copy of the init data `text` for a floppy area of `limit` bytes: the
// text itself when it fits; otherwise cut after the last complete top-level
// element that fits with the root's end tag, which is appended, so the guest
// still reads well-formed XML. `left_out` then names the elements left out
// (with their number when several in a row share a name); else it is empty.
std::string floppy_init_data_copy(const std::string& text, size_t limit, std::string& left_out);

// Writes the job's chosen context to the floppy channel, if the job has one
// and the guest boots (see VBOX_BASE::guest_boots); the channel is opened on
// the existing image when this process did not create the VM.
void set_floppy_image(APP_INIT_DATA& aid, VBOX_VM& vm);
