# The driver is loaded in this process; the simulated camera comes from sim/.
target_link_libraries(${n} PRIVATE zel_sim zel_usb zel_driver zel_sensors zel_hardware zel_foundation zel_platform)
if(ZEL_TESTS)
  # 200 frames of the simulated 0x0B12 through the camera's grab interface
  add_test(NAME usbgrab.sim COMMAND usbgrab --sim 0x0B12 --frames 200)
  set_tests_properties(usbgrab.sim PROPERTIES PASS_REGULAR_EXPRESSION
    "200 frames of 752 x 480, 0 stalls, [0-9.]+ frames/s, [0-9.]+ MB/s, pixels equal to the simulation's pattern")
endif()
