# The client stand-in's tests. Its units go into sim_tests; the scenarios that
# run zelka_client with a small test application linked with the runtime are
# a binary of their own (label "scenario": they take real seconds).
if(TARGET sim_tests AND TARGET zelka_client_core)
  target_link_libraries(sim_tests PRIVATE zelka_client_core)
endif()

if(TARGET zelka_client AND EXISTS ${dir}/client_test_app.cpp)
  add_executable(zelka_client_test_app ${dir}/client_test_app.cpp)
  target_link_libraries(zelka_client_test_app PRIVATE zelka_api zelka_lib)

  add_executable(client_scenario_tests ${dir}/client_scenarios.cpp)
  target_link_libraries(client_scenario_tests PRIVATE zelka_lib GTest::gtest_main GTest::gtest
                        Threads::Threads)
  target_compile_definitions(client_scenario_tests PRIVATE
    ZELKA_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    ZELKA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(client_scenario_tests zelka_client zelka_client_test_app)
  gtest_discover_tests(client_scenario_tests PROPERTIES LABELS scenario TIMEOUT 120
                       DISCOVERY_TIMEOUT 60)
endif()
