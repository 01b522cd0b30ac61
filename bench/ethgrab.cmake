# The grabber on the in-process simulated camera server.
target_link_libraries(zel_bench_${n} PRIVATE zel_grabber zel_sim zel_ethernet zel_sensors zel_hardware zel_image zel_foundation zel_platform)
