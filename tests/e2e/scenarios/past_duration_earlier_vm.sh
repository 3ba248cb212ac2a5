# A restarted task whose checkpoint is already past the job duration ends
# with 197 as before, but first removes the VM the earlier run left
# registered (powered off after its temporary exit).
# timeout: 90
source "$E2E_DIR/lib.sh"
scenario_begin past_duration_earlier_vm
job_xml "<enable_shared_directory/>" "<job_duration>50</job_duration>" \
    "<temporary_exit_trigger_file>zelka_tempexit</temporary_exit_trigger_file>"
guest_script "sleep 2" "tempexit zelka_tempexit 0 0" "sleep 100"
# The second run finds a checkpoint beyond the duration.
export E2E_BEFORE_START='[ -f vbox_checkpoint.xml ] &&
    printf "<vbox_checkpoint>\n<elapsed_time>60</elapsed_time>\n<cpu_time>1</cpu_time>\n</vbox_checkpoint>\n" >vbox_checkpoint.xml'

run_task 80 --max-restarts 1

check_summary temporary_exits 1
check_summary exit_status 197
check_summary finish_status 197
check_file_text zelka_finish_called "197"
vm=$(vm_name)
check_invoked unregistervm "$vm" --delete
check_eq "VM state after the end" "$(vm_state "$vm")" unregistered
check_eq "VM starts" "$(invocation_count startvm)" 1
check_no_vm_process
finish
