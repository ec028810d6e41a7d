# The host contract suite, run against fakehost and tidewend's request layer.
if(TARGET fakehost)
  qev_add_gtest(host_contract_tests SOURCES tests/host_contract_test.cpp LIBS tidewend_core fakehost)
endif()
