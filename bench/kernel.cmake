# the kernel and USB stack stand-ins, with the simulated USB device they drive
target_link_libraries(zel_bench_${n} PRIVATE zel_sim zel_platform)
