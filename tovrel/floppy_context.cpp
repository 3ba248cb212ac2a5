/*
 * Builds the text for the VM's floppy image and passes it to write_floppy. set_floppy_image leaves
 * early when the job has no floppy channel; otherwise it takes the variable list or the contents
 * of init_data.xml, read from the working directory.
 */
#include "tovrel/floppy_context.h"

#include "api/app_init_data.h"
#include "lib/util.h"
#include "tovrel/vbox_common.h"
#include "tovrel/vboxlogging.h"

#include <cstdio>

std::string floppy_variable_list(const APP_INIT_DATA& aid) {
    char buf[64];
    std::string text;
    text += std::string("ZELKA_USERNAME=") + aid.user_name + "\n";
    text += std::string("ZELKA_AUTHENTICATOR=") + aid.authenticator + "\n";
    snprintf(buf, sizeof(buf), "%d", aid.userid);
    text += std::string("ZELKA_USERID=") + buf + "\n";
    snprintf(buf, sizeof(buf), "%d", aid.hostid);
    text += std::string("ZELKA_HOSTID=") + buf + "\n";
    // 17 significant digits let the guest read back exactly the same double; 0.1, for example, is
    // written as 0.10000000000000001.
    snprintf(buf, sizeof(buf), "%.17g", aid.user_total_credit);
    text += std::string("ZELKA_USER_TOTAL_CREDIT=") + buf + "\n";
    snprintf(buf, sizeof(buf), "%.17g", aid.host_total_credit);
    text += std::string("ZELKA_HOST_TOTAL_CREDIT=") + buf + "\n";
    return text;
}

void set_floppy_image(APP_INIT_DATA& aid, VBOX_VM& vm) {
    if (!vm.enable_floppyio) return;
    std::string text;
    if (vm.enable_mirk_dataformat) {
        text = floppy_variable_list(aid);
    } else if (read_file_string("init_data.xml", text) != 0) {
        // The failed read is only logged; the write below still takes place.
        vboxlog_msg("WARNING: Cannot write init_data.xml to floppy abstration device");
    }
    vm.write_floppy(text);
}
