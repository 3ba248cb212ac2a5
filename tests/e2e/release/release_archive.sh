# The release archive as a project team gets it: it unpacks into one folder
# holding exactly the programs, the README, the guide with its picture and
# their checksums;
# its tovrel is static, says its version, checks the host, and runs a task under the client
# stand-in against the hypervisor stand-in to the end (progress, a suspension,
# completion, VM removed); its tovrel_triage, static too, reads that task's
# log as finished.
# timeout: 90
source "$E2E_DIR/lib.sh"
scenario_begin release_archive
: "${E2E_ARCHIVE:?E2E_ARCHIVE must name the release archive}"
name=$(basename "$E2E_ARCHIVE" .tar.gz)

mkdir "$T/unpacked"
tar -xzf "$E2E_ARCHIVE" -C "$T/unpacked" || fail "the archive does not unpack"
check_eq "archive contents" "$(tar -tzf "$E2E_ARCHIVE" | LC_ALL=C sort | tr '\n' ' ')" \
    "$name/ $name/README.md $name/SHA256SUMS $name/docs/ $name/docs/guide.md $name/docs/triage_report.png $name/tovrel $name/tovrel_triage "
(cd "$T/unpacked/$name" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"
TOVREL=$T/unpacked/$name/tovrel
export E2E_TOVREL=$TOVREL
for program in tovrel tovrel_triage; do
    LC_ALL=C ldd "$T/unpacked/$name/$program" 2>&1 | grep -q "not a dynamic executable" ||
        fail "$program is linked dynamically"
done
check_eq "tovrel --version" "$("$TOVREL" --version | head -n 1)" "tovrel 7.7.26170"
# Its host check answers from the stand-in's tool alone (PATH holds nothing
# else, so no other engine is probed) and leaves its folder empty.
mkdir "$T/check"
check_json=$(cd "$T/check" && timeout 60 env PATH="$ZELKA_SIM_BIN_DIR" "$TOVREL" --check --json)
check_status=$?
grep -qF '"name":"virtualbox","program":"VBoxManage"' <<<"$check_json" || fail "tovrel --check: $check_json"
grep -qF '"version":"7.0.14","version_accepted":true' <<<"$check_json" || fail "tovrel --check: $check_json"
if grep -qF '"usable_engines":[]' <<<"$check_json"; then expected=1; else expected=0; fi
check_eq "tovrel --check's exit status" "$check_status" "$expected"
check_eq "files tovrel --check left" "$(ls -A "$T/check")" ""

job_xml "<enable_shared_directory/>" "<fraction_done_filename>progress</fraction_done_filename>" \
    "<completion_trigger_file>finished</completion_trigger_file>"
guest_script "log guest booted" "progress progress 0.5" "sleep 6" "progress progress 1" "sleep 2" \
    "complete finished 0 0 done"
run_task 60 --at 3:suspend --at 5:resume

check_status 0
check_summary outcome finished
check_summary finish_status 0
check_log "tovrel (7.7.26170): starting"
check_log "VM Completion File Detected."
check_num "last fraction done" "$(run_values 1 fraction_done | tail -n 1)" "==" 1
vm=$(vm_name)
check_invoked controlvm "$vm" pause
check_invoked controlvm "$vm" resume
check_invoked unregistervm "$vm" --delete
check_no_vm_process
check_eq "tovrel_triage on the task's log" "$("$T/unpacked/$name/tovrel_triage" --list "$SLOT/stderr.txt")" \
    "finished $SLOT/stderr.txt"
finish
