# tovrel dies while its VM is stuck in guru meditation; the next run finds
# the VM there, powers it off and goes on: from the last snapshot when a
# checkpoint was banked (GURU_CHECKPOINT=1, restart_in_guru_meditation_checkpoint),
# with a fresh boot otherwise. The task then ends normally at its job
# duration and leaves nothing behind.
# timeout: 150
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin "${GURU_SCENARIO:-restart_in_guru_meditation}"
if [ "${GURU_CHECKPOINT:-0}" = 1 ]; then
    # The first checkpoint comes at 20 s (the image's time 0 fixes the offset).
    job_xml "<enable_shared_directory/>" "<minimum_checkpoint_interval>2</minimum_checkpoint_interval>" \
        "<job_duration>34</job_duration>"
    # Stuck well after that checkpoint, even on a busy host.
    guest_script "burn 2" "sleep 36" "guru" "sleep 100000"
    export E2E_IMAGE_MTIME=0 GURU_AFTER="Checkpoint completed."
else
    job_xml "<enable_shared_directory/>" "<job_duration>12</job_duration>"
    guest_script "sleep 3" "guru" "sleep 100000"
    export GURU_AFTER="$ONLINE_TEXT"
fi
# The first tovrel is killed once it reached GURU_AFTER, before the guest
# gets stuck; once the VM is stuck, the guest's script loses its guru line
# (the restored or rebooted guest would get stuck again) and tovrel runs
# again in the same process.
cat >"$T/first_run_dies.sh" <<'SCRIPT'
"$KILLED_TOVREL" "$@" &
pid=$!
for ((n = 0; n < 600; n++)); do grep -qsF -- "$GURU_AFTER" stderr.txt && break; sleep 0.1; done
kill -KILL "$pid"
wait "$pid"
for ((n = 0; n < 600; n++)); do
    VBoxManage -q showvminfo "$(VBoxManage -q list vms | sed 's/^"\(.*\)" .*/\1/')" --machinereadable |
        grep -qx 'VMState="gurumeditation"' && { echo guru >"$GURU_SEEN"; break; }
    sleep 0.2
done
sed -i 's/^guru$/log no guru this time/' vm_image.vdi
exec "$KILLED_TOVREL" "$@"
SCRIPT
export KILLED_TOVREL=$TOVREL E2E_TOVREL=/bin/bash GURU_SEEN=$T/guru_seen

run_task 140 --checkpoint_period 2 -- "$T/first_run_dies.sh"

check_file_text "$GURU_SEEN" guru
check_status 0
check_summary outcome finished
check_file_text zelka_finish_called "0"
# The stuck VM is powered off before anything else is done with it.
calls=$(awk -F'\t' '{ for (i = 1; i < NF; i++) {
        if ($i == "startvm") printf "startvm "
        if ($i == "controlvm" && $(i + 2) == "poweroff") printf "poweroff "
        if ($i == "snapshot" && $(i + 2) == "restorecurrent") printf "restorecurrent " } }' \
    "$VBOX_USER_HOME/invocations.txt")
if [ "${GURU_CHECKPOINT:-0}" = 1 ]; then
    check_eq "VM starts, power-offs and restores" "$calls" "startvm poweroff restorecurrent startvm poweroff "
else
    check_eq "VM starts, power-offs and restores" "$calls" "startvm poweroff startvm poweroff "
fi
check_vm_gone
finish
