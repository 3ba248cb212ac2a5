# Shared set-up of the load and soak benchmarks (sourced, never run): the
# build's programs, a private work directory with its own HOME and
# hypervisor stand-in home, exactly the stand-in's folder first on PATH, and
# a clean-up on exit that kills what is left and removes the directory
# (KEEP=1 keeps it).
#   bench_setup NAME [BUILD_DIR]   sets build, client, tovrel, work

bench_setup() {
    build=$(cd "${2:-build}" && pwd) || exit 2
    client=$build/bin/zelka_client
    tovrel=$build/bin/tovrel
    if [ ! -x "$client" ] || [ ! -x "$tovrel" ] || [ ! -x "$build/sim/bin/VBoxManage" ]; then
        echo "build first: $build"
        exit 2
    fi
    work=$(mktemp -d "${TMPDIR:-/tmp}/tovrel-$1.XXXXXX") || exit 2
    export HOME=$work/home VBOX_USER_HOME=$work/vbox PATH=$build/sim/bin:/usr/local/bin:/usr/bin:/bin
    mkdir -p "$HOME" "$VBOX_USER_HOME" "$work/app"
    trap bench_cleanup EXIT
}

bench_cleanup() {
    local f pid
    for pid in $(jobs -p); do kill -KILL "$pid" 2>/dev/null; done
    for f in "$VBOX_USER_HOME"/run/*.state; do
        [ -f "$f" ] && pid=$(sed -n 's/^pid=//p' "$f") && [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    done
    if [ "${KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
