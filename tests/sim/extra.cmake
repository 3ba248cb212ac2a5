include(${dir}/client.cmake)
