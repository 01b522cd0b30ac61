# The FPGA RAM through command tokens on the whole USB road, with the simulated FX2 and FPGA.
target_link_libraries(zel_bench_${n} PRIVATE zel_sim zel_usb zel_driver zel_hardware zel_foundation zel_platform)
