# request_during_hung_command with a quit during a hung state query of the control loop.
# timeout: 170
export HUNG_COMMAND=showvminfo HUNG_REQUEST=quit
source "$E2E_DIR/scenarios/request_during_hung_command.sh"
