# A host where KVM is not usable and a job that does not allow software
# emulation: the task ends at start-up with the reason in the log, QEMU is
# never started with the VM and nothing of it is left.
# timeout: 60
source "$E2E_DIR/lib.sh"
scenario_begin qemu_no_acceleration
source "$E2E_DIR/guest_lib.sh"
job_xml "<hypervisor>qemu</hypervisor>" "<enable_shared_directory/>"
guest_image "log never booted; poweroff"

run_task 50

check_status 1
check_summary exit_status 206
check_summary finish_status -148
check_log "ERROR: QEMU: KVM is not usable on this host (TOVREL_QEMU_ACCEL=tcg), and the job does not allow software emulation (<qemu_allow_emulation/>)."
check_no_log "Starting VM."
check_no_log "Guest Log:"
check_absent vm_image.qcow2
check_absent qemu_serial.log
check_no_qemu
finish
