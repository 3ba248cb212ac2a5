# Started by the client in place of tovrel (through launch.sh, as
# `bash kill_loop.sh ARGS`): runs tovrel in the slot, kills it with SIGKILL at
# a random moment, checks the checkpoint file and starts tovrel again in the
# same slot, KILL_COUNT times. Then it starts tovrel once more and, once that
# run is online, writes the completion file "finished" into shared/ the way
# the guest would; that run's status becomes this script's.
#   KILL_COUNT   number of kills (default 20)
#   KILL_LOG     file for one line per run (default kill_loop.log in the slot)
#   KILL_MAX     longest run before a kill at a random time, seconds (default 30)
# Moments: a random time; right after a snapshot command started; right
# after the checkpoint file was replaced; while it is being written.
source "$E2E_DIR/faults/faults_lib.sh"

tovrel=${KILL_TOVREL:?}
count=${KILL_COUNT:-20}
log=${KILL_LOG:-kill_loop.log}
max=${KILL_MAX:-30}
client=$PPID
child=

trap '[ -n "$child" ] && kill -KILL "$child" 2>/dev/null; exit 143' TERM INT HUP

say() { echo "$*" >>"$log"; }

# The image's time as launch.sh sets it before the first start: the tool
# rewrites the image when it gives it its identity, and the loop starts
# tovrel again without launch.sh.
fix_image_mtime() {
    if [ -n "${E2E_IMAGE_MTIME:-}" ] && [ -f vm_image.vdi ]; then
        touch -d "@$E2E_IMAGE_MTIME" vm_image.vdi
    fi
}

snapshot_takes() {
    local n
    n=$(grep -c $'\tsnapshot\t.*\ttake\t' "$VBOX_USER_HOME/invocations.txt" 2>/dev/null)
    echo "${n:-0}"
}

checkpoint_mtime() {
    stat -c %Y.%y vbox_checkpoint.xml 2>/dev/null || echo none
}

# wait_changes N PID COMMAND: returns once the output of COMMAND has changed
# N times (or PID ended, or the time is up).
wait_changes() {
    local n=$1 pid=$2 deadline=$(($(date +%s) + max + 60)) last
    shift 2
    last=$("$@")
    while [ "$n" -gt 0 ] && kill -0 "$pid" 2>/dev/null; do
        [ "$(date +%s)" -ge "$deadline" ] && return
        sleep 0.02
        local now
        now=$("$@")
        if [ "$now" != "$last" ]; then
            n=$((n - 1))
            last=$now
        fi
    done
}

# wait_moment MODE PID: returns when the moment has come (or PID ended).
wait_moment() {
    local mode=$1 pid=$2
    case $mode in
        time)
            local ms=$((1000 + RANDOM % (max * 1000 - 1000)))
            sleep "$((ms / 1000)).$(printf '%03d' $((ms % 1000)))"
            ;;
        snapshot)
            wait_changes $((1 + RANDOM % 3)) "$pid" snapshot_takes
            sleep "0.$((RANDOM % 10))"
            ;;
        checkpoint)
            wait_changes $((2 + RANDOM % 3)) "$pid" checkpoint_mtime
            ;;
        write)
            # Right after a snapshot, spin until the new checkpoint is being
            # written (its temporary file exists), for at most 3 s.
            wait_changes 1 "$pid" snapshot_takes
            local end=$((SECONDS + 3))
            while [ ! -e vbox_checkpoint.xml.tmp ] && [ "$SECONDS" -lt "$end" ]; do :; done
            ;;
    esac
}

modes=(time snapshot checkpoint write)
last_elapsed=0
for ((i = 1; i <= count; i++)); do
    kill -0 "$client" 2>/dev/null || exit 1
    mode=${modes[RANDOM % ${#modes[@]}]}
    fix_image_mtime
    "$tovrel" "$@" &
    child=$!
    wait_moment "$mode" "$child"
    killed_mid_write=
    if kill -KILL "$child" 2>/dev/null; then
        [ -e vbox_checkpoint.xml.tmp ] && killed_mid_write=", mid-write"
    else
        wait "$child"
        status=$?
        child=
        if [ -f zelka_finish_called ]; then
            say "run $i: ended by itself before the kill, status $status"
            exit "$status"
        fi
        say "run $i: temporary exit before the kill: $(tr '\n' '|' <zelka_temporary_exit 2>/dev/null)"
        rm -f zelka_temporary_exit
        continue
    fi
    wait "$child" 2>/dev/null
    child=
    if [ ! -e vbox_checkpoint.xml ]; then
        say "run $i: killed ($mode$killed_mid_write) before the first checkpoint file"
        continue
    fi
    if ! checkpoint_well_formed vbox_checkpoint.xml; then
        say "run $i: BAD CHECKPOINT after kill ($mode): $(tr '\n' '|' <vbox_checkpoint.xml)"
        continue
    fi
    elapsed=$(checkpoint_value vbox_checkpoint.xml elapsed_time)
    if awk -v a="$elapsed" -v b="$last_elapsed" 'BEGIN { exit !(a < b) }'; then
        say "run $i: ELAPSED WENT BACK from $last_elapsed to $elapsed after kill ($mode)"
    else
        say "run $i: killed ($mode$killed_mid_write), checkpoint elapsed $elapsed"
    fi
    last_elapsed=$elapsed
done
say "final run"
starts=$(grep -c "$ONLINE_TEXT" stderr.txt)
fix_image_mtime
"$tovrel" "$@" &
child=$!
for ((n = 0; n < 1200; n++)); do
    [ "$(grep -c "$ONLINE_TEXT" stderr.txt)" -gt "$starts" ] && break
    sleep 0.1
done
printf '0\n0\nall runs done\n' >shared/finished.tmp && mv shared/finished.tmp shared/finished
wait "$child"
exit $?
