# The real guest writes the temporary-exit file: the wrapper removes it,
# saves the VM and ends QEMU, and asks for a restart after the guest's delay
# with its message as a notice; the disk and its snapshot stay for the
# restart.
# timeout: 120
source "$E2E_DIR/lib.sh"
scenario_begin qemu_temporary_exit
source "$E2E_DIR/guest_lib.sh"
qemu_job "<enable_shared_directory/>" "<temporary_exit_trigger_file>zelka_tempexit</temporary_exit_trigger_file>"
guest_image "log booted; tempexit zelka_tempexit 600 1 Back later; idle"

run_task 110

check_status 5
check_summary temporary_exits 1
check_summary last_restart_delay 600.000
check_file_text zelka_temporary_exit "600\nBack later\nnotice"
check_absent zelka_finish_called
check_log "Guest Log: guest: booted"
check_log "VM Temporary Exit File Detected."
check_log "VM Temporary Exit Message: Back later."
check_log "Checkpoint: snapshot '"
check_absent shared/zelka_tempexit
check_exists vm_image.qcow2
check_no_qemu
finish
