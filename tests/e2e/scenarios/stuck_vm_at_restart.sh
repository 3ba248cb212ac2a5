# The client quits; before the next run the VM is started from outside and
# its power-off is refused (a stuck front end). The next run, finding it
# running, cannot power it off: it ends the VM's process, read from the VM
# log, and the task goes on and finishes instead of being put off run
# after run with the VM left running.
# timeout: 150
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin stuck_vm_at_restart
job_xml "<enable_shared_directory/>" "<completion_trigger_file>done</completion_trigger_file>"
guest_script "sleep 8" "complete done 0 0 done"
export E2E_BEFORE_START='if [ -f ../../ran ] && [ ! -f ../../started ]; then n=$(VBoxManage -q list vms | sed "s/\"\([^\"]*\)\".*/\1/"); VBoxManage -q startvm "$n" --type headless >/dev/null 2>&1 && touch ../../started; echo "fail controlvm:poweroff 0x80004005" > "$VBOX_USER_HOME/faults.txt"; else touch ../../ran; fi'
run_task 140 --max-restarts 3 --at 1@3:quit

check_exists "$DATA/started"
check_log "VM did not power off when requested."
check_log "VM was successfully terminated."
check_summary outcome finished
check_status 0
check_no_vm_process
finish
