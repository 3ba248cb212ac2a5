# Shared helpers of the end-to-end scenarios; each scenario script sources
# this file. A scenario runs the built tovrel under the client stand-in with
# the hypervisor stand-in, in a private temporary directory that holds the
# client's data directory (projects/ and slots/), its own VBOX_USER_HOME and
# HOME; PATH has exactly the stand-in's folder first. On exit (also on a
# signal) every VM process the scenario left is killed and the directory is
# removed.
#
# Checks do not stop the scenario: each failed one prints "FAIL: reason" and
# `finish` prints "PASS" or the failures with the end of the task's logs.
#
# Environment set by the build (tests/e2e/CMakeLists.txt): ZELKA_BIN_DIR,
# ZELKA_SIM_BIN_DIR, E2E_DIR. E2E_KEEP=1 keeps the directory for a look.

set -u

: "${ZELKA_BIN_DIR:?ZELKA_BIN_DIR must name the build's bin folder}"
: "${ZELKA_SIM_BIN_DIR:?ZELKA_SIM_BIN_DIR must name the stand-in's bin folder}"
: "${E2E_DIR:=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)}"

TOVREL=$ZELKA_BIN_DIR/tovrel
CLIENT=$ZELKA_BIN_DIR/zelka_client
BASE_PATH=/usr/local/bin:/usr/bin:/bin
failures=0

# scenario_begin NAME: the private directory, environment and clean-up trap.
# Sets T (the directory), APP (the application folder the client copies from),
# DATA (client data directory), SLOT (the task's slot), OUTBOX and UPLOADS
# (where the client keeps the slot's trickle-up messages and uploaded files),
# OUT (client's output).
scenario_begin() {
    SCENARIO=$1
    T=$(mktemp -d "${TMPDIR:-/tmp}/tovrel-e2e.$SCENARIO.XXXXXX") || exit 2
    trap scenario_cleanup EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM
    export HOME=$T/home VBOX_USER_HOME=$T/vbox
    export PATH=$ZELKA_SIM_BIN_DIR:$BASE_PATH
    export E2E_TOVREL=$TOVREL
    unset ZELKA_VBOX_FAULTS E2E_IMAGE_MTIME E2E_BEFORE_START E2E_EXEC_WRAPPER
    mkdir -p "$HOME" "$VBOX_USER_HOME" "$T/app"
    APP=$T/app
    DATA=$T/data
    SLOT=$DATA/slots/0
    OUTBOX=$DATA/outbox/0
    UPLOADS=$DATA/uploads/0
    OUT=$T/client.out
    SUMMARY=$T/summary.txt
}

