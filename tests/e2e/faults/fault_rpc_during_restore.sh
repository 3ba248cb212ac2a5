# The hypervisor's service goes away (RPC_S_SERVER_UNAVAILABLE) while the
# restarted task restores its snapshot: the task cannot be recovered and
# ends with status -148, and no VM process is left running. With
# RPC_CHECK_REGISTRATION=1 the VM must not stay registered either
# (fault_rpc_no_registration).
# timeout: 120
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin "${RPC_SCENARIO:-fault_rpc_during_restore}"
job_xml "<os_name>Linux26</os_name>" "<enable_shared_directory/>" "<enable_vm_savestate_usage/>" \
    "<job_duration>60</job_duration>"
guest_script "log guest booted" "burn 1" "sleep 100000"
# The second start finds the checkpoint of the first and meets the fault.
export E2E_BEFORE_START='[ -f vbox_checkpoint.xml ] &&
    echo "fail snapshot:restorecurrent RPC_S_SERVER_UNAVAILABLE" >"$VBOX_USER_HOME/faults.txt"; true'

run_task 110 --max-restarts 1 --at 1@12:quit

check_summary temporary_exits 1
check_summary finish_status -148
check_file_text zelka_finish_called "-148"
check_log "VboxSvc crashed while attempting to restore the current snapshot."
check_no_vm_process
[ "${RPC_CHECK_REGISTRATION:-0}" = 1 ] && check_vm_gone
finish
