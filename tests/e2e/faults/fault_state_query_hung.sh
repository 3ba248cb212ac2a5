# One state query of the control loop hangs past its 45 s limit: tovrel
# asks again at the next iteration, the hypervisor answers, and the task
# goes on to its end with no temporary exit and no work lost.
# timeout: 180
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin fault_state_query_hung
use_fixture basic
job_xml "<os_name>Linux26</os_name>" "<enable_shared_directory/>" "<job_duration>60</job_duration>"
export E2E_BEFORE_START='source "$E2E_DIR/faults/faults_lib.sh"
    after_log "$ONLINE_TEXT" 2 "echo \"hang showvminfo 60 1\" >\"\$VBOX_USER_HOME/faults.txt\""'

run_task 170 -- --poll_period 2

check_status 0
check_summary outcome finished
check_summary temporary_exits 0
check_log "NOTE: The VM state query did not answer within 45 seconds (1 of 3 tries in a row); asking again, for about 135 seconds in all before giving up."
check_no_log "lost communication"
check_vm_gone
finish
