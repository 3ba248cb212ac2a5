# The VM starts but its log never shows the process id: the start gives up
# after its wait and the task ends for good with the time-out's code. The
# VM, which did start, is powered off before it is taken apart: nothing
# stays registered and no VM process is left.
# timeout: 120
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin start_without_process_id
job_xml "<enable_shared_directory/>"
guest_script "sleep 100000"
faults "frontend no-pid"

run_task 110

check_file_text zelka_finish_called "-182"
check_summary exit_status 206
check_log "VM failed to start."
check_invoked controlvm "$(vm_name)" poweroff
check_vm_gone
finish
