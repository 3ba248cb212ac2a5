# The floppy context reaches the real guest: it reads the init data from the
# floppy drive (attached read-only, so that snapshots can be taken) and logs
# its lines, which the wrapper relays as guest log lines.
# timeout: 120
source "$E2E_DIR/lib.sh"
scenario_begin qemu_floppy_context
source "$E2E_DIR/guest_lib.sh"
qemu_job "<enable_shared_directory/>" "<enable_floppyio/>" \
    "<completion_trigger_file>zelka_finish</completion_trigger_file>"
guest_image "floppy; complete zelka_finish 0 0 read; poweroff"

run_task 110

check_status 0
check_log "Guest Log: guest: floppy is read-only: text left marked as new"
check_log "Guest Log: guest: floppy: <app_init_data>"
check_log "Guest Log: guest: floppy: <slot>0</slot>"
check_no_log "Guest Log: guest: floppy: no drive or no text"
check_no_qemu
finish
