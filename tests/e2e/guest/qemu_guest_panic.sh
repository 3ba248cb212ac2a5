# The real guest's kernel panics: QEMU reports it through the panic device,
# the wrapper ends the task as a crash of the VM (the guest's last console
# lines in the task's log) and leaves no QEMU behind.
# timeout: 120
source "$E2E_DIR/lib.sh"
scenario_begin qemu_guest_panic
source "$E2E_DIR/guest_lib.sh"
qemu_job "<enable_shared_directory/>"
guest_image "log booted; panic"

run_task 110

check_summary exit_status 194
check_file_text zelka_finish_called "194"
check_log "Guest Log: guest: panicking"
check_log "The guest kernel panicked."
check_log "VM Premature Shutdown Detected."
check_absent vm_image.qcow2
check_no_log "VM Completion File Detected."
check_no_qemu
finish
