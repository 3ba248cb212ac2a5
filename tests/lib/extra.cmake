# A small program that runs diagnostics in a directory of the test's
# choosing, so that redirected streams and fatal signals hit only it.
add_executable(diag_test_helper ${dir}/diag_test_helper.cpp)
target_link_libraries(diag_test_helper PRIVATE zelka_lib)
add_dependencies(lib_tests diag_test_helper)
