find_package(ZLIB REQUIRED)
target_link_libraries(zel_bench_${n} PRIVATE zel_foundation ZLIB::ZLIB)
