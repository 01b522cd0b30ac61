# The reader and the frame decoder are the code under test.
target_sources(zel_fuzz_${n} PRIVATE ${PROJECT_SOURCE_DIR}/tools/zelm2png/zelmavireader.cpp)
target_link_libraries(zel_fuzz_${n} PRIVATE zel_vfw)
