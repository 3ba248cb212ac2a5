# The slot directory takes no new file for 8 s while checkpoints (with
# snapshots) are taken every second: the checkpoint file stays whole and
# never loses banked time, a checkpoint whose file was not written is not
# logged as completed, and the task either goes on or stops for a restart,
# and finishes normally once the slot is writable again.
#
# A read-only remount of the slot's file system is refused while tovrel has
# files open for writing in it (its log); instead tovrel runs without the
# capabilities by which root writes whatever the permissions say, and the
# slot directory is made 0555 for the time.
# timeout: 180
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin fault_slot_read_only
command -v setpriv >/dev/null || skip "setpriv is not installed"
job_xml "<os_name>Linux26</os_name>" "<enable_shared_directory/>" "<job_duration>40</job_duration>" \
    "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>"
guest_script "log guest booted" "burn 1" "sleep 100000"
export E2E_IMAGE_MTIME=0
export E2E_EXEC_WRAPPER="setpriv --bounding-set -dac_override,-dac_read_search,-fowner --"
# Run in the slot: no new file there for 8 s, which a process like tovrel
# confirms.
cat >"$T/read_only_for_a_while.sh" <<SCRIPT
touch "$T/was_read_only"
chmod 0555 .
$E2E_EXEC_WRAPPER sh -c ': >probe' 2>/dev/null || touch "$T/creation_refused"
sleep 8
chmod 0755 .
SCRIPT
export E2E_BEFORE_START='source "$E2E_DIR/faults/faults_lib.sh"
    [ -e "'"$T"'/was_read_only" ] || after_log "Checkpoint completed." 1 "bash \"'"$T"'/read_only_for_a_while.sh\""'
watch_checkpoint "$SLOT/vbox_checkpoint.xml" "$T/problems"

run_task 170 --checkpoint_period 1 --max-restarts 3

stop_watching
check_exists "$T/was_read_only"
check_exists "$T/creation_refused"
check_status 0
check_summary outcome finished
[ -s "$T/problems" ] && fail "checkpoint problems: $(head -n 5 "$T/problems")"
check_checkpoint
# A checkpoint whose file was not written is logged as not completed, never
# as completed; with a checkpoint a second, some fall in the 8 s.
unwritten=$(log_count "can't write vbox_checkpoint.xml")
check_num "checkpoint files not written" "$unwritten" ">=" 1
check_eq "checkpoints logged as not completed" "$(log_count "ERROR: Checkpoint not completed: ")" "$unwritten"
grep -B1 -F "can't write vbox_checkpoint.xml" "$SLOT/stderr.txt" | grep -qF "Checkpoint completed." &&
    fail "a checkpoint whose file was not written was logged as completed"
check_vm_gone
finish
