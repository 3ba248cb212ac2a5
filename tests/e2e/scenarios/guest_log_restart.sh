# The guest's log lines across a restart: each VM front end's lines reach
# the task's log once, from that front end's own start. The restarted tovrel
# finds the earlier run's VM log (already relayed by the earlier run) and the
# new front end's log starts again at 00:00:00.
# timeout: 90
source "$E2E_DIR/lib.sh"
scenario_begin guest_log_restart
job_xml "<enable_shared_directory/>" "<job_duration>8</job_duration>"
guest_script "log guest booted" "sleep 200"

run_task 80 --max-restarts 1 --at 1@5:quit

check_status 0
check_summary runs 2
check_eq "guest lines relayed" "$(log_count "Guest Log: guest booted")" 2
# Nothing of the earlier front end is relayed by the second run before its own VM starts.
second=$(awk '/tovrel \(7\.7\.26170\): starting/ { n++ } n == 2 && /Guest Log: / { print; exit }
    n == 2 && /Successfully started VM/ { exit }' "$SLOT/stderr.txt")
check_eq "guest lines relayed before the second start" "$second" ""
check_no_vm_process
finish
