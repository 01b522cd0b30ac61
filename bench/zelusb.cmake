target_link_libraries(zel_bench_${n} PRIVATE zel_driver zel_platform)
