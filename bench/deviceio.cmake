# the device I/O calls over the kernel stand-in
target_link_libraries(zel_bench_${n} PRIVATE zel_platform)
