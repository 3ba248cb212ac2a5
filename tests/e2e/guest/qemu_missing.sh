# A job for QEMU on a host without it: the task ends as the hypervisor not
# being found (a temporary exit), with the wrapper's usual texts, and starts
# nothing.
# timeout: 60
source "$E2E_DIR/lib.sh"
scenario_begin qemu_missing
source "$E2E_DIR/guest_lib.sh"
qemu_job "<enable_shared_directory/>"
guest_image "log booted; poweroff"
# The host's programs without QEMU's emulators.
mkdir -p "$T/bin"
for tool in /usr/bin/*; do
    case ${tool##*/} in qemu-system-*) ;; *) ln -s "$tool" "$T/bin/" ;; esac
done
export PATH=$ZELKA_SIM_BIN_DIR:$T/bin

run_task 50

check_status 5
check_summary temporary_exits 1
check_file_text zelka_temporary_exit "86400\nDetection of VM Hypervisor failed."
check_absent zelka_finish_called
check_log "Could not detect VM Hypervisor. Rescheduling execution for a later date."
check_no_log "Guest Log: guest: booted"
check_absent vm_image.qcow2
check_no_qemu
finish
