# The hypervisor's service goes away (RPC_S_SERVER_UNAVAILABLE) while the VM
# is being created: nothing is lost yet, so the task is put off (a
# temporary exit), not failed; the next run builds the VM and the task ends
# normally.
# timeout: 120
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin fault_rpc_at_createvm
job_xml "<enable_shared_directory/>" "<completion_trigger_file>done</completion_trigger_file>"
guest_script "sleep 1" "complete done 0 0 made at last"
# Every attempt of the first run's creation.
faults "fail createvm RPC_S_SERVER_UNAVAILABLE 6"

run_task 110 --max-restarts 1

check_summary temporary_exits 1
check_status 0
check_summary outcome finished
check_no_log "VboxSvc crashed while attempting to restore the current snapshot."
check_log "VM Completion Message: made at last."
check_vm_gone
finish
