# The guest asks for a temporary exit while "zelka_temporary_exit" cannot be
# written (a link to /dev/full): tovrel keeps trying every 10 s, and while it
# does the guest's trigger file, the VM and its snapshot all stay. Once the
# file can be written the restart request reaches the client as asked; the
# task never ends as a success.
# timeout: 90
source "$E2E_DIR/lib.sh"
scenario_begin temporary_exit_unwritable
job_xml "<enable_shared_directory/>" "<temporary_exit_trigger_file>zelka_tempexit</temporary_exit_trigger_file>"
guest_script "sleep 2" "tempexit zelka_tempexit 600 0"
# While the first attempts fail, note what is still there; then make the
# file writable again.
export E2E_BEFORE_START='source "$E2E_DIR/faults/faults_lib.sh"
    ln -s /dev/full zelka_temporary_exit
    after_log "trying again in 10 seconds" 2 "[ -f shared/zelka_tempexit ] && touch \"'"$T"'/trigger_kept\"
        grep -c unregistervm \"$VBOX_USER_HOME/invocations.txt\" >\"'"$T"'/unregistered\"
        rm -f zelka_temporary_exit"'

run_task 80

check_status 5
check_summary temporary_exits 1
check_summary last_restart_delay 600.000
check_file_text zelka_temporary_exit "600"
check_absent zelka_finish_called
check_log "ERROR: can't write the temporary exit file"
check_exists "$T/trigger_kept"
check_eq "unregistervm calls while pending" "$(cat "$T/unregistered" 2>/dev/null)" 0
check_absent shared/zelka_tempexit
vm=$(vm_name)
check_invoked snapshot "$vm" take
check_not_invoked unregistervm "$vm" --delete
check_eq "VM state after the temporary exit" "$(vm_state "$vm")" poweroff
check_no_vm_process
finish
