# The hypervisor pauses the VM by itself and writes its state-change lines
# into the VM log: tovrel, reading the log every second, asks for the state
# at once (its safety query is a minute away), logs the change, resumes the
# VM, and the task ends normally.
# timeout: 90
source "$E2E_DIR/lib.sh"
scenario_begin hypervisor_pause
job_xml "<enable_shared_directory/>" "<job_duration>12</job_duration>"
guest_script "sleep 3" "log pausing now" "vmpause" "burn 60"

run_task 80

check_status 0
check_file_text zelka_finish_called "0"
check_log "VM state change detected. (old = 'running', new = 'paused')"
check_invoked controlvm "$(vm_name)" resume
paused=$(vm_log_seconds "Guest Log: pausing now")
resumed=$(vm_log_seconds "Changing the VM state from 'SUSPENDED' to 'RUNNING'")
check_num "seconds from the pause to tovrel's resume" "$(awk -v a="$paused" -v b="$resumed" 'BEGIN { print b - a }')" "<=" 2.5
finish
