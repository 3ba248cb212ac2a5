# request_during_start with a quit: the VM is powered off and kept.
# timeout: 90
export START_REQUEST=quit
source "$E2E_DIR/scenarios/request_during_start.sh"
