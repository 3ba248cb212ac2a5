# The controller's tests drive the hypervisor stand-in for real.
if(TARGET VBoxManage AND TARGET VBoxHeadless)
  add_dependencies(tovrel_tests VBoxManage VBoxHeadless)
endif()
if(TARGET vbox_sim)
  target_link_libraries(tovrel_tests PRIVATE vbox_sim)
endif()
# The program tests run the built tovrel.
if(TARGET tovrel)
  add_dependencies(tovrel_tests tovrel)
endif()
