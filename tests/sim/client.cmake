# The client stand-in's tests: its units go into sim_tests; the scenarios
# that run zelka_client with a test application are a binary of their own.
if(TARGET sim_tests AND TARGET zelka_client_core)
  target_link_libraries(sim_tests PRIVATE zelka_client_core)
endif()
