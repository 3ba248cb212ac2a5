# tovrel_triage over the logs of real tasks that ended in different ways,
# plain and gzip-compressed in a directory tree and on standard input: the
# table (most frequent cause first), --list and --json name each task's
# cause, --by breaks the table down; a file that is not a log is counted
# apart, a cut gzip file (or one with other data after it) is named and still
# read, a file name cannot forge a line of the list; the count of files read is
# shown in place on a terminal and erased before other output.
# timeout: 120
source "$E2E_DIR/lib.sh"
scenario_begin triage_mixed
TRIAGE=$ZELKA_BIN_DIR/tovrel_triage
logs=$T/logs
mkdir -p "$logs/a/b"

# keep_log DEST: the slot's log into the collection; a fresh slot follows.
keep_log() {
    cp "$SLOT/stderr.txt" "$logs/$1" || fail "no stderr.txt for $1"
    rm -rf "$DATA" "${VBOX_USER_HOME:?}"/*
}

job_xml "<enable_shared_directory/>" "<completion_trigger_file>zelka_finish</completion_trigger_file>"
guest_script "sleep 1" "complete zelka_finish 0 0 Done"
run_task 40
keep_log finished.txt

job_xml "<enable_shared_directory/>"
guest_script "sleep 100"
faults "powerup VERR_VMX_MSR_LOCKED_OR_DISABLED"
run_task 40
keep_log a/vtx.txt
cp "$logs/a/vtx.txt" "$logs/a/b/vtx-again.txt"
gzip "$logs/a/vtx.txt"

printf '<vbox_job>\n<os_name>Linux26_64</os_name>\n<memory_size_mb>256' >"$APP/vbox_job.xml"
run_task 40
keep_log a/b/job

(export PATH=$BASE_PATH && run_task 40)
keep_log a/b/missing.log

out=$("$TRIAGE" "$logs" 2>"$T/triage.err")
check_eq "triage exit status" "$?" 0
check_eq "first row" "$(printf '%s\n' "$out" | sed -n 2p | awk '{print $1, $2, $3}')" "vtx_disabled 2 40.0%"
check_eq "total" "$(printf '%s\n' "$out" | tail -n 1 | awk '{print $1, $2}')" "total 5"
for cause in finished job_description hypervisor_missing; do
    printf '%s\n' "$out" | grep -q "^$cause  *1  *20.0%  [a-z]" || fail "no table row for $cause: $out"
done

want="job_description $logs/a/b/job
hypervisor_missing $logs/a/b/missing.log
vtx_disabled $logs/a/b/vtx-again.txt
vtx_disabled $logs/a/vtx.txt.gz
finished $logs/finished.txt"
check_eq "list" "$("$TRIAGE" --list "$logs")" "$want"

json=$("$TRIAGE" --json "$logs/a/vtx.txt.gz" "$logs/finished.txt")
check_eq "JSON lines" "$(printf '%s\n' "$json" | wc -l)" 2
host_os="$(uname -s) $(uname -r)"
printf '%s\n' "$json" | head -n 1 | grep -qF '"cause": "vtx_disabled", "status": -148, "hypervisor_version": "7.0.14", "host_os": "'"$host_os"'", "runs": 1, "started": "' ||
    fail "JSON for the VT-x log: $json"
printf '%s\n' "$json" | head -n 1 | grep -qE '"ended": "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}", "message": null, "evidence": "NOTE: ZELKA has detected' ||
    fail "JSON stamps for the VT-x log: $json"
printf '%s\n' "$json" | tail -n 1 | grep -qF '"cause": "finished", "status": 0,' || fail "JSON for the finished log: $json"
printf '%s\n' "$json" | tail -n 1 | grep -qF '"message": "Done",' || fail "JSON message of the finished log: $json"

day=$(date +%Y-%m-%d)
check_eq "by day" "$("$TRIAGE" --by day "$logs" | sed -n 2p)" "day $day: 5 tasks"
check_eq "by version" "$("$TRIAGE" --by version "$logs" | sed -n '2p;3p' | awk '{print $1, $2, $3}')" \
    "hypervisor_version 7.0.14: 4
vtx_disabled 2 50.0%"
"$TRIAGE" --by week "$logs" >/dev/null 2>"$T/by.err"
check_eq "exit status for an unknown breakdown" "$?" 2

# Not a log, and a compressed log cut short: the first is counted apart, the
# second named and read as far as it goes.
echo "a note of the volunteer's" >"$logs/readme.txt"
gzip -c "$logs/finished.txt" | head -c 400 >"$logs/cut.gz"
out=$("$TRIAGE" "$logs" 2>"$T/cut.err")
check_eq "exit status with a cut gzip file" "$?" 0
check_eq "the end of the table" "$(printf '%s\n' "$out" | tail -n 2)" "total                           6
not a task log: 1"
grep -qF "'$logs/cut.gz' holds damaged or cut compressed data" "$T/cut.err" || fail "no warning for the cut file: $(cat "$T/cut.err")"
rm "$logs/readme.txt" "$logs/cut.gz"

# Other data after the compressed part is named; a name with a line break
# stays one line of the list.
(gzip -c "$logs/finished.txt"; echo garbage) >"$T/trailing.gz"
check_eq "a gzip file with data after it" "$("$TRIAGE" --list "$T/trailing.gz" 2>"$T/trailing.err")" \
    "finished $T/trailing.gz"
grep -qF "'$T/trailing.gz' holds other data after its compressed data" "$T/trailing.err" ||
    fail "no warning for the data after the compressed part: $(cat "$T/trailing.err")"
mkdir "$T/nl"
cp "$logs/finished.txt" "$T/nl/a"$'\n'"crashed x"
check_eq "a name with a line break" "$("$TRIAGE" --list "$T/nl")" "finished $T/nl/a\\ncrashed x"

check_eq "standard input" "$(gzip -c "$logs/finished.txt" | "$TRIAGE" --list)" "finished -"

"$TRIAGE" --list "$T/nothing-here" "$logs/finished.txt" >"$T/partial.out" 2>"$T/partial.err"
check_eq "exit status with a missing path" "$?" 1
check_eq "the rest is still read" "$(cat "$T/partial.out")" "finished $logs/finished.txt"
grep -qF "cannot read '$T/nothing-here'" "$T/partial.err" || fail "no message for the missing path"

# On a terminal the count is rewritten in place and ends with the total.
script -qec "'$TRIAGE' '$logs' >/dev/null" /dev/null >"$T/terminal.out" 2>&1
grep -q $'\rtovrel_triage: 5 files read' "$T/terminal.out" || fail "no progress on the terminal: $(od -c "$T/terminal.out" | head)"
script -qec "'$TRIAGE' '$logs/finished.txt' >/dev/null" /dev/null >"$T/one.out" 2>&1
grep -q $'\rtovrel_triage: 1 file read' "$T/one.out" || fail "not one file: $(od -c "$T/one.out" | head)"

# What the terminal shows, line by line: each carriage return starts the
# line over, and what follows overwrites it.
shown() {
    awk '{ sub(/\r$/, ""); n = split($0, parts, "\r"); line = "";
           for (i = 1; i <= n; i++) line = parts[i] substr(line, length(parts[i]) + 1);
           sub(/ +$/, "", line); print line }' "$1"
}
script -qec "'$TRIAGE' --list '$logs'" /dev/null >"$T/list.out" 2>&1
check_eq "the list on a terminal" "$(shown "$T/list.out")" "$want
tovrel_triage: 5 files read"
check_eq "progress when not on a terminal" "$(cat "$T/triage.err")" ""
finish
