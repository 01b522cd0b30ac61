# The driver is loaded in this process; the simulated camera comes from sim/.
target_link_libraries(${n} PRIVATE zel_sim zel_usb zel_driver zel_sensors zel_hardware zel_foundation zel_platform)
if(ZEL_TESTS)
  # 200 frames of the simulated 0x0B12 through the camera's grab interface
  add_test(NAME usbgrab.sim COMMAND usbgrab --sim 0x0B12 --frames 200)
  set_tests_properties(usbgrab.sim PROPERTIES PASS_REGULAR_EXPRESSION
    "200 frames of 752 x 480, 0 stalls, [0-9.]+ frames/s, [0-9.]+ MB/s, pixels equal to the simulation's pattern")
  # the multi-sensor FPGA camera: both pipelines with their footers; a FIFO overflow; an unplug
  add_test(NAME usbgrab.fpga COMMAND usbgrab --sim 0xFC00 --frames 200)
  set_tests_properties(usbgrab.fpga PROPERTIES PASS_REGULAR_EXPRESSION
    "pipeline 0: 200 frames of 752 x 480, ports 1 2, footer checksums valid, frame counters consecutive per port, pixels equal to the simulation's pattern, 0 stalls.*pipeline 1: 200 frames of 752 x 480, ports 3 4, footer checksums valid, frame counters consecutive per port, pixels equal to the simulation's pattern, 0 stalls")
  # the cameras without footer: the tracking camera's three ports take turns, their frame numbers
  # in the extra data; the one-port camera's frames follow its first
  add_test(NAME usbgrab.fpga.tracking COMMAND usbgrab --sim 0x00F2 --frames 60)
  set_tests_properties(usbgrab.fpga.tracking PROPERTIES PASS_REGULAR_EXPRESSION
    "pipeline 0: 60 frames of 642 x 482, ports 1 2 3, no footers, frame numbers consecutive per port, pixels equal to the simulation's pattern, 0 stalls")
  add_test(NAME usbgrab.fpga.nofooter COMMAND usbgrab --sim 0xFB10 --frames 60)
  set_tests_properties(usbgrab.fpga.nofooter PROPERTIES PASS_REGULAR_EXPRESSION
    "pipeline 0: 60 frames of [0-9]+ x [0-9]+, ports 1, no footers, frame numbers consecutive per port, pixels equal to the simulation's pattern, 0 stalls")
  add_test(NAME usbgrab.fpga.overflow COMMAND usbgrab --sim 0xFC00 --frames 200 --fault overflow)
  set_tests_properties(usbgrab.fpga.overflow PROPERTIES PASS_REGULAR_EXPRESSION
    "stall on pipeline 0: reason 3 \\(fifo overflow\\).*pipeline 1: 200 frames of 752 x 480, ports 3 4, footer checksums valid")
  add_test(NAME usbgrab.fpga.unplug COMMAND usbgrab --sim 0xFC00 --frames 200 --fault unplug)
  set_tests_properties(usbgrab.fpga.unplug PROPERTIES TIMEOUT 60 PASS_REGULAR_EXPRESSION
    "unplugged while grabbing: the waiting read failed with code 3")
endif()
