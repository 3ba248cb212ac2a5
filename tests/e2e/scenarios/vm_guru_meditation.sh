# The VM goes into guru meditation while the job runs: not online, but its
# process still holds the VM. The task ends as a premature shutdown (194),
# and the VM is powered off before it is taken apart: nothing stays
# registered, no VM process is left.
# timeout: 90
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin vm_guru_meditation
job_xml "<enable_shared_directory/>"
guest_script "sleep 3" "guru" "sleep 100000"

run_task 80

check_summary exit_status 194
check_file_text zelka_finish_called "194"
check_log "VM Premature Shutdown Detected."
check_invoked controlvm "$(vm_name)" poweroff
check_vm_gone
finish
