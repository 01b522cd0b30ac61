# The simulated camera server of sim/ as a program of its own, for scripts/run and the first-light check.
target_link_libraries(${n} PRIVATE zel_sim zel_image zel_foundation zel_platform)
