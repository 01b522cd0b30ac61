# The FPGA camera grabber over the test tree's fake grab interface and camera link.
target_sources(zel_fuzz_${n} PRIVATE ${CMAKE_SOURCE_DIR}/grabber/tests/fakegrabinterface.cpp)
target_link_libraries(zel_fuzz_${n} PRIVATE zel_grabber zel_sim zel_hardware zel_image zel_foundation)
