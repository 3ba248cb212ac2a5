# The hypervisor stand-in's tests run the built tool and front end, and use
# its record helpers directly.
target_link_libraries(sim_tests PRIVATE vbox_sim)
add_dependencies(sim_tests VBoxManage VBoxHeadless)
