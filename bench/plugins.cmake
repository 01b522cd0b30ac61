# The image plug-ins run on a device over the test tree's fake grab interface.
target_sources(zel_bench_${n} PRIVATE ${CMAKE_SOURCE_DIR}/grabber/tests/fakegrabinterface.cpp)
target_link_libraries(zel_bench_${n} PRIVATE zel_grabber zel_sim zel_imagecorr zel_hardware zel_image zel_foundation)
