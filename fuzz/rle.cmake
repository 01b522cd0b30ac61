# The decoders are the code under test: the image library of this fuzz-only tree gets coverage
# instrumentation, so that libFuzzer is guided through them and not only through the harness.
target_compile_options(zel_image PRIVATE -fsanitize=fuzzer-no-link)
target_link_libraries(zel_fuzz_${n} PRIVATE zel_image zel_foundation)
