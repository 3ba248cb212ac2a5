# The hypervisor answers but the launcher warns that no VM can start, in
# each form its warning takes (module not loaded, device node missing,
# module build failed): a temporary exit with the reason the readiness
# check gives, before any VM is made, and the version still read from the
# line that holds it.
# timeout: 60
source "$E2E_DIR/lib.sh"
scenario_begin not_ready_kernel_modules
use_fixture basic

for mode in kernel-module kernel-module-rpm device-missing device-missing-deb compile-failed; do
    echo "launcher warning: $mode"
    rm -rf "$DATA" "$VBOX_USER_HOME"
    mkdir -p "$VBOX_USER_HOME"
    faults "hostinfo $mode" "version 6.0.12r133076"

    run_task 50

    check_status 5
    check_file_text zelka_temporary_exit "86400\nPlease update/recompile VirtualBox kernel drivers."
    check_log "Detected: VirtualBox VboxManage Interface (Version: 6.0.12)"
    check_log "WARNING: The VirtualBox kernel modules are not loaded."
    check_log "Could not communicate with VM Hypervisor. Rescheduling execution for a later date."
    check_not_invoked createvm
done
finish
