# The VM fails to power up and the VM log names why; each cause gets its own
# outcome: no VT-x at all (final, the start's error code), VT-x held by
# another hypervisor (temporary), no host memory (temporary, also the
# low-memory form of Linux hosts).
# timeout: 200
source "$E2E_DIR/lib.sh"
scenario_begin start_failure_markers
job_xml "<enable_shared_directory/>"
guest_script "sleep 100"

# code | finish or temporary-exit file | log text
while IFS='|' read -r code file want text; do
    rm -rf "$DATA" "${VBOX_USER_HOME:?}"/*
    faults "powerup $code"
    run_task 40
    check_file_text "$file" "$want"
    check_log "$text"
    check_no_vm_process
done <<'ROWS'
VERR_VMX_NO_VMX|zelka_finish_called|-2147467259|NOTE: VirtualBox has reported an improperly configured virtual machine.
VERR_VMX_IN_VMX_ROOT_MODE|zelka_temporary_exit|86400\nForign VM Hypervisor locked hardware acceleration features.|another hypervisor has locked the hardware acceleration
VERR_NO_MEMORY|zelka_temporary_exit|86400\nVM Hypervisor was unable to allocate enough memory to start VM.|NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual machine.
VERR_NO_LOW_MEMORY|zelka_temporary_exit|86400\nVM Hypervisor was unable to allocate enough memory to start VM.|NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual machine.
ROWS
finish
