# The old configuration records of the FX2 cameras are the code under test.
target_link_libraries(zel_fuzz_${n} PRIVATE zel_grabber zel_imagecorr zel_sensors zel_hardware zel_image zel_foundation zel_platform)
