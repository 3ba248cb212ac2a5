/*
 * Picks the engine object for the task from one element of the job file. The job file is scanned
 * for the requested name; a fixed name settles the choice at once, while "auto" first probes the
 * host and hands the findings to a function that only weighs them. That function touches neither
 * host nor log, so other callers can reuse it with their own findings.
 */
#include "tovrel/wrapper/engine_choice.h"

#include <cstring>
#include <memory>

#include "api/filename.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "tovrel/common/log_texts.h"
#include "tovrel/engine/qemu/qemu_host.h"
#include "tovrel/engine/qemu/qemu_vm.h"
#include "tovrel/engine/vbox/vbox_vboxmanage.h"
#include "tovrel/wrapper/vboxlogging.h"

std::string job_hypervisor(const std::string& path) {
    std::string hypervisor = "virtualbox";
    FILE* f = zelka_fopen_regular(path.c_str());
    if (!f) return hypervisor;
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    if (xp.parse_start("vbox_job")) {
        std::string s;
        // The scan runs on after a match, so with several such elements the last one wins.
        while (!xp.get_tag()) {
            if (xp.parse_string("hypervisor", s)) hypervisor = s;
        }
    }
    fclose(f);
    return hypervisor;
}

std::string auto_engine(bool vbox_found, bool vbox_ready, bool qemu_found, std::string& why) {
    if (vbox_found && vbox_ready) {
        why = "auto: VBoxManage is found and ready";
        return "virtualbox";
    }
    if (vbox_found && !qemu_found) {
        why = "auto: VBoxManage is not ready and QEMU is not found";
        return "virtualbox";
    }
    // If VBoxManage was found, it is known here to be not ready, which is why the reason needs no
    // further test.
    if (qemu_found) {
        why = vbox_found ? "auto: VBoxManage is not ready" : "auto: VBoxManage is not found";
        return "qemu";
    }
    why = "auto: neither VBoxManage nor QEMU is found";
    return "virtualbox";
}

VBOX_VM* make_engine() {
    // Read quietly: the start-up reads the whole description later and
    // reports what is wrong with it.
    std::string job;
    zelka_resolve_filename_s("vbox_job.xml", job);
    std::string hypervisor = job_hypervisor(job);
    if (hypervisor == "qemu") {
        vboxlog_msg(LOG_ENGINE, "qemu", "the job asks for it");
        return new qemu::QEMU_VM();
    }
    // Any other name, even a misspelt one, lands here and gets the controller with no log line.
    if (hypervisor != "auto") return new vboxmanage::VBOX_VM();
    std::string path, message, why;
    bool vbox_found = qemu_find_program("VBoxManage", path);
    // Built before the choice because the readiness check is its method; if QEMU wins, the
    // unique_ptr deletes it on return.
    std::unique_ptr<vboxmanage::VBOX_VM> vbox(new vboxmanage::VBOX_VM());
    bool vbox_ready = vbox_found && vbox->is_system_ready(message);
    bool qemu_found = qemu_find_program(QEMU_PROGRAM, path);
    std::string engine = auto_engine(vbox_found, vbox_ready, qemu_found, why);
    vboxlog_msg(LOG_ENGINE, engine.c_str(), why.c_str());
    if (engine == "qemu") return new qemu::QEMU_VM();
    return vbox.release();
}
