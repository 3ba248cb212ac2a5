# The real guest boots under QEMU from the task's VDI, reports progress
# through the shared folder and writes its completion file: the task ends
# with the guest's status and message, the guest's console lines are in the
# task's log, and neither the VM's disk nor its process is left.
# timeout: 150
source "$E2E_DIR/lib.sh"
scenario_begin qemu_completion
source "$E2E_DIR/guest_lib.sh"
qemu_job "<enable_shared_directory/>" "<fraction_done_filename>progress</fraction_done_filename>" \
    "<completion_trigger_file>zelka_finish</completion_trigger_file>"
guest_image "log booted; progress progress 0.5; sleep 3; complete zelka_finish 3 1 all frames rendered"

run_task 140

check_status 1
check_summary outcome failed
check_summary finish_status 1
check_summary message "all frames rendered"
check_log "Detected: VM engine qemu (the job asks for it)"
check_log "Detected: QEMU (QEMU emulator version "
check_log "Converted the disk image 'vm_image.vdi' to 'vm_image.qcow2' for QEMU."
check_log "QEMU: KVM is not usable on this host (TOVREL_QEMU_ACCEL=tcg); the job allows software emulation"
check_log "Guest Log: guest: booted"
check_log "VM Completion File Detected."
check_log "VM Completion Message: all frames rendered."
check_absent vm_image.qcow2
check_absent qemu_monitor.sock
check_no_qemu
finish
