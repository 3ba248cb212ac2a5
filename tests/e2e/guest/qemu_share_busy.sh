# A guest that writes into the shared folder without pause has it mounted
# most of the time, which blocks snapshots: the checkpoints wait for it (or
# are skipped), the task is never ended for it, and it completes by its
# duration with its snapshots taken.
# timeout: 150
source "$E2E_DIR/lib.sh"
scenario_begin qemu_share_busy
source "$E2E_DIR/guest_lib.sh"
qemu_job "<enable_shared_directory/>" "<minimum_checkpoint_interval>2</minimum_checkpoint_interval>" \
    "<job_duration>40</job_duration>"
guest_image "count counter 1000000 0"
export E2E_IMAGE_MTIME=0

run_task 140 --checkpoint_period 2

check_status 0
check_summary outcome finished
check_file_text zelka_finish_called "0"
check_num "snapshots taken" "$(log_count "Checkpoint: snapshot 'tovrel-")" ">=" 1
check_no_log "QEMU refused"
check_no_log "VM job unmanageable"
echo "checkpoints that waited for the share: $(log_count "Checkpoint waits")"
check_no_qemu
finish
