# The design files come from the FPGA simulation of sim/.
target_link_libraries(${n} PRIVATE zel_sim)
