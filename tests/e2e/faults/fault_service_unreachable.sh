# The hypervisor's service cannot be reached for three state queries while
# the VM runs: the runner retries them and the task goes on to its end. The
# queries are the control loop's own (asked every 2 s here), not the final
# power-off's: the faults are used up while the task still runs.
# timeout: 100
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin fault_service_unreachable
use_fixture basic
job_xml "<os_name>Linux26</os_name>" "<enable_shared_directory/>" "<job_duration>30</job_duration>"
export E2E_BEFORE_START='source "$E2E_DIR/faults/faults_lib.sh"
    after_log "$ONLINE_TEXT" 1 "echo \"fail showvminfo 0x80080005 3\" >\"\$VBOX_USER_HOME/faults.txt\"
        for ((n = 0; n < 300; n++)); do
            grep -qs \"[[:space:]]3\$\" \"\$VBOX_USER_HOME/faults.used\" && break
            sleep 0.1
        done
        if grep -qsF \"Powering off VM.\" stderr.txt; then echo at-the-end; else echo in-the-loop; fi >\"\$VBOX_USER_HOME/faults.when\""'

run_task 90 -- --poll_period 2

check_status 0
check_summary outcome finished
check_summary temporary_exits 0
check_no_log "lost communication"
check_log "Feature: VM state query at least every 2 seconds"
check_exists "$VBOX_USER_HOME/faults.txt"
check_file_text "$VBOX_USER_HOME/faults.when" "in-the-loop"
check_vm_gone
finish
