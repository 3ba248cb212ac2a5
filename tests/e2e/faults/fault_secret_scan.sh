# The volunteer's account key and proxy passwords appear in no file of the
# slot but init_data.xml and the floppy image (which carries the key to the
# guest, as the job asks), nor in the hypervisor's files, after a task that
# ran, checkpointed, quit, was resumed, sent a trickle and finished.
# timeout: 120
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin fault_secret_scan
key=KEYc0ffee5ecret7a1b
http_pw=PWDhunter2http
socks_pw=PWDhunter2socks
job_xml "<os_name>Linux26</os_name>" "<enable_shared_directory/>" "<enable_floppyio/>" \
    "<enable_mirk_dataformat/>" "<enable_vm_savestate_usage/>" "<job_duration>20</job_duration>" \
    "<trickle_trigger_file>trk</trickle_trigger_file>"
guest_script "log guest booted" "burn 1" "write trk hello" "sleep 100000"
# The image is deleted with the VM at the end: the second start keeps a copy.
export E2E_BEFORE_START='[ -f vm_floppy_0.img ] && cp vm_floppy_0.img "'"$T"'/floppy_copy.img"; true'

run_task 110 --max-restarts 1 --at 1@12:quit --authenticator "$key" \
    --http_server_name proxy.example --http_user_name volunteer --http_user_passwd "$http_pw" \
    --socks_server_name socks.example --socks5_user_name volunteer --socks5_user_passwd "$socks_pw"

check_status 0
check_summary outcome finished
check_summary temporary_exits 1
check_num "trickles" "$(summary trickles)" ">=" 1
grep -qaF "ZELKA_AUTHENTICATOR=$key" "$T/floppy_copy.img" || fail "the floppy image does not carry the key"
grep -qF "$key" "$SLOT/init_data.xml" || fail "init_data.xml does not hold the key (the scan would prove nothing)"
for secret in "$key" "$http_pw" "$socks_pw"; do
    while IFS= read -r -d '' f; do
        case $f in
            "$SLOT/init_data.xml" | "$SLOT/vm_floppy_0.img") continue ;;
        esac
        grep -qaF -- "$secret" "$f" && fail "secret found in ${f#$T/}"
    done < <(find "$SLOT" "$VBOX_USER_HOME" "$HOME" "$DATA/outbox" -type f -print0 2>/dev/null)
done
check_vm_gone
finish
