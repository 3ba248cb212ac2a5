# The client suspends the task while the real guest counts once a second:
# the VM is paused, so the guest's count stops until the client resumes
# the task, then goes on to its end; the task completes.
# timeout: 180
source "$E2E_DIR/lib.sh"
scenario_begin qemu_suspend_resume
source "$E2E_DIR/guest_lib.sh"
qemu_job "<enable_shared_directory/>" "<completion_trigger_file>zelka_finish</completion_trigger_file>"
guest_image "count counter 30 1; complete zelka_finish 0 0 counted; sleep 10; poweroff"

start_task 170 --at 30:suspend --at 40:resume
wait_for 40 client_said "sending <suspend/>" || fail "the client never suspended the task"
sleep 2
paused=$(cat "$SLOT/shared/counter" 2>/dev/null)
[ -n "$paused" ] || fail "the guest was not counting yet when the task was suspended"
sleep 5
check_eq "the guest's count while the task is suspended" "$(cat "$SLOT/shared/counter" 2>/dev/null)" "$paused"
wait_for 30 client_said "sending <resume/>" || fail "the client never resumed the task"
counts_on() { [ "$(cat "$SLOT/shared/counter" 2>/dev/null)" -gt "$paused" ] 2>/dev/null; }
wait_for 20 counts_on || fail "the guest's count did not go on after the resume"
wait_task

check_status 0
check_log "VM Completion Message: counted."
check_file_text shared/counter "30"
check_log "Guest Log: guest: count 30"
check_no_qemu
finish
