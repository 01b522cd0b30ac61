# The memory file system is the code under test.
target_link_libraries(zel_fuzz_${n} PRIVATE zel_hardware zel_foundation zel_platform)
