# The real guest plants symbolic links in the shared folder, under every
# trigger and upload name, to host files outside it: nothing outside shared/
# is read, sent or uploaded, the host files stay as they were, and the task
# ends when the guest powers off.
# timeout: 120
source "$E2E_DIR/lib.sh"
scenario_begin qemu_hostile_links
source "$E2E_DIR/guest_lib.sh"
qemu_job "<enable_shared_directory/>" "<fraction_done_filename>progress</fraction_done_filename>" \
    "<completion_trigger_file>done</completion_trigger_file>" \
    "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>" \
    "<trickle_trigger_file>trickle_a</trickle_trigger_file>" \
    "<intermediate_upload_file>result_1.dat</intermediate_upload_file>"
echo "<soft_link>shared/result_1.dat</soft_link>" >"$APP/result_1.dat"
mkdir -p "$T/host"
printf '0.75\n' >"$T/host/progress"
printf '7\n1\nHOST SECRET completion\n' >"$T/host/done"
printf '5\n1\nHOST SECRET later\n' >"$T/host/later"
printf '<secret>HOST SECRET trickle</secret>\n' >"$T/host/trickle"
printf 'HOST SECRET upload\n' >"$T/host/upload"
cp -R "$T/host" "$T/host.orig"
guest_image "symlink progress $T/host/progress; symlink trickle_a $T/host/trickle; symlink result_1.dat $T/host/upload; symlink later $T/host/later; symlink done $T/host/done; log planted; sleep 8; poweroff"

run_task 110

check_log "Guest Log: guest: planted"
check_no_log "VM Completion File Detected."
check_no_log "VM Temporary Exit File Detected."
check_no_log "HOST SECRET"
grep -rqF "HOST SECRET" "$OUTBOX" "$UPLOADS" 2>/dev/null && fail "a host file reached the client's outbox or uploads"
check_summary uploads 0
run_values 1 fraction_done | grep -qx 0.7500 && fail "the progress link was followed"
diff -r "$T/host.orig" "$T/host" >/dev/null || fail "a host file behind a link was changed or removed"
[ -L "$SLOT/shared/done" ] || [ ! -e "$SLOT/shared/done" ] || fail "the guest's link is not a link on the host"
check_no_qemu
finish
