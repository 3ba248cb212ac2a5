# request_during_hung_command with an abort during a hung state query of the control loop.
# timeout: 170
export HUNG_COMMAND=showvminfo HUNG_REQUEST=abort
source "$E2E_DIR/scenarios/request_during_hung_command.sh"
