# Someone outside tovrel changes the VM while the task runs (a volunteer by
# hand, a host tool). One task per row, the rows side by side:
#   saved_by_hand     the VM is saved: the task ends temporarily with the VM
#                     kept, and the next run restores it and finishes;
#   process_replaced  the VM is powered off and started again in a new
#                     process: tovrel follows that process (CPU time, priority)
#                     and the task finishes at its duration;
#   aborted_saved     the VM is saved and started again, and its process dies
#                     while it restores (7.x: "aborted-saved"): a crash, never
#                     a normal end.
# The outside changes are made while tovrel is stopped (SIGSTOP), so that it
# sees only the state they leave.
# timeout: 200
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"

# tovrel_pid: the scenario's running tovrel.
tovrel_pid() {
    local d
    for d in /proc/[0-9]*; do
        [ "$(readlink "$d/exe" 2>/dev/null)" = "$TOVREL" ] || continue
        tr '\0' '\n' <"$d/environ" 2>/dev/null | grep -qxF "VBOX_USER_HOME=$VBOX_USER_HOME" && echo "${d#/proc/}"
    done
}

# outside COMMANDS: runs COMMANDS (a shell snippet) with tovrel stopped.
outside() {
    local stopped
    stopped=$(tovrel_pid)
    [ -n "$stopped" ] || { fail "no tovrel to stop"; return; }
    kill -STOP "$stopped"
    eval "$1"
    kill -CONT "$stopped"
}

# frontend_pid: the pid the stand-in recorded for the VM's front end.
frontend_pid() {
    sed -n 's/^pid=//p' "$VBOX_USER_HOME"/run/*.state 2>/dev/null | head -n 1
}

vm_restoring() { [ "$(vm_state "$1")" = restoring ]; }
frontend_started() { [ "$(frontend_pid)" -gt 0 ] 2>/dev/null; }

row_saved_by_hand() {
    job_xml "<enable_shared_directory/>" "<job_duration>20</job_duration>"
    guest_script "progress p 0.5" "sleep 200"
    start_task 120 --max-restarts 1
    wait_for 60 logged "$ONLINE_TEXT" || fail "the VM never came online"
    sleep 3
    local vm
    vm=$(vm_name)
    outside 'VBoxManage -q controlvm "$vm" savestate >/dev/null 2>&1'
    wait_task
    check_status 0
    check_summary runs 2
    check_summary temporary_exits 1
    check_file_text zelka_finish_called "0"
    check_log "NOTE: VM was saved outside of tovrel; keeping its saved state for the next run of the task."
    check_no_log "Virtual machine exited."
    check_no_log "VM Premature Shutdown Detected."
    check_eq "VMs created" "$(invocation_count createvm --name "$vm")" 1
    # The second run goes on from the time banked when the save was found.
    check_num "first progress of run 2" "$(run_values 2 fraction_done | min_nonzero_of)" ">=" 0.1
    check_vm_gone
}

row_process_replaced() {
    job_xml "<enable_shared_directory/>" "<job_duration>25</job_duration>"
    guest_script "burn 200"
    start_task 120
    wait_for 60 logged "$ONLINE_TEXT" || fail "the VM never came online"
    sleep 2
    local vm before after
    vm=$(vm_name)
    before=$(frontend_pid)
    outside 'VBoxManage -q controlvm "$vm" poweroff >/dev/null 2>&1
        VBoxManage -q startvm "$vm" --type headless >/dev/null 2>&1'
    after=$(frontend_pid)
    [ "$after" != "$before" ] || fail "the VM was not started in a new process"
    wait_task
    check_status 0
    check_file_text zelka_finish_called "0"
    check_log "Following the new VM process. (PID = '$after', previous PID = '$before')"
    check_num "lines about the process that is gone" \
        "$(log_count "Status Report: virtualbox/vboxheadless is no longer running.")" "<=" 2
    # The new process burns CPU from about 3 s on, and the CPU time read at
    # 20 s is its own.
    check_num "CPU time at the end" "$(summary cpu_time)" ">=" 10
    check_vm_gone
}

row_aborted_saved() {
    job_xml "<enable_shared_directory/>"
    guest_script "sleep 200"
    start_task 120
    wait_for 60 logged "$ONLINE_TEXT" || fail "the VM never came online"
    sleep 2
    local vm starting pid
    vm=$(vm_name)
    outside 'VBoxManage -q controlvm "$vm" savestate >/dev/null 2>&1
        faults "slow restoring 30"
        VBoxManage -q startvm "$vm" --type headless >/dev/null 2>&1 &
        starting=$!
        wait_for 10 vm_restoring "$vm" || fail "the VM never restored"
        # startvm names the state before its front end has written its pid.
        wait_for 10 frontend_started || fail "the restoring front end has no pid"
        pid=$(frontend_pid)
        [ "${pid:-0}" -gt 0 ] && kill -KILL "$pid"
        wait "$starting"
        faults ""
        check_eq "state left" "$(vm_state "$vm")" aborted-saved'
    wait_task
    check_file_text zelka_finish_called "194"
    check_log "VM Premature Shutdown Detected."
    check_no_log "Virtual machine exited."
    check_vm_gone
}

rows=(saved_by_hand process_replaced aborted_saved)
pids=()
for row in "${rows[@]}"; do
    (
        scenario_begin "vm_changed_outside.$row"
        use_fixture basic
        "row_$row"
        finish
    ) >"${TMPDIR:-/tmp}/vm_changed_outside.$$.$row" 2>&1 &
    pids+=($!)
done
status=0
for i in "${!rows[@]}"; do
    wait "${pids[$i]}" || status=1
    cat "${TMPDIR:-/tmp}/vm_changed_outside.$$.${rows[$i]}"
    rm -f "${TMPDIR:-/tmp}/vm_changed_outside.$$.${rows[$i]}"
done
exit $status
