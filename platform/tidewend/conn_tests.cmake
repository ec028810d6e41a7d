# The connection model of tidewend, tested on its own.
qev_add_gtest(tidewend_conn_tests SOURCES tests/tidewend_conn_test.cpp LIBS tidewend_core)
