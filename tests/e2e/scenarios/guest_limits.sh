# What the hypervisor allows a guest: a job asking more memory than it allows
# ends for good before any VM is made, with a line naming both; a CPU count
# above what the host or the hypervisor has is capped, with a line saying so.
# timeout: 120
source "$E2E_DIR/lib.sh"
scenario_begin guest_limits
guest_script "sleep 100"
job_xml "<memory_size_mb>99999999</memory_size_mb>"

run_task 50

check_summary finish_status -126
check_file_text zelka_finish_called "-126"
check_log "ERROR: Invalid configuration.  The job asks for 99999999 MB of memory; VirtualBox allows 4 to 2097152 MB."
check_not_invoked createvm
# Nothing was made, so nothing is taken apart.
check_not_invoked unregistervm
check_no_log "Deregistering VM."
check_no_vm_process

rm -rf "$DATA" "${VBOX_USER_HOME:?}"/*
use_fixture basic
cpus=$(getconf _NPROCESSORS_ONLN)
[ "$cpus" -gt 64 ] && cpus=64
run_task 80 -- --nthreads 500

check_status 0
check_file_text zelka_finish_called "0"
check_log "Limiting CPU Count for VM to $cpus of the 500 asked for:"
check_log "Setting CPU Count for VM. ($cpus)"
check_invoked modifyvm "$(vm_name)" --cpus "$cpus"
check_no_vm_process
finish
