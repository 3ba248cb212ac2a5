# Snapshots beside the current one (left by runs that ended while taking a
# snapshot) are deleted when the task starts again, before the current one
# is restored: they do not pile up run after run.
# timeout: 150
source "$E2E_DIR/lib.sh"
scenario_begin stale_snapshots_at_start
job_xml "<enable_shared_directory/>" "<minimum_checkpoint_interval>2</minimum_checkpoint_interval>" \
    "<job_duration>34</job_duration>"
guest_script "burn 2" "sleep 200"
export E2E_IMAGE_MTIME=0
# Before the second run: two more snapshots, the banked one current again.
export E2E_BEFORE_START='if [ -f vbox_checkpoint.xml ] && [ ! -f stale_made ]; then
    touch stale_made
    name=$(VBoxManage -q list vms | sed "s/^\"\(.*\)\" .*/\1/")
    current=$(VBoxManage -q showvminfo "$name" --machinereadable | sed -n "s/^CurrentSnapshotName=\"\(.*\)\"$/\1/p")
    [ -n "$current" ] && VBoxManage -q snapshot "$name" take stale_1 && VBoxManage -q snapshot "$name" take stale_2 &&
        VBoxManage -q snapshot "$name" restore "$current"
fi >/dev/null 2>&1'

run_task 140 --checkpoint_period 2 --max-restarts 1 --at 1@26:quit

vm=$(vm_name)
check_status 0
check_summary outcome finished
check_exists stale_made
actions=$(awk -F'\t' '{ for (i = 1; i < NF; i++) if ($i == "snapshot") { printf "%s ", $(i + 2); break } }' \
    "$VBOX_USER_HOME/invocations.txt")
case $actions in
    *"take take restore list delete delete restorecurrent "*) ;;
    *) fail "snapshot calls are '$actions': the two stale ones are not deleted before the restore" ;;
esac
check_vm_gone
finish
