# tovrel killed with SIGKILL at random moments (any time, during a snapshot,
# while and right after the checkpoint file is written) and started again in the same
# slot, 20 times: the checkpoint file always parses, the banked elapsed time
# never goes back; the last run ends the task by the guest's completion file
# with status 0 and leaves no VM behind.
# timeout: 900
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin fault_wrapper_kill9
job_xml "<os_name>Linux26</os_name>" "<memory_size_mb>256</memory_size_mb>" \
    "<enable_shared_directory/>" "<completion_trigger_file>finished</completion_trigger_file>" \
    "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>"
guest_script "log guest booted" "burn 1" "sleep 100000"
# Snapshots take a second, so that kills land inside them.
faults "hang snapshot:take 1"
export E2E_IMAGE_MTIME=0 KILL_TOVREL=$TOVREL KILL_LOG=$T/kill_loop.log KILL_COUNT=${KILL_COUNT:-20} KILL_MAX=25
export E2E_TOVREL=/bin/bash

run_task 840 --checkpoint_period 1 -- "$FAULTS_DIR/kill_loop.sh"

check_status 0
check_summary outcome finished
check_file_text zelka_finish_called "0"
check_log "VM Completion Message: all runs done"
check_checkpoint
runs=$(grep -c '^run ' "$T/kill_loop.log" 2>/dev/null || echo 0)
check_eq "runs before the final one" "$runs" "$KILL_COUNT"
if grep -E 'BAD CHECKPOINT|ELAPSED WENT BACK|ended by itself' "$T/kill_loop.log"; then
    fail "a kill left a bad checkpoint, lost banked time, or the task ended early"
fi
final=$(checkpoint_value "$SLOT/vbox_checkpoint.xml" elapsed_time)
check_num "final banked elapsed time" "$final" ">=" "$(grep -o 'elapsed [0-9.]*' "$T/kill_loop.log" | tail -n 1 | cut -d' ' -f2)"
check_vm_gone
[ "$failures" -eq 0 ] || cat "$T/kill_loop.log"
finish
