# A hostile guest renames a link to the slot's init data over its upload file
# right after tovrel has taken it (it sees the moment: its trickle trigger
# file goes in the same check): the client uploads the file as it was
# checked, never the init data with the account key, and the slot's entry
# of the name is as it was at the end. Run once with the slot's entry a link
# file and once with it a symbolic link into shared/.
# timeout: 240
source "$E2E_DIR/lib.sh"
scenario_begin guest_upload_swap
link_text="<soft_link>shared/result_1.dat</soft_link>"
for kind in "link file" "symbolic link"; do
    DATA=$T/data-${kind// /-}
    SLOT=$DATA/slots/0
    UPLOADS=$DATA/uploads/0
    SUMMARY=$T/summary-${kind// /-}.txt
    rm -f "$APP/result_1.dat"
    job_xml "<enable_shared_directory/>" "<trickle_trigger_file>trk</trickle_trigger_file>" \
        "<intermediate_upload_file>result_1.dat</intermediate_upload_file>" "<job_duration>30</job_duration>"
    guest_script "sleep 2" "write result_1.dat checked data" "write trk <now/>" "waitgone trk" \
        "swaplink result_1.dat ../init_data.xml" "sleep 200"
    if [ "$kind" = "link file" ]; then
        echo "$link_text" >"$APP/result_1.dat"
    else
        export E2E_BEFORE_START="ln -sfn shared/result_1.dat result_1.dat"
    fi

    run_task 110

    check_status 0
    check_log "Reporting a trickle. (trk)"
    grep -rqF "app_init_data" "$UPLOADS" 2>/dev/null && fail "$kind: the client uploaded the slot's init data"
    if [ "$(summary uploads)" = 1 ]; then
        check_file_text "$UPLOADS/result_1.dat" "checked data"
        check_log "Intermediate file uploaded. (result_1.dat)"
    else
        # The link came before tovrel opened the file: nothing is uploaded.
        check_log "ERROR: refusing to upload 'result_1.dat': not a regular file."
    fi
    if [ "$kind" = "link file" ]; then
        [ -f "$SLOT/result_1.dat" ] && check_file_text "$SLOT/result_1.dat" "$link_text"
    else
        check_eq "the slot's link" "$(readlink "$SLOT/result_1.dat")" "shared/result_1.dat"
    fi
    unset E2E_BEFORE_START
done
finish
