# The image assembly and the discovery parser are the code under test.
target_link_libraries(zel_fuzz_${n} PRIVATE zel_ethernet zel_hardware zel_foundation zel_platform)
