# The header codec lives in the hardware layer.
target_compile_options(zel_hardware PRIVATE -fsanitize=fuzzer-no-link)
target_link_libraries(zel_fuzz_${n} PRIVATE zel_hardware zel_foundation zel_platform)
