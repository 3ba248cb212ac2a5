# The floppy context in the variable-list format, as the guest reads it from
# the floppy image; the account key reaches the guest and nothing else.
# timeout: 90
source "$E2E_DIR/lib.sh"
scenario_begin floppy_variables
job_xml "<enable_shared_directory/>" "<enable_floppyio/>" "<enable_mirk_dataformat/>"
guest_script "floppy context.txt" "poweroff 0"

run_task 80 --user_name "Ada Volunteer" --authenticator 0123456789abcdef_key --userid 42 --hostid 7 \
    --user_total_credit 99.25 --host_total_credit 1234.5

check_status 0
check_file_text shared/context.txt "ZELKA_USERNAME=Ada Volunteer\nZELKA_AUTHENTICATOR=0123456789abcdef_key\nZELKA_USERID=42\nZELKA_HOSTID=7\nZELKA_USER_TOTAL_CREDIT=99.25\nZELKA_HOST_TOTAL_CREDIT=1234.5"
for f in "$SLOT"/stderr.txt "$SLOT"/vbox_trace.txt "$SLOT"/vbox_replay.txt "$SLOT"/vbox_checkpoint.xml; do
    [ -f "$f" ] && grep -qF 0123456789abcdef_key "$f" && fail "the account key appears in $(basename "$f")"
done
grep -qF 0123456789abcdef_key "$VBOX_USER_HOME/invocations.txt" && fail "the account key was given to VBoxManage"
finish
