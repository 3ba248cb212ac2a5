# The guest writes its completion file line by line, half a second apart:
# the status line alone is no request yet, so the task ends with the notice
# and the message the guest then wrote, not with the first line's status
# alone.
# timeout: 90
source "$E2E_DIR/lib.sh"
scenario_begin completion_file_line_by_line
job_xml "<enable_shared_directory/>" "<completion_trigger_file>zelka_finish</completion_trigger_file>"
guest_script "sleep 2" "append zelka_finish 1\n" "sleep 0.5" "append zelka_finish 1\n" "sleep 0.5" \
    "append zelka_finish Bad input\n" "sleep 100"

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
