# A checkpoint is taken and the client quits; before the next run the VM
# loses its shared folder from outside, so that run builds it again. The
# new VM has no snapshot: it boots afresh (the guest reads its floppy
# context again), the log says the checkpoint was lost, and nothing is
# "restored". The task then finishes normally.
# timeout: 150
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin rebuilt_vm_after_checkpoint
job_xml "<enable_shared_directory/>" "<enable_floppyio/>" "<minimum_checkpoint_interval>2</minimum_checkpoint_interval>" \
    "<completion_trigger_file>done</completion_trigger_file>"
guest_script "floppy context.txt" "log read the context" "sleep 40" "complete done 0 0 finished ok"
export E2E_IMAGE_MTIME=0
export E2E_BEFORE_START='if [ -f vbox_checkpoint.xml ] && [ ! -f ../../removed ]; then touch ../../removed; n=$(VBoxManage -q list vms | sed "s/\"\([^\"]*\)\".*/\1/"); VBoxManage -q sharedfolder remove "$n" --name shared; fi'
run_task 140 --checkpoint_period 2 --max-restarts 1 --at 1@26:quit

check_exists "$DATA/removed"
check_summary outcome finished
check_summary exit_status 0
check_log "The VM was not completely built"
check_log "The checkpoint was lost with the rebuild of the VM: the task starts again from the beginning."
check_no_log "Restore completed."
check_eq "context reads" "$(log_count "read the context")" 2
check_no_vm_process
finish
