# The slot's disk is full for 10 s while the checkpoint file is rewritten
# every second (checkpoints without snapshots, so only the file is written):
# each write fails, the previous checkpoint stays a whole, valid checkpoint
# throughout and never loses banked time; the task goes on and, once space is
# free again, banks its time again and finishes normally.
# timeout: 180
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin fault_disk_full
mount_small_fs "$DATA/slots" 3m || skip "cannot mount a small file system here"
job_xml "<os_name>Linux26</os_name>" "<enable_shared_directory/>" "<job_duration>45</job_duration>" \
    "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>" "<disable_automatic_checkpoints/>"
guest_script "log guest booted" "burn 1" "sleep 100000"
# Five seconds into the loop, fill the disk for 10 s, noting the banked time
# before and after.
export E2E_BEFORE_START='source "$E2E_DIR/faults/faults_lib.sh"
    after_log "$ONLINE_TEXT" 5 "cp vbox_checkpoint.xml \"'"$T"'/before.xml\"
        dd if=/dev/zero of=../filler bs=4k 2>/dev/null; sleep 10
        cp vbox_checkpoint.xml \"'"$T"'/during.xml\"; rm -f ../filler; touch \"'"$T"'/filled\""'
watch_checkpoint "$SLOT/vbox_checkpoint.xml" "$T/problems"

run_task 170 --checkpoint_period 1

stop_watching
check_status 0
check_summary outcome finished
check_exists "$T/filled"
check_summary temporary_exits 0
checkpoint_well_formed "$T/during.xml" || fail "the checkpoint was not whole while the disk was full"
before=$(checkpoint_value "$T/before.xml" elapsed_time)
during=$(checkpoint_value "$T/during.xml" elapsed_time)
check_num "banked time while full" "$during" ">=" "$before"
check_num "banked time while full" "$during" "<" "$(awk -v b="$before" 'BEGIN { print b + 5 }')"
check_num "banked time at the end" "$(checkpoint_value "$SLOT/vbox_checkpoint.xml" elapsed_time)" ">" 40
[ -s "$T/problems" ] && fail "checkpoint problems: $(head -n 5 "$T/problems")"
check_checkpoint
check_vm_gone
finish
