# request_during_hung_command with a abort during a hung restorecurrent.
# timeout: 170
export HUNG_COMMAND=restorecurrent HUNG_REQUEST=abort
source "$E2E_DIR/scenarios/request_during_hung_command.sh"
