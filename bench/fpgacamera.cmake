# The FPGA camera's grab interface on its simulated camera: USB client, device I/O, zelusb, USB stack.
target_link_libraries(zel_bench_${n} PRIVATE zel_sim zel_usb zel_driver zel_sensors zel_hardware zel_foundation zel_platform)
