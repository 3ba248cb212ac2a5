# A guest still running from a killed earlier run plants links to host files
# under the names tovrel copies into shared/ at start, over and over, while a
# new tovrel starts in the slot (three times): no host file is written or
# re-moded through a link, and the last run ends the task normally.
# timeout: 180
source "$E2E_DIR/lib.sh"
scenario_begin guest_planted_links_at_start
names="in_1 in_2 in_3 in_4 in_5 in_6"
copies=()
for n in $names; do copies+=("<copy_to_shared>$n</copy_to_shared>"); done
job_xml "<enable_shared_directory/>" "<completion_trigger_file>finished</completion_trigger_file>" "${copies[@]}"
mkdir -p "$T/host"
for n in $names; do
    # Big enough that the guest gets its turn while one is copied.
    head -c 1048576 /dev/zero | tr '\0' 'j' >"$APP/$n"
    echo "HOST FILE $n" >"$T/host/$n"
    chmod 0600 "$T/host/$n"
done
cp -a "$T/host" "$T/host.orig"
guest_script "sleep 1" "plant $T/host 600 $names"

# In place of tovrel: runs it, kills it once the guest plants, and starts it
# again in the same slot; the last run is ended by a completion file.
cat >"$T/restarts.sh" <<SCRIPT
online() { cat stderr.txt 2>/dev/null | grep -c "Preference change detected"; }
for run in 1 2 3 4; do
    before=\$(online)
    "$TOVREL" "\$@" &
    child=\$!
    for ((n = 0; n < 600; n++)); do
        [ "\$(online)" -gt "\$before" ] && break
        sleep 0.1
    done
    [ \$run = 4 ] && break
    sleep 3
    kill -KILL \$child
    wait \$child
done
printf '0\n0\nall runs done\n' >shared/finished.tmp && mv shared/finished.tmp shared/finished
wait \$child
SCRIPT
export E2E_TOVREL=/bin/bash

run_task 170 -- "$T/restarts.sh"

check_status 0
check_log "VM Completion Message: all runs done"
for n in $names; do
    cmp -s "$T/host.orig/$n" "$T/host/$n" || fail "the host file $n was written through a link"
    check_eq "mode of the host file $n" "$(stat -c %a "$T/host/$n")" 600
done
check_no_vm_process
finish
