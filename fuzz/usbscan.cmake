# The USB client's scan and open against a driver whose answers come from the input.
target_sources(zel_fuzz_${n} PRIVATE ${PROJECT_SOURCE_DIR}/usb/tests/scripteddriver.cpp)
target_link_libraries(zel_fuzz_${n} PRIVATE zel_usb zel_hardware zel_foundation zel_platform)
