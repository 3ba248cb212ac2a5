# A fresh machine without one of the prerequisites: the test command and the
# build name it with the one apt-get line that installs them all, and stop
# before building anything.
# timeout: 60
source "$E2E_DIR/lib.sh"
scenario_begin missing_prerequisites
SRC=$(cd "$E2E_DIR/../.." && pwd)
APT_LINE="apt-get install g++ cmake make libgtest-dev"

# A PATH with the tools the test command itself uses, less the one named.
tools_without() {
    local dir=$T/path-without-$1 tool
    mkdir -p "$dir"
    for tool in cmake make g++ dirname sed nproc; do
        [ "$tool" = "$1" ] && continue
        ln -s "$(command -v "$tool")" "$dir/$tool"
    done
    echo "$dir"
}

for tool in cmake make g++; do
    out=$(cd "$T" && PATH=$(tools_without "$tool") CXX='' /bin/bash "$SRC/tests/run" 2>&1)
    check_eq "tests/run without $tool: exit status" "$?" 2
    grep -qF "missing $tool" <<<"$out" || fail "tests/run without $tool does not name it: $out"
    grep -qF "$APT_LINE" <<<"$out" || fail "tests/run without $tool does not give the apt-get line: $out"
done

# The configure step itself, for what only the build can tell.
# check_configure WHAT COMMAND...
check_configure() {
    local what=$1 out
    shift
    out=$(cd "$T" && "$@" 2>&1)
    check_num "configure without $what: exit status" "$?" ">" 0
    grep -qF "$APT_LINE" <<<"$out" || fail "configure without $what does not give the apt-get line: $out"
}
check_configure "a C++ compiler" env CXX="$T/no-such-compiler" cmake -S "$SRC" -B "$T/build-compiler"
check_configure GoogleTest cmake -S "$SRC" -B "$T/build-gtest" -DCMAKE_FIND_ROOT_PATH="$T/nothing" \
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY
finish
