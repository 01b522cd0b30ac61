# The grabber device on the simulated USB bus with zelusb loaded in the process.
target_link_libraries(zel_fuzz_${n} PRIVATE zel_grabber zel_sim zel_usb zel_driver zel_sensors zel_hardware zel_image zel_foundation zel_platform)
