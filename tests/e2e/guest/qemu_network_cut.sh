# The client suspends the network while the real guest runs: the wrapper
# takes the VM's network card's link down, and the guest sees it down; the
# guest serves HTTP on the forwarded port before the cut, reached from the
# host through 127.0.0.1.
# timeout: 150
source "$E2E_DIR/lib.sh"
scenario_begin qemu_network_cut
source "$E2E_DIR/guest_lib.sh"
qemu_job "<enable_shared_directory/>" "<enable_network/>" "<pf_guest_port>80</pf_guest_port>" \
    "<completion_trigger_file>zelka_finish</completion_trigger_file>"
guest_image "net; serve 80 hello from the guest; link link_before; log serving; sleep 40; link link_cut; complete zelka_finish 0 0 done; poweroff"

start_task 140 --at 45:network-off
wait_for 60 logged "Guest Log: guest: serving" || fail "the guest did not start serving"
port=$(sed -n 's/.*forwarding host port \([0-9]*\) to guest port 80$/\1/p' "$SLOT/stderr.txt" | head -n 1)
page=""
if [ -z "$port" ]; then
    fail "no forward to guest port 80 logged"
else
    # A plain HTTP request over bash's own TCP connection.
    page=$(exec 3<>"/dev/tcp/127.0.0.1/$port" && printf 'GET /index.html HTTP/1.0\r\n\r\n' >&3 && timeout 10 cat <&3)
fi
case $page in
    *"hello from the guest"*) ;;
    *) fail "the guest's page did not come through host port ${port:-none}: '$page'" ;;
esac
wait_task

check_status 0
check_file_text shared/link_before "1"
check_log "Disabling network access for VM."
check_file_text shared/link_cut "0"
check_no_qemu
finish
