# A client places its input links again at each start of a task. After the
# first run the guest has written its disk (here: a line put into the script
# the disk holds); the second run finds the image's link placed again and
# must go on with the disk the first run wrote, not a fresh copy of the
# project's image.
# timeout: 150
source "$E2E_DIR/lib.sh"
scenario_begin relinked_media_at_restart
job_xml "<enable_shared_directory/>" "<job_duration>25</job_duration>"
guest_script "sleep 200"
# Before run 2, in the slot: the guest's write into the disk the VM used
# (the one image file that is no link), then the client's link again.
export E2E_BEFORE_START='
if [ -f ../../first_run_done ]; then
    for f in *.vdi; do
        [ -L "$f" ] || grep -q "<soft_link>" "$f" || sed -i "0,/^[^#]/s//write first_run.txt the first run wrote this\n&/" "$f"
    done
    printf "<soft_link>../../projects/e2e/vm_image.vdi</soft_link>\n" >vm_image.vdi
fi
touch ../../first_run_done'

run_task 120 --soft-link vm_image.vdi --max-restarts 1 --at 1@10:quit

check_status 0
check_summary runs 2
check_file_text zelka_finish_called "0"
check_file_text shared/first_run.txt "the first run wrote this"
check_eq "media copies made" "$(grep -c "Copied '" "$SLOT/stderr.txt")" 1
check_eq "the project's image" "$(cat "$APP/vm_image.vdi")" "$(cat "$DATA/projects/e2e/vm_image.vdi")"
check_no_vm_process
finish
