# request_during_hung_command with a quit during a hung startvm.
# timeout: 170
export HUNG_COMMAND=startvm HUNG_REQUEST=quit
source "$E2E_DIR/scenarios/request_during_hung_command.sh"
