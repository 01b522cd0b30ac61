# The FX2 boot-image and firmware-compression functions of the USB library are the code under test.
target_link_libraries(zel_fuzz_${n} PRIVATE zel_usb zel_hardware zel_foundation zel_platform)
