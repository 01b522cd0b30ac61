# The FPGA camera grabber runs over the test tree's fake grab interface and camera link.
target_sources(zel_bench_${n} PRIVATE ${CMAKE_SOURCE_DIR}/grabber/tests/fakegrabinterface.cpp)
target_link_libraries(zel_bench_${n} PRIVATE zel_grabber zel_sim zel_hardware zel_image zel_foundation)
