# frames appended to an AVI 'movi' list, against plain writes of the same bytes
target_link_libraries(zel_bench_${n} PRIVATE zel_avi zel_foundation)
