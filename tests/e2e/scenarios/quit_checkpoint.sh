# A regular checkpoint, then a quit: the second run restores the snapshot of
# that checkpoint. The disk image's time 0 fixes the random checkpoint
# offset; small intervals make the first checkpoint come early.
# timeout: 180
source "$E2E_DIR/lib.sh"
scenario_begin quit_checkpoint
job_xml "<enable_shared_directory/>" "<minimum_checkpoint_interval>2</minimum_checkpoint_interval>" \
    "<job_duration>46</job_duration>"
guest_script "burn 4" "sleep 200"
export E2E_IMAGE_MTIME=0

run_task 170 --checkpoint_period 2 --max-restarts 1 --at 1@36:quit

offset=$(sed -n 's/.*Feature: Checkpoint interval offset (\([0-9]*\) seconds).*/\1/p' "$SLOT/stderr.txt" | head -n 1)
check_eq "checkpoint offset of an image with time 0" "$offset" 18
check_status 0
check_summary runs 2
check_file_text zelka_finish_called "0"
check_log "Setting checkpoint interval to 2 seconds. (Higher value of (Preference: 2 seconds) or (Vbox_job.xml: 2 seconds))"
vm=$(vm_name)
first=$(sed 's/^/\t/; s/$/\t/' "$VBOX_USER_HOME/invocations.txt" | grep -F $'\tsnapshot\t'"$vm"$'\ttake\t' |
    head -n 1 | sed 's/.*\ttake\tzelka_\([0-9]*\).*/\1/')
check_num "elapsed seconds of the first checkpoint" "$first" ">=" 20
check_num "checkpoints the client saw" "$(summary checkpoints)" ">=" 1
check_not_invoked controlvm "$vm" savestate
check_invoked controlvm "$vm" poweroff
check_invoked snapshot "$vm" restorecurrent
check_num "first progress of run 2" "$(run_values 2 fraction_done | min_nonzero_of)" ">=" 0.45
check_num "checkpoint CPU time in run 2" "$(run_values 2 checkpoint_cpu_time | max_of)" ">=" 2
check_no_vm_process
finish
