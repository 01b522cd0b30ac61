target_link_libraries(zel_fuzz_${n} PRIVATE zel_driver zel_platform)
