# The VM's front-end process is killed with SIGKILL while the VM runs: the
# VM is aborted, tovrel reports a premature shutdown, removes the VM and
# ends the task with status 194.
# timeout: 90
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin fault_frontend_killed
use_fixture basic
job_xml "<os_name>Linux26</os_name>" "<enable_shared_directory/>" "<job_duration>300</job_duration>"
guest_script "log guest booted" "sleep 100000"
export E2E_BEFORE_START='source "$E2E_DIR/faults/faults_lib.sh"
    after_log "$ONLINE_TEXT" 2 "kill_frontends"'

run_task 80

check_summary finish_status 194
check_file_text zelka_finish_called "194"
check_log "VM Premature Shutdown Detected."
check_vm_gone
finish
