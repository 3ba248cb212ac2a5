include(${dir}/client.cmake)
include(${dir}/vbox.cmake)
