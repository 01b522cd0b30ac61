# The simulated camera server runs in-process; the camera comes from the Ethernet library.
target_link_libraries(${n} PRIVATE zel_sim zel_ethernet zel_sensors zel_hardware zel_foundation zel_platform)
if(ZEL_TESTS)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME zelethgrab.servers
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/zelethgrab_check.py $<TARGET_FILE:zelethgrab>
                   $<TARGET_FILE:zelethcamsim>)
  set_tests_properties(zelethgrab.servers PROPERTIES TIMEOUT 120)
endif()
