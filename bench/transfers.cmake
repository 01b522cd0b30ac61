target_link_libraries(zel_bench_${n} PRIVATE zel_sim zel_hardware zel_foundation)
