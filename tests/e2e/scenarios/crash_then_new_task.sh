# tovrel crashes (a fatal signal) after its task's first checkpoint; then the
# client runs a new task in the rebuilt slot. The crash leaves no VM process
# running, and the new task takes the old registration apart although its
# disk has a differencing child and its settings are gone with the old slot:
# at the end no VM, no medium, no differencing image and no VM process is
# left.
# timeout: 200
source "$E2E_DIR/lib.sh"
scenario_begin crash_then_new_task
job_xml "<enable_shared_directory/>" "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>" \
    "<job_duration>30</job_duration>"
guest_script "burn 1" "sleep 100000"
# The first checkpoint comes 18 s into the task (the offset this date gives);
# only the first task crashes, a second after it.
export E2E_IMAGE_MTIME=0
export E2E_BEFORE_START='source "$E2E_DIR/faults/faults_lib.sh"
    grep -q zelka_wu_0 init_data.xml && after_log "Checkpoint completed." 1 "kill -SEGV $$"'

run_task 80 --checkpoint_period 1

check_summary exit_status 193
check_log "SIGSEGV: segmentation violation"
first_vm=$(vm_name)
[ -n "$first_vm" ] || fail "the first task made no VM"
# No VM front end of the first task runs after the crash.
no_frontend_alive() {
    local f pid
    for f in "$VBOX_USER_HOME"/run/*.state; do
        [ -f "$f" ] || continue
        pid=$(sed -n 's/^pid=//p' "$f" | head -n 1)
        [ -n "$pid" ] && process_alive "$pid" && return 1
    done
    return 0
}
wait_for 5 no_frontend_alive || fail "the crashed task's VM process still runs"

mv "$VBOX_USER_HOME/invocations.txt" "$T/first_invocations.txt"
run_task 100 --checkpoint_period 1 --result_name zelka_wu_1

check_status 0
check_summary outcome finished
vms=$(VBoxManage -q list vms 2>&1)
check_eq "VMs left" "$vms" ""
# The hypervisor's own guest additions image stays registered, as always.
check_eq "registrations left" "$(grep -v VBoxGuestAdditions.iso "$VBOX_USER_HOME/registry.txt" 2>/dev/null)" ""
images=$(find "$T" -name '*.vdi' ! -name vm_image.vdi 2>/dev/null)
check_eq "differencing images left" "$images" ""
check_no_vm_process
finish
