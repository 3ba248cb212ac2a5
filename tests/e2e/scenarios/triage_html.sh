# tovrel_triage's HTML page over the sample logs (one task per cause), a
# file that is not a task log and a hostile host name, rendered by a real
# browser (headless Chromium) to a PNG: the browser ends without an error,
# the picture is a whole PNG of the window's size, and the page's text as the
# browser read it holds every cause of the input, with the hostile text shown
# as text. The page loads nothing from elsewhere (the browser is kept off the
# network).
# timeout: 120
source "$E2E_DIR/lib.sh"
scenario_begin triage_html
TRIAGE=$ZELKA_BIN_DIR/tovrel_triage
CHROMIUM=$(command -v chromium || command -v chromium-browser) ||
    { fail "chromium is not installed (apt-get install --no-install-recommends chromium)"; finish; }
logs=$T/logs
mkdir -p "$logs"
cp "$E2E_DIR/../triage/samples/"*.txt "$logs/"
echo "just some notes, not a log" >"$logs/notes.txt"
sed 's/Detected: Host operating system (\(.*\))/Detected: Host operating system (<img src=x onerror=alert(1)> \1)/' \
    "$logs/finished.txt" >"$logs/hostile.txt"

"$TRIAGE" --html "$T/page.html" "$logs" >"$T/table.txt" 2>"$T/triage.err"
check_eq "triage exit status" "$?" 0
[ -s "$T/page.html" ] || fail "no page written"
outside='<script|<[^>]* (src|href|xlink:href)=|url\(|@import'
grep -qiE "$outside" "$T/page.html" && fail "the page refers to something: $(grep -oiE "$outside" "$T/page.html" | head -3)"

# browser ARGS...: headless Chromium with a fresh profile, off the network.
browser() {
    local sandbox=()
    [ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)
    timeout 60 "$CHROMIUM" --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
        --disable-component-update --disable-sync --user-data-dir="$T/profile.$1" "${sandbox[@]}" \
        --proxy-server=127.0.0.1:9 "${@:2}" "file://$T/page.html"
}
browser png --window-size=1200,2600 --screenshot="$T/page.png" >"$T/chromium.out" 2>"$T/chromium.err"
check_eq "chromium exit status" "$?" 0
header=$(head -c 8 "$T/page.png" | od -An -tx1 | tr -d ' \n')
check_eq "PNG signature" "$header" "89504e470d0a1a0a"
width=$(od -An -tu1 -j16 -N4 "$T/page.png" | awk '{print $1*16777216 + $2*65536 + $3*256 + $4}')
height=$(od -An -tu1 -j20 -N4 "$T/page.png" | awk '{print $1*16777216 + $2*65536 + $3*256 + $4}')
check_eq "picture size" "${width}x$height" "1200x2600"
size=$(stat -c %s "$T/page.png")
[ "$size" -gt 50000 ] || fail "the picture is only $size bytes: nothing drawn?"
grep -i "failed to load\|ERR_FILE\|ERR_ACCESS" "$T/chromium.err" && fail "the browser did not load the page"

browser dom --dump-dom >"$T/dom.html" 2>"$T/dom.err"
check_eq "chromium --dump-dom exit status" "$?" 0
text=$(sed 's/<[^>]*>/\n/g' "$T/dom.html")
for cause in $(awk 'NR > 1 && $1 != "total" && $1 != "not" { print $1 }' "$T/table.txt"); do
    printf '%s\n' "$text" | grep -qx "$cause" || fail "the page's text lacks $cause"
done
# A sample is CAUSE.txt or CAUSE.HOW.txt.
check_eq "causes in the input" "$(awk 'NR > 1 && $1 != "total" && $1 != "not"' "$T/table.txt" | wc -l)" \
    "$(cd "$E2E_DIR/../triage/samples" && ls *.txt | sed 's/\..*//' | sort -u | wc -l)"
grep -q "not a task log: 1" "$T/dom.html" || fail "the page does not count the file that is not a log"
grep -qF '&lt;img src=x onerror=alert(1)&gt;' "$T/dom.html" || fail "the hostile host name is not shown as text"
grep -q '<img' "$T/dom.html" && fail "the hostile host name became an element"
finish
