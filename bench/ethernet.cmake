# The simulated camera server runs in-process; the camera comes from the Ethernet library.
target_link_libraries(zel_bench_${n} PRIVATE zel_sim zel_ethernet zel_sensors zel_hardware zel_foundation zel_platform)
