# The whole road: USB client, device I/O, zelusb, USB stack and the simulated device (compiled in
# here: the rest of sim/ is not needed).
target_sources(zel_bench_${n} PRIVATE ${PROJECT_SOURCE_DIR}/sim/usbdevice.cpp)
target_link_libraries(zel_bench_${n} PRIVATE zel_usb zel_driver zel_hardware zel_foundation zel_platform)
