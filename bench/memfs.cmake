# a simulated camera EEPROM under the memory file system
target_link_libraries(zel_bench_${n} PRIVATE zel_sim zel_hardware zel_foundation zel_platform)
