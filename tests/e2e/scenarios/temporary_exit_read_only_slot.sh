# The guest asks for a temporary exit while the slot directory takes no new
# file, for the whole time tovrel keeps trying (about five minutes): tovrel
# removes nothing meanwhile and then ends as after a quit, with status 0 and
# no end file. The client takes that as "run it again" (here its restart
# limit of 0 is reached), not as a failed task; the VM stays, powered off
# with its snapshot, and the guest's trigger stays for the next run.
#
# A read-only remount of the slot's file system is refused while tovrel has
# files open for writing in it (its log); instead tovrel runs without the
# capabilities by which root writes whatever the permissions say, and the
# slot directory is made 0555 once the VM is online.
# timeout: 420
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin temporary_exit_read_only_slot
command -v setpriv >/dev/null || skip "setpriv is not installed"
job_xml "<enable_shared_directory/>" "<temporary_exit_trigger_file>zelka_tempexit</temporary_exit_trigger_file>"
guest_script "sleep 3" "tempexit zelka_tempexit 600 0" "sleep 100000"
export E2E_EXEC_WRAPPER="setpriv --bounding-set -dac_override,-dac_read_search,-fowner --"
# Run in the slot once the loop runs: no new file there from then on, which
# a process like tovrel confirms.
cat >"$T/make_read_only.sh" <<SCRIPT
chmod 0555 . || exit 1
$E2E_EXEC_WRAPPER sh -c ': >probe' 2>/dev/null && exit 1
touch "$T/read_only"
SCRIPT
export E2E_BEFORE_START='source "$E2E_DIR/faults/faults_lib.sh"
    after_log "$ONLINE_TEXT" 0 "bash \"'"$T"'/make_read_only.sh\""'

run_task 400

check_exists "$T/read_only"
chmod 0755 "$SLOT"
check_status 5
check_summary outcome restart_limit
check_summary exit_status 0
check_summary finish_status none
check_summary temporary_exits 0
check_client "the application stopped without an end file; it will be restarted"
check_absent zelka_temporary_exit
check_absent zelka_finish_called
check_eq "failed attempts" "$(log_count "ERROR: can't write the temporary exit file")" 31
check_log "Temporary exit: restart in 600 seconds. Reason: none given"
check_log "ERROR: the temporary exit file could not be written; ending as after a quit (status 0, no end file), so that the client runs the task again; the VM is kept for the next run."
check_exists shared/zelka_tempexit
vm=$(vm_name)
check_invoked snapshot "$vm" take
check_not_invoked unregistervm "$vm" --delete
check_eq "VM state after the exit" "$(vm_state "$vm")" poweroff
check_no_vm_process
finish
