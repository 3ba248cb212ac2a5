# Setup of the end-to-end scenarios: the programs they run are built and start.
status=0
for prog in "$ZELKA_BIN_DIR/tovrel" "$ZELKA_BIN_DIR/zelka_client" \
            "$ZELKA_SIM_BIN_DIR/VBoxManage" "$ZELKA_SIM_BIN_DIR/VBoxHeadless"; do
    if [ ! -x "$prog" ]; then
        echo "FAIL: $prog is not built"
        status=1
    fi
done
[ $status = 0 ] || exit 1
home=$(mktemp -d "${TMPDIR:-/tmp}/tovrel-e2e.programs.XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT
if ! version=$(HOME=$home VBOX_USER_HOME=$home/vbox "$ZELKA_SIM_BIN_DIR/VBoxManage" --version 2>&1); then
    echo "FAIL: VBoxManage --version: $version"
    exit 1
fi
if ! "$ZELKA_BIN_DIR/zelka_client" --help >/dev/null 2>&1; then
    echo "FAIL: zelka_client --help does not run"
    exit 1
fi
echo "PASS: programs (VBoxManage $version)"
