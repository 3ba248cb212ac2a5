# The guest's completion file ends the task: any non-zero status in it
# becomes 1, its notice flag and message reach the client, the file stays.
# timeout: 90
source "$E2E_DIR/lib.sh"
scenario_begin complete_by_file
job_xml "<enable_shared_directory/>" "<completion_trigger_file>zelka_finish</completion_trigger_file>"
guest_script "log guest booted" "sleep 2" "complete zelka_finish 3 1 Bad input"

run_task 80

check_status 1
check_summary outcome failed
check_summary finish_status 1
check_summary notice 1
# The message is one line, so the notice flag is on line 3 where the client
# reads it, and the log line ends with its full stop.
check_summary message "Bad input"
check_file_text zelka_finish_called "1\nBad input\nnotice"
check_log "VM Completion File Detected."
check_log "VM Completion Message: Bad input."
check_exists shared/zelka_finish
vm=$(vm_name)
check_invoked unregistervm "$vm" --delete
check_no_vm_process
finish
