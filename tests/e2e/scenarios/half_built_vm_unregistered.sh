# half_built_vm with the VM unregistered between the runs, its settings file kept.
# timeout: 150
export HALF_BUILT_UNREGISTERED=1
source "$E2E_DIR/scenarios/half_built_vm.sh"
