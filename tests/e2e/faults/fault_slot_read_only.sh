# The slot directory turns read-only for 8 s while checkpoints (with
# snapshots) are taken every second: the checkpoint file stays whole and
# never loses banked time, and the task either goes on or stops for a
# restart, and finishes normally once the slot is writable again.
# timeout: 180
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin fault_slot_read_only
mount_small_fs "$DATA/slots" 64m || skip "cannot mount a small file system here"
job_xml "<os_name>Linux26</os_name>" "<enable_shared_directory/>" "<job_duration>40</job_duration>" \
    "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>"
guest_script "log guest booted" "burn 1" "sleep 100000"
export E2E_IMAGE_MTIME=0
export E2E_BEFORE_START='source "$E2E_DIR/faults/faults_lib.sh"
    [ -e "'"$T"'/was_read_only" ] || after_log "Checkpoint completed." 1 "touch \"'"$T"'/was_read_only\"
        mount -o remount,ro \"'"$DATA"'/slots\"; sleep 8; mount -o remount,rw \"'"$DATA"'/slots\""'
watch_checkpoint "$SLOT/vbox_checkpoint.xml" "$T/problems"

run_task 170 --checkpoint_period 1 --max-restarts 3

stop_watching
check_exists "$T/was_read_only"
check_status 0
check_summary outcome finished
[ -s "$T/problems" ] && fail "checkpoint problems: $(head -n 5 "$T/problems")"
check_checkpoint
check_vm_gone
finish
