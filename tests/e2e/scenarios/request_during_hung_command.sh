# The client aborts or quits (HUNG_REQUEST) while a command hangs
# (HUNG_COMMAND: startvm, restorecurrent when the task goes on from a
# checkpoint, or showvminfo, the control loop's state query): the command is
# stopped and the request acted on within the client's grace, never by the
# client's kill. An abort ends the task with 194 and removes the VM; a quit
# puts the task off with the VM kept. A suspend during the state query
# (HUNG_REQUEST=suspend, a quit after it) pauses the VM at once.
# timeout: 170
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
command=${HUNG_COMMAND:-startvm}
request=${HUNG_REQUEST:-abort}
scenario_begin "request_during_hung_${command}_$request"
if [ "$command" = startvm ]; then
    job_xml "<enable_shared_directory/>"
    guest_script "sleep 100000"
    faults "hang startvm 60"
    run_task 90 --grace 15 --at "1@4:$request"
    run=1
elif [ "$command" = showvminfo ]; then
    job_xml "<enable_shared_directory/>" "<enable_vm_savestate_usage/>"
    guest_script "sleep 100000"
    export E2E_BEFORE_START='source "$E2E_DIR/faults/faults_lib.sh"
        after_log "$ONLINE_TEXT" 2 "echo \"hang showvminfo 60 1\" >\"\$VBOX_USER_HOME/faults.txt\""'
    if [ "$request" = suspend ]; then
        run_task 90 --grace 15 --at 1@25:suspend --at 1@35:quit -- --poll_period 2
        request=quit
    else
        run_task 90 --grace 15 --at "1@25:$request" -- --poll_period 2
    fi
    run=1
else
    job_xml "<enable_shared_directory/>" "<minimum_checkpoint_interval>2</minimum_checkpoint_interval>"
    guest_script "burn 4" "sleep 100000"
    export E2E_IMAGE_MTIME=0
    export E2E_BEFORE_START='if [ -f vbox_checkpoint.xml ]; then echo "hang snapshot:restorecurrent 60" > "$VBOX_USER_HOME/faults.txt"; fi'
    run_task 160 --grace 15 --checkpoint_period 2 --max-restarts 1 --at 1@24:quit --at "2@3:$request"
    run=2
fi

vm=$(vm_name)
if grep -q "did not end within" "$OUT"; then fail "the client had to kill tovrel"; fi
check_no_vm_process
if [ "${HUNG_REQUEST:-}" = suspend ]; then
    check_log "The client asked the task to pause or go on: the command was stopped."
else
    check_log "The client asked the task to end: the command was stopped."
fi
if [ "$request" = abort ]; then
    check_summary outcome aborted
    check_summary exit_status 194
    check_file_text zelka_finish_called "194"
    check_vm_gone
else
    check_summary temporary_exits "$run"
    check_exists zelka_temporary_exit
    check_absent zelka_finish_called
    check_log "Quit requested by the client."
    [ "$command" = restorecurrent ] && check_eq "snapshots kept" "$(VBoxManage -q snapshot "$vm" list 2>&1 | grep -c 'zelka_')" 1
    if [ "$command" = showvminfo ]; then
        check_eq "snapshots kept" "$(VBoxManage -q snapshot "$vm" list 2>&1 | grep -c 'zelka_')" 1
        # The quit banked the run's time, the stopped query's included.
        check_exists vbox_checkpoint.xml
        if grep -qF "<elapsed_time>0.000000</elapsed_time>" "$SLOT/vbox_checkpoint.xml"; then
            fail "the quit banked no running time"
        fi
    fi
fi
finish
