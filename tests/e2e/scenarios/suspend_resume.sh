# The client suspends the task and resumes it: the VM is paused soon after
# the suspend message and runs again after the resume; elapsed time stops
# meanwhile, so the job's duration ends the task that much later.
# timeout: 120
source "$E2E_DIR/lib.sh"
scenario_begin suspend_resume
job_xml "<enable_shared_directory/>" "<job_duration>10</job_duration>"
guest_script "burn 60"

start_task 110 --at 5:suspend --at 13:resume
wait_for 30 client_said "sending <suspend/>" || fail "the client never suspended the task"
vm=$(vm_name)
is_paused() { [ "$(vm_state "$vm")" = paused ]; }
wait_for 5 is_paused || fail "the VM is not paused 5 s after <suspend/>"
sleep 2
is_paused || fail "the VM did not stay paused while the task was suspended"
wait_for 30 client_said "sending <resume/>" || fail "the client never resumed the task"
is_running() { [ "$(vm_state "$vm")" = running ]; }
wait_for 5 is_running || fail "the VM is not running 5 s after <resume/>"
wait_task

check_status 0
check_file_text zelka_finish_called "0"
check_invoked controlvm "$vm" pause
check_invoked controlvm "$vm" resume
# 10 s of job time plus 8 s suspended: well over 15 s of the client's time.
check_num "task time" "$(summary elapsed)" ">=" 15
# No progress is reported while suspended: the fraction stays where it was.
frac_at() { sed -n "s/^zelka_client: \[ *$1\.[0-9]\] progress fraction_done=\([0-9.]*\).*/\1/p" "$OUT" | head -n 1; }
f1=$(frac_at 8)
f2=$(frac_at 12)
check_eq "fraction done while suspended (8 s vs 12 s)" "$f2" "$f1"
finish
