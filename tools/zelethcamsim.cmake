# The simulated camera server of sim/ as a program of its own, for scripts/run and the first-light check.
target_link_libraries(${n} PRIVATE zel_sim zel_image zel_foundation zel_platform)
if(ZEL_TESTS)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME zelethcamsim.lifecycle
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/zelethcamsim_check.py $<TARGET_FILE:zelethcamsim>)
  set_tests_properties(zelethcamsim.lifecycle PROPERTIES TIMEOUT 60)
endif()
