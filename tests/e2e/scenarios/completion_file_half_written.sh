# The guest creates its completion file empty and writes it two seconds
# later: the empty file is no request, so the task ends with the status the
# guest then wrote, not with 0 for the empty first line.
# timeout: 90
source "$E2E_DIR/lib.sh"
scenario_begin completion_file_half_written
job_xml "<enable_shared_directory/>" "<completion_trigger_file>zelka_finish</completion_trigger_file>"
guest_script "sleep 2" "append zelka_finish" "sleep 2" "append zelka_finish 2\n1\nBad input\n" "sleep 100"

run_task 80

check_status 1
check_summary outcome failed
check_summary finish_status 1
check_summary notice 1
check_summary message "Bad input"
check_log "VM Completion Message: Bad input."
check_invoked unregistervm "$(vm_name)" --delete
check_no_vm_process
finish
