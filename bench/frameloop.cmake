# The main window's per-frame road on the in-process simulated camera server, and the grabber alone.
target_link_libraries(zel_bench_${n} PRIVATE zel_app zel_avi zel_gui zel_display zel_grabber zel_sim zel_ethernet zel_sensors zel_hardware zel_image zel_foundation zel_platform)
