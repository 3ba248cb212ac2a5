# --register_only: the VM is created and registered but never started, then
# cleaned up again; the task ends with status ERR_FOPEN (-108).
# timeout: 60
source "$E2E_DIR/lib.sh"
scenario_begin register_only
use_fixture basic

run_task 50 -- --register_only

check_summary finish_status -108
check_summary exit_status 206
check_file_text zelka_finish_called "-108"
vm=$(vm_name)
check_invoked createvm --name "$vm"
check_not_invoked startvm
check_invoked unregistervm "$vm" --delete
check_eq "VM state at the end" "$(vm_state "$vm")" unregistered
finish
