# The FPGA camera's readers of its memory files and its design choice are the code under test.
target_link_libraries(zel_fuzz_${n} PRIVATE zel_usb zel_sensors zel_hardware zel_foundation zel_platform)
