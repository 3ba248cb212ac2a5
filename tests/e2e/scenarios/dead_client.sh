# The client names its own process in the init data and then vanishes
# without a word: tovrel notices the client is gone and makes a temporary
# exit with the VM powered off.
# timeout: 120
source "$E2E_DIR/lib.sh"
scenario_begin dead_client
job_xml "<enable_shared_directory/>" "<job_duration>200</job_duration>"
guest_script "sleep 200"

run_task 60 --client-pid --at 5:exit
check_status 8
pid=$(sed -n 's/.*run 1: started .* (pid \([0-9]*\)).*/\1/p' "$OUT")
check_num "tovrel pid" "$pid" ">" 0
gone() { ! process_alive "$pid"; }
wait_for 25 gone || fail "tovrel still runs 25 s after the client left"
check_file_text zelka_temporary_exit "86400"
check_absent zelka_finish_called
vm=$(vm_name)
check_invoked controlvm "$vm" poweroff
check_eq "VM state after the temporary exit" "$(vm_state "$vm")" poweroff
check_no_vm_process
finish
