# bands: convertImage through the dispatcher
target_link_libraries(zel_bench_${n} PRIVATE zel_image)
