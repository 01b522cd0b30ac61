# The driver is loaded in this process; simulated cameras come from sim/.
target_link_libraries(${n} PRIVATE zel_usb zel_driver zel_sim zel_hardware zel_foundation zel_platform)
if(ZEL_TESTS)
  # one scan of two simulated cameras, the second opened by an owner
  add_test(NAME usblist.sim COMMAND usblist --sim 2 --busy 2)
  set_tests_properties(usblist.sim PROPERTIES PASS_REGULAR_EXPRESSION
    "2 device\\(s\\)\n[^\n]*<#000001><v1\\.23> [^\n]*\n[^\n]*<#000002><v1\\.23><BUSY> ")
endif()
