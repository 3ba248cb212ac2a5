# As fault_rpc_during_restore, and the final exit must not leave the VM
# registered with the hypervisor.
# timeout: 120
RPC_SCENARIO=fault_rpc_no_registration RPC_CHECK_REGISTRATION=1
source "$E2E_DIR/faults/fault_rpc_during_restore.sh"
