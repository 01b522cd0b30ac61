# the viewer's per-frame road on the Qt image screen (offscreen platform)
target_link_libraries(zel_bench_${n} PRIVATE zel_display)
