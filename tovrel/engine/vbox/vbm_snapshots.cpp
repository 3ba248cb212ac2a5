// Snapshots: take one and drop the older ones, list and delete, restore.
#include "lib/error_numbers.h"
#include "lib/util.h"
#include "tovrel/engine/vbox/vbm_output.h"
#include "tovrel/engine/vbox/vbox_vboxmanage.h"
#include "tovrel/wrapper/vboxlogging.h"

namespace vboxmanage {

namespace {
// A snapshot of a large VM on a slow disk takes minutes; a hung one must
// still end.
constexpr unsigned int SNAPSHOT_TIMEOUT = 600;
}  // namespace

int VBOX_VM::create_snapshot(double elapsed_time) {
    if (disable_automatic_checkpoints) return 0;
    vboxlog_msg("Creating new snapshot for VM.");
    // A VM the client has suspended is snapshotted as it is and stays
    // paused; a saved VM is snapshotted with its saved state.
    bool running = !suspended && !saved;
    // A pause that is refused leaves the VM running through a live
    // snapshot: it was never held, and there is nothing to resume.
    bool held = running && pause() == 0;
    double paused_at = monotonic_now();
    if (running && !held) lower_vm_process_priority();
    std::string output;
    int rc = vbm_popen(VBOX_COMMAND("snapshot \"{}\" take zelka_{}",
                                    {vm_name, std::to_string(static_cast<int>(elapsed_time))}),
                       output, "create new snapshot", true, true, SNAPSHOT_TIMEOUT, true);
    // A failed snapshot leaves the VM paused; the caller decides.
    if (rc) return rc;
    if (held) {
        resume();
        snapshot_paused_seconds += monotonic_now() - paused_at;
    }
    poll(false);
    // The checkpoint is completed by its caller, once the times that go
    // with this snapshot are stored.
    return cleanup_snapshots(false);
}

int VBOX_VM::cleanup_snapshots(bool delete_active) {
    std::string output;
    int rc = vbm_popen(VBOX_COMMAND("snapshot \"{}\" list ", {vm_name}), output, "enumerate snapshot(s)",
                       !delete_active, false, 0, true);
    // From 5.0 on the tool ends with 1 when there are none; that is no failure.
    if (output.find("does not have any snapshots") != std::string::npos) return 0;
    if (rc) return rc;
    // Every line, the first included, then follows a newline.
    std::string list = " \n" + output;
    size_t end = list.rfind('\n');
    while (end != std::string::npos && end > 0) {
        size_t start = list.rfind('\n', end - 1);
        if (start == std::string::npos) break;
        std::string line = list.substr(start + 1, end - start - 1);
        end = start;
        if (line.find("does not have any snapshots") != std::string::npos) return 0;
        if (!delete_active && line.find('*') != std::string::npos) continue;
        std::string uuid;
        if (!vbm_text_between(line, "(UUID: ", ')', uuid)) continue;
        vboxlog_msg("Deleting stale snapshot.");
        rc = vbm_popen(VBOX_COMMAND("snapshot \"{}\" delete \"{}\" ", {vm_name, uuid}), output,
                       "delete stale snapshot", !delete_active, false, SNAPSHOT_TIMEOUT, true);
        if (rc) return rc;
    }
    return 0;
}

int VBOX_VM::restore_snapshot() {
    if (disable_automatic_checkpoints) return 0;
    vboxlog_msg("Restore from previously saved snapshot.");
    std::string output;
    VBOX_COMMAND command("snapshot \"{}\" restorecurrent ", {vm_name});
    command.ends_on_client_request = true;
    int rc = vbm_popen(command, output, "restore current snapshot", true, false, SNAPSHOT_TIMEOUT, true);
    // Newer tools refuse without an error line when there is nothing to restore.
    if (output.find("does not have any snapshots") != std::string::npos) return ERR_NOT_FOUND;
    if (rc) return rc;
    vboxlog_msg("Restore completed.");
    return 0;
}

}  // namespace vboxmanage
