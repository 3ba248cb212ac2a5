# No VBoxManage on PATH: tovrel cannot detect the hypervisor and asks for a
# restart a day later, touching nothing.
# timeout: 60
source "$E2E_DIR/lib.sh"
scenario_begin hypervisor_not_found
use_fixture basic
export PATH=$BASE_PATH

run_task 50

check_status 5
check_summary outcome restart_limit
check_summary temporary_exits 1
check_file_text zelka_temporary_exit "86400\nDetection of VM Hypervisor failed."
check_absent zelka_finish_called
check_log "tovrel (7.7.26170): starting"
check_log "Could not detect VM Hypervisor. Rescheduling execution for a later date."
check_absent "$VBOX_USER_HOME/invocations.txt"
finish
