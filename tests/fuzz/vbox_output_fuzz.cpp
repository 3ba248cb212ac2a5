// Fuzz target for the controller's readers of the hypervisor tool's output:
// the first byte selects a query, the rest is what the tool printed. The
// tool is never run (the runner answers every command with the input) and
// no query may touch a process.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_slot.h"
#include "tovrel/engine/vbox/vbox_runner.h"
#include "tovrel/engine/vbox/vbox_vboxmanage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536 || !fuzz_slot::enter()) return 0;
    const std::string output(reinterpret_cast<const char*>(data) + 1, size - 1);
    vboxmanage::VBOX_VM vm;
    vm.vm_config_name = "zelka_fuzz";
    vm.vm_name = "zelka_fuzz";
    vm.disk_image_filename = "vm_image.vdi";
    vm.runner.attempt = [&output](const VBOX_COMMAND&, std::string& out, unsigned int) {
        out = output;
        return vbm_output_result(output);
    };
    vm.runner.pause = [](double) {};
    std::string text, display;
    double bytes = 0;
    switch (data[0] % 10) {
        case 0: vm.get_version_information(text, display); break;
        case 1: vm.is_system_ready(text); break;
        case 2: vm.is_extpack_installed(); break;
        case 3: vm.get_guest_additions(text); break;
        case 4: vm.get_default_network_interface(text); break;
        case 5: vm.poll(false); break;
        case 6: vm.cleanup_snapshots(data[0] & 0x10); break;
        case 7: vm.is_registered(); break;
        case 8: vm.is_disk_image_registered(); vm.deregister_stale_vm(); break;
        default: vm.get_vm_network_bytes_sent(bytes); break;
    }
    return 0;
}
