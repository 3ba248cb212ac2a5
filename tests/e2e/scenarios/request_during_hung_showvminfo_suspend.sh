# request_during_hung_command with a suspend during a hung state query of the control loop.
# timeout: 170
export HUNG_COMMAND=showvminfo HUNG_REQUEST=suspend
source "$E2E_DIR/scenarios/request_during_hung_command.sh"
