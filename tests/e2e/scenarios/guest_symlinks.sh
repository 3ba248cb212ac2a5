# A hostile guest plants symbolic links to host files under every trigger
# and upload name: nothing outside shared/ is read, sent or uploaded, the
# host files stay, and the task goes on to its normal end.
# timeout: 120
source "$E2E_DIR/lib.sh"
scenario_begin guest_symlinks
job_xml "<enable_shared_directory/>" "<fraction_done_filename>progress</fraction_done_filename>" \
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
guest_script "symlink progress $T/host/progress" "symlink trickle_a $T/host/trickle" \
    "symlink result_1.dat $T/host/upload" "symlink later $T/host/later" "symlink done $T/host/done" \
    "sleep 24" "poweroff 0"

run_task 110

check_status 0
check_file_text zelka_finish_called "0"
check_log "Virtual machine exited."
check_no_log "VM Completion File Detected."
check_no_log "VM Temporary Exit File Detected."
check_no_log "HOST SECRET"
grep -rqF "HOST SECRET" "$OUTBOX" "$UPLOADS" 2>/dev/null && fail "a host file reached the client's outbox or uploads"
check_summary uploads 0
# The progress link is not followed: the 0.75 of the host file never shows.
run_values 1 fraction_done | grep -qx 0.7500 && fail "the progress link was followed"
diff -r "$T/host.orig" "$T/host" >/dev/null || fail "a host file behind a link was changed or removed"
finish
