// Fuzz target for what tovrel reads from the VM's log, which the guest can
// fill with lines of its own: the input is the VM log. The guest-log relay,
// the process-id reader and the failure detectors read it; a relayed line is
// relayed once, and the relay's time stamp never goes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/fuzz/fuzz_slot.h"
#include "tovrel/engine/vbox/vbox_vboxmanage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536 || !fuzz_slot::enter()) return 0;
    unlink("VBox.log");
    mkdir("zelka_fuzz", 0700);
    mkdir("zelka_fuzz/Logs", 0700);
    if (!fuzz_slot::put_file("zelka_fuzz/Logs/VBox.log", data, size)) return 0;
    vboxmanage::VBOX_VM vm;
    vm.vm_config_name = "zelka_fuzz";
    vm.vm_name = "zelka_fuzz";
    vm.dump_vmguestlog_entries();
    const int stamp[] = {vm.guest_log_hour, vm.guest_log_minute, vm.guest_log_second, vm.guest_log_fraction};
    vm.dump_vmguestlog_entries();
    const int again[] = {vm.guest_log_hour, vm.guest_log_minute, vm.guest_log_second, vm.guest_log_fraction};
    for (int i = 0; i < 4; i++) {
        if (stamp[i] != again[i]) abort();
    }
    vm.get_vm_process_id();
    vm.get_vm_log(vm.vm_log_tail, true, 8192);
    vm.is_logged_failure_vm_extensions_disabled();
    vm.is_logged_failure_vm_extensions_in_use();
    vm.is_logged_failure_vm_extensions_not_supported();
    vm.is_logged_failure_vm_powerup();
    vm.is_logged_failure_host_out_of_memory();
    vm.is_logged_failure_guest_job_out_of_memory();
    return 0;
}
