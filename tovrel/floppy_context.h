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

// Writes the job's chosen context to the floppy channel, if the job has one.
void set_floppy_image(APP_INIT_DATA& aid, VBOX_VM& vm);
