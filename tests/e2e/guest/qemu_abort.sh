# The client aborts the task while the real guest runs: status 194, QEMU
# ended, and the VM's disk, monitor socket and process file gone.
# timeout: 120
source "$E2E_DIR/lib.sh"
scenario_begin qemu_abort
source "$E2E_DIR/guest_lib.sh"
qemu_job "<enable_shared_directory/>"
guest_image "log booted; count counter 200 1"

start_task 110 --at 30:abort
wait_for 30 logged "Guest Log: guest: booted" || fail "the guest did not boot"
wait_task

check_status 4
check_summary outcome aborted
check_summary exit_status 194
check_file_text zelka_finish_called "194"
check_absent vm_image.qcow2
check_absent vm_image.qcow2.converting
check_absent qemu_monitor.sock
check_absent qemu.pid
check_no_qemu
finish
