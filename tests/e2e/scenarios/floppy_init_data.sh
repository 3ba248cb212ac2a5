# The floppy context as a copy of init_data.xml, byte for byte, as the guest
# reads it from the floppy image.
# timeout: 90
source "$E2E_DIR/lib.sh"
scenario_begin floppy_init_data
job_xml "<enable_shared_directory/>" "<enable_floppyio/>"
guest_script "floppy context.txt" "poweroff 0"

run_task 80

check_status 0
if ! cmp -s "$SLOT/init_data.xml" "$SLOT/shared/context.txt"; then
    fail "the guest did not read init_data.xml byte for byte from the floppy"
fi
finish
