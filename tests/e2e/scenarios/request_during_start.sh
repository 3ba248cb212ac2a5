# The client aborts (START_REQUEST=abort) or quits (quit,
# request_during_start_quit) while the VM is starting and its process id has
# not yet shown (the stand-in's front end never logs it): tovrel acts at
# once, within the client's grace, instead of waiting out the start. An
# abort ends the task with 194 and removes the VM; a quit powers it off and
# puts the task off, the VM kept.
# timeout: 90
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
request=${START_REQUEST:-abort}
scenario_begin "request_during_start${START_REQUEST:+_$START_REQUEST}"
job_xml "<enable_shared_directory/>"
guest_script "sleep 100000"
faults "frontend no-pid"

run_task 80 --grace 20 --at "1@4:$request"

vm=$(vm_name)
check_no_vm_process
if [ "$request" = abort ]; then
    check_summary outcome aborted
    check_summary exit_status 194
    check_file_text zelka_finish_called "194"
    check_vm_gone
else
    check_summary temporary_exits 1
    check_exists zelka_temporary_exit
    check_absent zelka_finish_called
    check_log "Quit requested by the client."
    check_eq "VM state after the quit" "$(vm_state "$vm")" poweroff
fi
finish
