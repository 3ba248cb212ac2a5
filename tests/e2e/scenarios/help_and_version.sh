# `--help` and `--version` of the programs people run by hand: each answers
# at once with exit status 0 in an empty folder, which stays empty (tovrel
# must not start a task there, with its stderr.txt, trace files and
# temporary-exit file).
# timeout: 30
source "$E2E_DIR/lib.sh"
scenario_begin help_and_version

# PROGRAM OPTION TEXT: the output's first line is TEXT, or holds it for help.
while read -r prog opt text; do
    dir=$T/empty.$(basename "$prog")$opt
    mkdir "$dir"
    out=$(cd "$dir" && HOME=$dir VBOX_USER_HOME=$dir/vbox timeout 5 "$prog" "$opt" 2>&1)
    status=$?
    name="$(basename "$prog") $opt"
    check_eq "$name exit status" "$status" 0
    case $opt in
        --version) check_eq "$name first line" "$(head -n 1 <<<"$out")" "$text" ;;
        --help)
            grep -qF -- "$text" <<<"$out" || fail "$name does not say '$text'"
            grep -qF -- "docs/guide.md" <<<"$out" || fail "$name does not say where the guide is"
            ;;
    esac
    left=$(ls -A "$dir")
    check_eq "files $name left" "$left" ""
done <<LIST
$TOVREL --version tovrel 7.7.26170
$TOVREL --help --register_only
$CLIENT --version zelka_client 7.7.26170
$CLIENT --help --max-restart-delay
$ZELKA_BIN_DIR/tovrel_triage --version tovrel_triage 7.7.26170
$ZELKA_BIN_DIR/tovrel_triage --help --json
LIST
check_eq "tovrel's second version line" "$("$TOVREL" --version | sed -n 2p)" "API version 7.7.0"
finish
