# The hypervisor's service cannot be reached for three state queries while
# the VM runs: the runner retries them and the task goes on to its end.
# timeout: 90
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin fault_service_unreachable
use_fixture basic
job_xml "<os_name>Linux26</os_name>" "<enable_shared_directory/>" "<job_duration>10</job_duration>"
export E2E_BEFORE_START='source "$E2E_DIR/faults/faults_lib.sh"
    after_log "$ONLINE_TEXT" 1 "echo \"fail showvminfo 0x80080005 3\" >\"\$VBOX_USER_HOME/faults.txt\""'

run_task 80

check_status 0
check_summary outcome finished
check_summary temporary_exits 0
check_no_log "lost communication"
check_exists "$VBOX_USER_HOME/faults.txt"
check_vm_gone
finish
