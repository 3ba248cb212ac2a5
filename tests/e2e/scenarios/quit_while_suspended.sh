# The client suspends a job that uses saved states, then quits it: the paused
# VM is snapshotted as it is and saved without running in between (no second
# pause, no resume); the restarted task starts it from its saved state and
# finishes.
# timeout: 120
source "$E2E_DIR/lib.sh"
scenario_begin quit_while_suspended
job_xml "<enable_shared_directory/>" "<enable_vm_savestate_usage/>" "<job_duration>8</job_duration>"
guest_script "burn 60"

run_task 110 --max-restarts 1 --at 4:suspend --at 7:quit

check_status 0
check_summary temporary_exits 1
check_file_text zelka_finish_called "0"
vm=$(vm_name)
check_eq "pauses" "$(invocation_count controlvm "$vm" pause)" 1
check_eq "resumes" "$(invocation_count controlvm "$vm" resume)" 0
check_eq "snapshots taken" "$(invocation_count snapshot "$vm" take)" 1
check_invoked controlvm "$vm" savestate
check_eq "VM starts" "$(invocation_count startvm "$vm")" 2
check_no_log "Error in"
check_no_vm_process
finish
