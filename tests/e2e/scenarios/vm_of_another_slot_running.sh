# A VM of this task's name is registered from another slot. The name comes
# from the task's result name, so it is this task's VM: of a twin run of the
# task whose wrapper still holds that slot's lock file, or left behind by an
# earlier run there that was killed. One task per row, the rows side by side:
#   live_twin           the VM runs and that slot's lock is held: it is left
#                       alone; each run says so and puts the task off with a
#                       reason that names it, and the third run in a row ends
#                       the task for good (206, the code of a duplicate name
#                       in the finish file);
#   live_twin_building  the same with the VM not started yet (its wrapper is
#                       still making or starting it): left alone too;
#   orphan              the VM runs and no process holds that slot's lock: it
#                       is powered off and unregistered, its files stay, and
#                       the task runs in this slot and finishes;
#   orphan_folder_gone  the same with that slot's folder removed (as the
#                       client does with a slot it no longer uses), so that
#                       its settings cannot be read any more.
# timeout: 150
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"

# other_vm START: the VM of the task's name in $OTHER_SLOT, made (and started
# when START is 1) by the first run's launcher.
other_vm() {
    export OTHER_SLOT=$T/other_slot OTHER_START=$1
    mkdir -p "$OTHER_SLOT/shared"
    image_text "sleep 1000" >"$OTHER_SLOT/vm_image.vdi"
    export E2E_BEFORE_START='[ -f "$OTHER_SLOT.made" ] || {
        touch "$OTHER_SLOT.made"
        name=zelka_$(sed -n "s|.*<result_name>\(.*\)</result_name>.*|\1|p" init_data.xml | tr -d "\n" |
            md5sum | cut -c1-16)
        VBoxManage -q createvm --name "$name" --basefolder "$OTHER_SLOT" --register &&
        VBoxManage -q storagectl "$name" --name "Hard Disk Controller" --add ide &&
        VBoxManage -q storageattach "$name" --storagectl "Hard Disk Controller" --port 0 --device 0 --type hdd \
            --medium "$OTHER_SLOT/vm_image.vdi" &&
        VBoxManage -q sharedfolder add "$name" --name shared --hostpath "$OTHER_SLOT/shared" >/dev/null &&
        if [ "$OTHER_START" = 1 ]; then VBoxManage -q startvm "$name" --type headless >/dev/null; fi
        if [ -n "${OTHER_REMOVE:-}" ]; then rm -rf "$OTHER_SLOT"; fi
    }'
}

# hold_other_lock: a live wrapper's record lock on the other slot's lock
# file, held until the row ends.
hold_other_lock() {
    perl -MFcntl -e 'open(my $f, ">>", $ARGV[0]) or die "$ARGV[0]: $!";
        my $s = pack("s s x4 q q i x4", F_WRLCK, 0, 0, 0, 0);
        fcntl($f, F_SETLK, $s) or die "lock: $!"; $| = 1; print "held\n"; sleep 1000' \
        "$OTHER_SLOT/zelka_lockfile" >"$T/holder.out" 2>&1 &
    HOLDER=$!
    wait_for 10 grep -q held "$T/holder.out" || fail "the other slot's lock was not taken: $(cat "$T/holder.out")"
}

# twin_left_alone STATE: the checks of a live twin whose VM is in STATE.
twin_left_alone() {
    local vm
    vm=$(VBoxManage -q list vms | sed -n 's/^"\(.*\)" {.*/\1/p' | head -n 1)
    check_summary temporary_exits 2
    check_summary outcome failed
    check_summary exit_status 206
    check_file_text zelka_finish_called "-220"
    check_eq "temporary exits naming it" \
        "$(log_count "Reason: A VM of the same name is running for another slot.")" 2
    check_log "The VM of the same name kept running for another slot: this job cannot run and ends here."
    check_no_log "VM environment needed to be cleaned up."
    check_not_invoked createvm --name "$vm" --basefolder "$SLOT"
    check_not_invoked controlvm "$vm" poweroff
    check_not_invoked unregistervm
    check_eq "the other slot's VM" "$(vm_state "$vm")" "$1"
    check_exists "$OTHER_SLOT/$vm/$vm.vbox"
    kill "$HOLDER"
}

row_live_twin() {
    other_vm 1
    hold_other_lock
    run_task 100 --max-restarts 5
    check_eq "runs that found the other slot's VM" \
        "$(log_count "A VM of the same name from another slot is running.")" 3
    twin_left_alone running
}

row_live_twin_building() {
    other_vm 0
    hold_other_lock
    run_task 100 --max-restarts 5
    check_eq "runs that found the other slot's VM" \
        "$(log_count "A VM of the same name from another slot is in use by a task running there.")" 3
    twin_left_alone poweroff
}

# orphan_removed: the checks of an orphan taken away and the task run here.
orphan_removed() {
    local vm
    vm=$(vm_name)
    check_status 0
    check_summary outcome finished
    check_summary temporary_exits 0
    check_file_text zelka_finish_called "0"
    check_log "VM Completion Message: this slot's guest."
    check_invoked createvm --name "$vm" --basefolder "$SLOT"
    check_no_log "A VM of the same name from another slot is running."
    check_vm_gone
}

row_orphan() {
    other_vm 1
    run_task 100 --max-restarts 5
    check_log "A VM of this task left running in an earlier slot: powering it off and removing it."
    check_exists "$OTHER_SLOT/vm_image.vdi"
    orphan_removed
}

row_orphan_folder_gone() {
    export OTHER_REMOVE=1
    other_vm 1
    run_task 100 --max-restarts 5
    check_log "The VM's settings cannot be read (its folder was removed): removing its registration and building it again."
    orphan_removed
}

rows=(live_twin live_twin_building orphan orphan_folder_gone)
pids=()
for row in "${rows[@]}"; do
    (
        scenario_begin "vm_of_another_slot_running.$row"
        job_xml "<enable_shared_directory/>" "<completion_trigger_file>done</completion_trigger_file>"
        guest_script "sleep 1" "complete done 0 0 this slot's guest"
        "row_$row"
        finish
    ) >"${TMPDIR:-/tmp}/vm_of_another_slot_running.$$.$row" 2>&1 &
    pids+=($!)
done
status=0
for i in "${!rows[@]}"; do
    wait "${pids[$i]}" || status=1
    cat "${TMPDIR:-/tmp}/vm_of_another_slot_running.$$.${rows[$i]}"
    rm -f "${TMPDIR:-/tmp}/vm_of_another_slot_running.$$.${rows[$i]}"
done
exit $status
