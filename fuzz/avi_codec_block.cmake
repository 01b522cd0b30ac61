# The AVI writer with the compressors is the code under test.
target_link_libraries(zel_fuzz_${n} PRIVATE zel_avi zel_vfw zel_image zel_foundation zel_platform)
