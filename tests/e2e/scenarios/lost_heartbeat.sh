# The client stops sending heartbeats: after 30 s tovrel powers the VM off,
# keeps it registered for the next run, and makes a temporary exit.
# timeout: 120
source "$E2E_DIR/lib.sh"
scenario_begin lost_heartbeat
job_xml "<enable_shared_directory/>" "<job_duration>200</job_duration>"
guest_script "sleep 200"

run_task 110 --at 3:stop-heartbeats

check_status 5
check_summary temporary_exits 1
check_file_text zelka_temporary_exit "86400"
check_absent zelka_finish_called
vm=$(vm_name)
check_invoked controlvm "$vm" poweroff
check_not_invoked unregistervm "$vm" --delete
check_eq "VM state after the temporary exit" "$(vm_state "$vm")" poweroff
check_no_vm_process
finish
