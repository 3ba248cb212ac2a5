# The client asks the task to quit while the real guest counts: with the
# job's saved-state use the VM is saved as a snapshot and QEMU ends; the
# next run restores the snapshot,
# so the guest's count goes on from where it stopped, and the task completes.
# timeout: 200
source "$E2E_DIR/lib.sh"
scenario_begin qemu_quit_restart
source "$E2E_DIR/guest_lib.sh"
qemu_job "<enable_shared_directory/>" "<completion_trigger_file>zelka_finish</completion_trigger_file>" \
    "<enable_vm_savestate_usage/>"
guest_image "count counter 40 1; complete zelka_finish 0 0 counted; sleep 10; poweroff"

start_task 190 --max-restarts 1 --at 1@30:quit
wait_for 40 client_said "sending <quit/>" || fail "the client never asked the task to quit"
wait_for 30 client_said "run 2: started" || fail "the task was not started again"
at_quit=$(cat "$SLOT/shared/counter" 2>/dev/null)
wait_task

check_status 0
check_summary runs 2
check_log "VM Completion Message: counted."
check_log "Checkpoint: snapshot '"
check_log "Restoring VM from snapshot '"
[ -n "$at_quit" ] || fail "the guest was not counting yet when the client asked the task to quit"
# Run 2's first count follows on from the saved one, not from 1.
first=$(sed -n '/Restoring VM from snapshot/,$ s/.*Guest Log: guest: count \([0-9]*\).*/\1/p' "$SLOT/stderr.txt" | head -n 1)
check_num "the restored guest's first count" "${first:-0}" ">=" 2
check_file_text shared/counter "40"
check_no_qemu
finish
