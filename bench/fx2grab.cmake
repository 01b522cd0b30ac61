# The FX2 camera grabber over the whole USB road: grabber, camera class, zelusb, USB stack and the
# simulated camera.
target_link_libraries(zel_bench_${n} PRIVATE zel_grabber zel_sim zel_usb zel_driver zel_sensors zel_hardware zel_foundation zel_platform)
