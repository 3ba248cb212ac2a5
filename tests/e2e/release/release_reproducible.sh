# A second release build of the same tree, in another build folder and at
# another time, packs an archive of the same bytes.
# timeout: 600
source "$E2E_DIR/lib.sh"
scenario_begin release_reproducible
: "${E2E_ARCHIVE:?E2E_ARCHIVE must name the release archive}"
: "${E2E_SOURCE_DIR:?E2E_SOURCE_DIR must name the source tree}"

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4
if cmake -S "$E2E_SOURCE_DIR" -B "$T/build" -DCMAKE_BUILD_TYPE=Release -DZELKA_RELEASE=ON \
        -DZELKA_TESTS=OFF -DZELKA_RELEASE_DIR="$T/dist" >"$T/build.log" 2>&1 &&
    cmake --build "$T/build" --target release_archive -j"$jobs" >>"$T/build.log" 2>&1; then
    again=$T/dist/$(basename "$E2E_ARCHIVE")
    cmp -s "$E2E_ARCHIVE" "$again" ||
        fail "the second build's archive differs: $(sha256sum "$E2E_ARCHIVE" "$again" | tr '\n' ' ')"
else
    tail -n 30 "$T/build.log"
    fail "the second release build failed"
fi
finish
