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
# A library the tests preload into a child process to step its wall clock.
add_library(wall_clock_step SHARED ${dir}/wall_clock_step.c)
target_compile_options(wall_clock_step PRIVATE -fno-sanitize=all)
target_link_options(wall_clock_step PRIVATE -fno-sanitize=all)
target_link_libraries(wall_clock_step PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(tovrel_tests wall_clock_step)
target_compile_definitions(tovrel_tests PRIVATE ZELKA_WALL_CLOCK_STEP_LIB="$<TARGET_FILE:wall_clock_step>")
