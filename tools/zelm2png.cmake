# The reader of the maker's codec's recordings, shared with the fuzz target, and PNG output.
target_sources(${n} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/zelm2png/zelmavireader.cpp)
target_link_libraries(${n} PRIVATE zel_image zel_vfw zel_foundation)
if(ZEL_TESTS)
  # Records through the AVI writer and runs the program beside the tests.
  file(GLOB zelm2png_test_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/zelm2png/tests/*.cpp)
  add_executable(zelm2png_tests ${zelm2png_test_srcs} ${CMAKE_CURRENT_SOURCE_DIR}/zelm2png/zelmavireader.cpp)
  target_link_libraries(zelm2png_tests PRIVATE zel_avi zel_image zel_vfw zel_foundation)
  add_dependencies(zelm2png_tests ${n})
  zel_configure_test_program(zelm2png_tests)
endif()
