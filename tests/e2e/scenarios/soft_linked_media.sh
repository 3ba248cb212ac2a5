# The client places the application's files as link files (text files that
# name the project's copies), the disk image too. tovrel runs the task on a
# working copy of the image in the slot: the VM never writes into, and its clean-up
# never deletes, the project's image. A link that names no file ends the
# task with a clear error before any VM is made.
# timeout: 150
source "$E2E_DIR/lib.sh"
scenario_begin soft_linked_media
use_fixture basic
project_image=$DATA/projects/e2e/vm_image.vdi

# CASE|CLIENT OPTIONS|WHAT THE SLOT'S START REMOVES
cases=(
    "every file linked|--soft-links|"
    "only the image linked|--soft-link vm_image.vdi|"
    "the image's link names nothing|--soft-links|$project_image"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name opts gone <<<"$c"
    echo "case: $name"
    rm -rf "$VBOX_USER_HOME" "$DATA"
    mkdir -p "$VBOX_USER_HOME"
    export E2E_BEFORE_START=""
    [ -n "$gone" ] && export E2E_BEFORE_START="rm -f '$gone'"
    # shellcheck disable=SC2086
    run_task 60 $opts

    if [ -n "$gone" ]; then
        check_file_text zelka_finish_called "-163"
        check_log "ERROR: 'vm_image.vdi' names '../../projects/e2e/vm_image.vdi', which is missing or is not a regular file."
        check_not_invoked createvm
        continue
    fi
    check_status 0
    check_summary exit_status 0
    check_log "Copied '../../projects/e2e/vm_image.vdi' into the slot as 'tovrel_vm_image.vdi' (the client placed a link at 'vm_image.vdi')."
    check_invoked --medium "$SLOT/tovrel_vm_image.vdi"
    check_invoked unregistervm "$(vm_name)" --delete
    check_eq "$name: the project's image" "$(cat "$project_image" 2>&1)" "$(cat "$E2E_DIR/fixtures/basic/vm_image.vdi")"
    check_no_vm_process
done
finish
