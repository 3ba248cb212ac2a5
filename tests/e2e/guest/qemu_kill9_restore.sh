# tovrel is killed with SIGKILL after a checkpoint; the client starts it
# again in the same slot. QEMU went with it; the new run restores the
# snapshot, so the guest's counter goes on from where the snapshot was taken
# instead of starting over, and the task completes.
# timeout: 200
source "$E2E_DIR/lib.sh"
scenario_begin qemu_kill9_restore
source "$E2E_DIR/guest_lib.sh"
qemu_job "<enable_shared_directory/>" "<minimum_checkpoint_interval>2</minimum_checkpoint_interval>" \
    "<completion_trigger_file>zelka_finish</completion_trigger_file>"
guest_image "count counter 40 1; complete zelka_finish 0 0 counted to the end"
# Fixes the checkpoint offset (18 s) as the disk image's time 0 does.
export E2E_IMAGE_MTIME=0

# In the client's place for tovrel: runs it, kills it once the first
# snapshot is taken and the guest counted on, and runs it again.
restart='
    "$KILL_TOVREL" & child=$!
    until grep -qF "Checkpoint: snapshot '"'"'tovrel-" stderr.txt 2>/dev/null; do
        kill -0 "$child" 2>/dev/null || exit 99
        sleep 0.2
    done
    sleep 2
    kill -KILL "$child"
    wait "$child"
    exec "$KILL_TOVREL"'
export KILL_TOVREL=$TOVREL E2E_TOVREL=/bin/bash
run_task 190 --checkpoint_period 2 -- -c "$restart"

check_status 0
check_summary outcome finished
check_log "VM Completion Message: counted to the end."
check_log "Restoring VM from snapshot 'tovrel-"
# The counts the guest logged after the second start.
second=$(awk '/\): tovrel \(.*\): starting/ { runs++ } runs == 2 && /Guest Log: guest: count / { print $NF }' \
    "$SLOT/stderr.txt")
first_after=$(printf '%s\n' "$second" | head -n 1)
check_num "first count of the restored guest" "$first_after" ">" 1
check_eq "counts after the restore that start over at 1" "$(printf '%s\n' "$second" | grep -cx 1)" 0
check_absent vm_image.qcow2
check_no_qemu
finish