# Kills what the scenario left running (tovrel, the client, the stand-in's
# processes), then the VM front ends the stand-in recorded.
scenario_cleanup() {
    local f pid
    for pid in $(leftover_pids); do kill -KILL "$pid" 2>/dev/null; done
    for f in "$VBOX_USER_HOME"/run/*.state; do
        [ -f "$f" ] || continue
        pid=$(sed -n 's/^pid=//p' "$f" | head -n 1)
        [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    done
    if [ "${E2E_KEEP:-0}" = 1 ]; then
        echo "kept $T"
    else
        rm -rf "$T"
    fi
}

# Pids of our programs (tovrel, the client, the stand-in's tool and front
# end) whose environment names this scenario's VBOX_USER_HOME.
leftover_pids() {
    local d exe
    for d in /proc/[0-9]*; do
        exe=$(readlink "$d/exe" 2>/dev/null) || continue
        case $exe in
            "$TOVREL" | "$CLIENT" | "$ZELKA_SIM_BIN_DIR"/*) ;;
            *) continue ;;
        esac
        if tr '\0' '\n' <"$d/environ" 2>/dev/null | grep -qxF "VBOX_USER_HOME=$VBOX_USER_HOME"; then
            echo "${d#/proc/}"
        fi
    done
}

# use_fixture NAME...: copies tests/e2e/fixtures/NAME/* into the application
# folder (later names override earlier files).
use_fixture() {
    local name
    for name in "$@"; do
        cp -R "$E2E_DIR/fixtures/$name/." "$APP/" || fail "fixture $name cannot be copied"
    done
}

# job_xml ELEMENTS...: writes the application's vbox_job.xml: a guest OS
# type and memory size, then the given elements (one argument a line; a
# repeated element overrides the earlier one).
job_xml() {
    {
        echo "<vbox_job>"
        printf '    %s\n' "<os_name>Linux26_64</os_name>" "<memory_size_mb>256</memory_size_mb>" "$@"
        echo "</vbox_job>"
    } >"$APP/vbox_job.xml"
}

# image_text LINES...: a stand-in disk image (the hypervisor tells its
# format from its first line) holding the guest script LINES.
image_text() {
    printf '%s\n' "#disk-image VDI" "$@"
}

# guest_script LINES...: writes the application's disk image, the guest
# script the stand-in runs.
guest_script() {
    image_text "$@" >"$APP/vm_image.vdi"
}

# faults LINES...: the stand-in's fault file for this scenario.
faults() {
    printf '%s\n' "$@" >"$VBOX_USER_HOME/faults.txt"
}

# run_task LIMIT [CLIENT OPTIONS...] [-- TOVREL ARGUMENTS...]: runs one task
# under the client stand-in, for at most LIMIT seconds (then the client is
# killed and the scenario fails). tovrel is started through launch.sh, which
# applies E2E_IMAGE_MTIME and E2E_BEFORE_START in the slot first.
# Sets STATUS to the client's exit status.
run_task() {
    start_task "$@"
    wait_task
}

# start_task: the same in the background (TASK_PID); wait_task collects it.
start_task() {
    TASK_LIMIT=$1
    shift
    local opts=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do opts+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    timeout -k 10 "$TASK_LIMIT" "$CLIENT" --data-dir "$DATA" --project e2e --slot 0 --app-dir "$APP" \
        --progress lines --report-interval 1 --max-restart-delay 1 --max-restarts 0 \
        --grace 30 --summary-file "$SUMMARY" "${opts[@]}" \
        -- /bin/bash "$E2E_DIR/launch.sh" "$@" >"$OUT" 2>&1 &
    TASK_PID=$!
}

wait_task() {
    wait "$TASK_PID"
    STATUS=$?
    if [ "$STATUS" = 124 ] || [ "$STATUS" = 137 ]; then
        fail "the task did not end within $TASK_LIMIT seconds"
    fi
}

# client_said TEXT: the client's output so far has a line containing TEXT
# (for wait_for).
client_said() {
    grep -qF -- "$1" "$OUT" 2>/dev/null
}

# logged TEXT: stderr.txt so far has a line containing TEXT (for wait_for).
logged() {
    grep -qF -- "$1" "$SLOT/stderr.txt" 2>/dev/null
}

# run_tovrel_in_slot LIMIT ARGS...: runs tovrel once more in the existing
# slot, without the client (for start-up paths that end before any message).
run_tovrel_in_slot() {
    local limit=$1
    shift
    (cd "$SLOT" && timeout -k 10 "$limit" "$TOVREL" "$@" >>"$T/tovrel.out" 2>&1)
    STATUS=$?
}

# summary KEY: a value of the client's summary ("" when missing).
summary() {
    [ -f "$SUMMARY" ] && sed -n "s/^$1=//p" "$SUMMARY" | head -n 1
}

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# check_eq WHAT ACTUAL EXPECTED
check_eq() {
    [ "$2" = "$3" ] || fail "$1 is '$2', expected '$3'"
}

# check_num WHAT VALUE OP BOUND: numeric comparison (OP one of < <= > >= ==).
check_num() {
    if ! awk -v a="$2" -v b="$4" -v op="$3" 'BEGIN {
            if (a == "" || a !~ /^-?[0-9.e+-]+$/) exit 1
            if (op == "<") exit !(a < b); if (op == "<=") exit !(a <= b)
            if (op == ">") exit !(a > b); if (op == ">=") exit !(a >= b)
            if (op == "==") exit !(a == b); exit 1 }'; then
        fail "$1 is '$2', expected $3 $4"
    fi
}

check_summary() {
    check_eq "client summary $1" "$(summary "$1")" "$2"
}

# check_status EXPECTED: the client's own exit status.
check_status() {
    check_eq "client exit status" "$STATUS" "$1"
}

# check_file_text FILE TEXT: FILE (relative to the slot unless absolute)
# holds exactly TEXT (as printf '%b' writes it).
check_file_text() {
    local f=$1
    [ "${f#/}" = "$f" ] && f=$SLOT/$f
    if [ ! -f "$f" ]; then
        fail "$1 does not exist"
        return
    fi
    local want
    want=$(printf '%b' "$2")
    [ "$(cat "$f")" = "$want" ] || fail "$1 holds '$(tr '\n' '|' <"$f")', expected '$(printf '%s' "$want" | tr '\n' '|')'"
}

check_exists() {
    local f=$1
    [ "${f#/}" = "$f" ] && f=$SLOT/$f
    [ -e "$f" ] || fail "$1 does not exist"
}

check_absent() {
    local f=$1
    [ "${f#/}" = "$f" ] && f=$SLOT/$f
    [ ! -e "$f" ] || fail "$1 exists"
}

# check_log TEXT: a line of the slot's stderr.txt contains TEXT.
check_log() {
    grep -qF -- "$1" "$SLOT/stderr.txt" 2>/dev/null || fail "stderr.txt has no line with '$1'"
}

check_no_log() {
    ! grep -qF -- "$1" "$SLOT/stderr.txt" 2>/dev/null || fail "stderr.txt has a line with '$1'"
}

# log_count TEXT: number of stderr.txt lines containing TEXT.
log_count() {
    grep -cF -- "$1" "$SLOT/stderr.txt" 2>/dev/null || true
}

# check_client TEXT: the client's output has a line containing TEXT.
check_client() {
    grep -qF -- "$1" "$OUT" 2>/dev/null || fail "the client's output has no line with '$1'"
}

# The stand-in's invocation record: one line per call, arguments separated by
# TABs. invoked ARGS...: the record has a call whose arguments contain ARGS
# in a row.
invoked() {
    local pattern
    pattern=$(printf '\t%s' "$@")
    sed 's/^/\t/; s/$/\t/' "$VBOX_USER_HOME/invocations.txt" 2>/dev/null | grep -qF -- "$pattern"$'\t'
}

check_invoked() {
    invoked "$@" || fail "no VBoxManage call with: $*"
}

check_not_invoked() {
    ! invoked "$@" || fail "a VBoxManage call with: $*"
}

# invocation_count ARGS...
invocation_count() {
    local pattern
    pattern=$(printf '\t%s' "$@")
    sed 's/^/\t/; s/$/\t/' "$VBOX_USER_HOME/invocations.txt" 2>/dev/null | grep -cF -- "$pattern"$'\t' || true
}

# vm_name: the name tovrel gave its VM (from the createvm call).
vm_name() {
    awk -F'\t' '{ for (i = 1; i < NF; i++) if ($i == "createvm") { for (j = i; j < NF; j++)
        if ($j == "--name") { print $(j + 1); exit } } }' "$VBOX_USER_HOME/invocations.txt" 2>/dev/null
}

# vm_state NAME: the stand-in's VMState value, or "unregistered".
vm_state() {
    local out
    out=$(VBoxManage -q showvminfo "$1" --machinereadable 2>/dev/null) || { echo unregistered; return; }
    printf '%s\n' "$out" | sed -n 's/^VMState="\(.*\)"$/\1/p'
}

# process_alive PID: the process exists and is not a zombie (an orphan whose
# end nobody has collected yet).
process_alive() {
    local state
    state=$(sed -n 's/^[0-9]* (.*) \([A-Za-z]\) .*/\1/p' "/proc/$1/stat" 2>/dev/null)
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# check_no_vm_process: no VM front end of this scenario is alive.
check_no_vm_process() {
    local f pid
    for f in "$VBOX_USER_HOME"/run/*.state; do
        [ -f "$f" ] || continue
        pid=$(sed -n 's/^pid=//p' "$f" | head -n 1)
        if [ -n "$pid" ] && process_alive "$pid"; then
            fail "VM front end $pid still runs ($(basename "$f"))"
        fi
    done
}

# wait_for SECONDS COMMAND...: true once COMMAND succeeds, false after SECONDS.
wait_for() {
    local deadline=$(($(date +%s) + $1))
    shift
    until "$@"; do
        [ "$(date +%s)" -ge "$deadline" ] && return 1
        sleep 0.2
    done
}

# finish: PASS, or the failures and the end of the task's logs; exit status.
finish() {
    if [ "$failures" -eq 0 ]; then
        echo "PASS: $SCENARIO"
        exit 0
    fi
    echo "--- client output (last 40 lines)"
    tail -n 40 "$OUT" 2>/dev/null
    echo "--- stderr.txt (last 60 lines)"
    tail -n 60 "$SLOT/stderr.txt" 2>/dev/null
    echo "--- VBoxManage calls (last 20)"
    tail -n 20 "$VBOX_USER_HOME/invocations.txt" 2>/dev/null | tr '\t' ' '
    echo "FAIL: $SCENARIO ($failures failed checks)"
    exit 1
}

# run_values RUN FIELD: the values of FIELD (fraction_done, cpu_time,
# checkpoint_cpu_time, elapsed) in the client's progress lines of run RUN,
# one a line.
run_values() {
    awk -v run="$1" -v field="$2" '
        /\] run [0-9]+: started / { n = $0; sub(/.*\] run /, "", n); sub(/:.*/, "", n); cur = n + 0 }
        cur == run && / progress / { for (i = 1; i <= NF; i++) if (index($i, field "=") == 1) print substr($i, length(field) + 2) }
    ' "$OUT"
}

# max_of / min_nonzero_of: over the numbers on standard input ("" when none).
max_of() {
    awk 'NR == 1 || $1 > m { m = $1 } END { if (NR) print m }'
}
min_nonzero_of() {
    awk '$1 > 0 && (!seen || $1 < m) { m = $1; seen = 1 } END { if (seen) print m }'
}

# vm_log_seconds TEXT: the VM log's own time stamp, in seconds, of the first
# line of the slot's copy of the VM log that contains TEXT ("" when none).
vm_log_seconds() {
    grep -F -- "$1" "$SLOT/VBox.log" 2>/dev/null | head -n 1 |
        awk '{ split($1, t, ":"); if (t[3] != "") printf "%.3f\n", t[1] * 3600 + t[2] * 60 + t[3] }'
}
