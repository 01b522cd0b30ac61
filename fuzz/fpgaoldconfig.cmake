# The FPGA camera's old-style record reader and the configuration memory parser are the code under test.
target_link_libraries(zel_fuzz_${n} PRIVATE zel_usb zel_sensors zel_hardware zel_foundation zel_platform)
