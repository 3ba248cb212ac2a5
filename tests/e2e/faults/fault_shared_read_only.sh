# The shared folder turns read-only while the guest's trickle trigger file is
# in it: tovrel sends the trickle once although it cannot delete the file,
# goes on, and the task finishes normally.
# timeout: 120
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin fault_shared_read_only
can_mount || skip "cannot mount a small file system here"
unmount_at_exit "$SLOT/shared"
job_xml "<os_name>Linux26</os_name>" "<enable_shared_directory/>" "<job_duration>45</job_duration>" \
    "<trickle_trigger_file>trk</trickle_trigger_file>"
guest_script "log guest booted" "write trk hello" "sleep 100000"
# shared/ is a small file system of its own, made read-only once the loop runs.
export E2E_BEFORE_START='source "$E2E_DIR/faults/faults_lib.sh"
    mkdir -p shared && mount -t tmpfs -o size=1m tmpfs shared
    after_log "$ONLINE_TEXT" 1 "mount -o remount,ro shared; touch \"'"$T"'/read_only\""'

run_task 110

check_exists "$T/read_only"
check_status 0
check_summary outcome finished
check_exists "shared/trk"
check_summary trickles 1
check_eq "trickles reported" "$(log_count "Reporting a trickle. (trk)")" 1
check_vm_gone
finish
