# How CGI programs are started, checked with a probe program that reports its own state.
add_executable(tidewend_cgi_probe tests/cgi_probe.c)
qev_add_gtest(tidewend_cgi_tests SOURCES tests/tidewend_cgi_test.cpp LIBS tidewend_core)
target_compile_definitions(tidewend_cgi_tests PRIVATE CGI_PROBE="$<TARGET_FILE:tidewend_cgi_probe>")
add_dependencies(tidewend_cgi_tests tidewend_cgi_probe)
