# The hypervisor pauses the VM by itself without a line in the VM log:
# nothing but tovrel's periodic state query can see it, so with
# --poll_period 3 the VM runs again within that period and a second.
# timeout: 90
source "$E2E_DIR/lib.sh"
scenario_begin hypervisor_pause_quiet
job_xml "<enable_shared_directory/>" "<job_duration>12</job_duration>"
guest_script "sleep 3" "log pausing now" "vmpause quiet" "burn 60"

run_task 80 -- --poll_period 3

check_status 0
check_file_text zelka_finish_called "0"
check_log "VM state change detected. (old = 'running', new = 'paused')"
check_invoked controlvm "$(vm_name)" resume
paused=$(vm_log_seconds "Guest Log: pausing now")
resumed=$(vm_log_seconds "Changing the VM state from 'SUSPENDED' to 'RUNNING'")
check_num "seconds from the pause to tovrel's resume" "$(awk -v a="$paused" -v b="$resumed" 'BEGIN { print b - a }')" "<=" 4.5
finish
