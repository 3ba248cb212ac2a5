# An application on the runtime that the tests drive through its standard
# input while they play the client on the shared channel file.
add_executable(runtime_test_helper ${dir}/runtime_test_helper.cpp)
target_link_libraries(runtime_test_helper PRIVATE zelka_api zelka_lib)
add_dependencies(api_tests runtime_test_helper)

# The scenarios run that program for real seconds (a dead client takes 31 s,
# a held slot lock 35 s), so they stay out of the fast "unit" label.
add_executable(api_runtime_scenarios ${dir}/runtime_scenarios.cpp)
target_link_libraries(api_runtime_scenarios PRIVATE zelka_api zelka_lib GTest::gtest_main GTest::gtest)
target_compile_definitions(api_runtime_scenarios PRIVATE ZELKA_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
add_dependencies(api_runtime_scenarios runtime_test_helper)
gtest_discover_tests(api_runtime_scenarios PROPERTIES LABELS process DISCOVERY_TIMEOUT 60)
