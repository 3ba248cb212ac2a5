# tovrel ends without taking its VM apart (a fatal signal or SIGKILL, at
# several moments of its task); then the client runs a new task in the
# rebuilt slot. The VM process runs on without its settings file, as a real
# one does, unless the crash handler ended it; the new task powers off and
# takes apart what the old one left, although the old VM's settings are gone
# with the old slot and its disk may or may not have a differencing child: at
# the end no VM, no medium, no differencing image and no VM process is left.
# timeout: 420
source "$E2E_DIR/lib.sh"
scenario_begin crash_then_new_task

no_frontend_alive() {
    local f pid
    for f in "$VBOX_USER_HOME"/run/*.state; do
        [ -f "$f" ] || continue
        pid=$(sed -n 's/^pid=//p' "$f" | head -n 1)
        [ -n "$pid" ] && process_alive "$pid" && return 1
    done
    return 0
}

# NAME|LOG TEXT|SECONDS AFTER IT|SIGNAL|STATUS OF THE FIRST TASK|VM PROCESS AFTER THE CRASH
# The first checkpoint comes 18 s into the task (the offset this date
# gives), the loop is online a few seconds in.
cases=(
    "after the first checkpoint|Checkpoint completed.|1|SEGV|193|gone"
    "before the first checkpoint|Preference change detected|1|KILL||running"
    "during the start|Starting VM.|0|SEGV|193|"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name text pause sig first_status process <<<"$c"
    echo "case: $name"
    rm -rf "$VBOX_USER_HOME" "$DATA"
    mkdir -p "$VBOX_USER_HOME"
    faults "frontend keeps-running"
    job_xml "<enable_shared_directory/>" "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>" \
        "<job_duration>30</job_duration>"
    guest_script "burn 1" "sleep 100000"
    export E2E_IMAGE_MTIME=0
    export E2E_BEFORE_START="source \"\$E2E_DIR/faults/faults_lib.sh\"
        grep -q zelka_wu_0 init_data.xml && after_log \"$text\" $pause \"kill -$sig \$\$\""

    run_task 80 --checkpoint_period 1
    [ -n "$first_status" ] && check_summary exit_status "$first_status"
    [ "$sig" = SEGV ] && check_log "SIGSEGV: segmentation violation"
    [ -n "$(vm_name)" ] || fail "$name: the first task made no VM"
    case $process in
    gone) wait_for 5 no_frontend_alive || fail "$name: the crashed task's VM process still runs" ;;
    running) no_frontend_alive && fail "$name: the VM process did not outlive its wrapper" ;;
    esac

    mv "$VBOX_USER_HOME/invocations.txt" "$T/first_invocations.txt"
    run_task 100 --checkpoint_period 1 --result_name zelka_wu_1

    check_status 0
    check_summary outcome finished
    check_eq "$name: VMs left" "$(VBoxManage -q list vms 2>&1)" ""
    # The hypervisor's own guest additions image stays registered, as always.
    check_eq "$name: registrations left" \
        "$(grep -v VBoxGuestAdditions.iso "$VBOX_USER_HOME/registry.txt" 2>/dev/null)" ""
    check_eq "$name: differencing images left" "$(find "$T" -name '*.vdi' ! -name vm_image.vdi 2>/dev/null)" ""
    wait_for 5 no_frontend_alive || fail "$name: a VM process still runs"
    check_no_vm_process
done
finish
