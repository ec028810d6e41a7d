# Requests that wait, and TLS, on the connection model: on its own, and through a running tidewend.
qev_add_gtest(tidewend_loops_tests SOURCES tests/tidewend_loops_test.cpp LIBS tidewend_core OpenSSL::SSL OpenSSL::Crypto)
qev_add_gtest(tidewend_tls_tests SOURCES tests/tidewend_tls_test.cpp LIBS OpenSSL::SSL OpenSSL::Crypto)
target_include_directories(tidewend_tls_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(tidewend_tls_tests PRIVATE TIDEWEND_BIN="$<TARGET_FILE:tidewend>")
add_dependencies(tidewend_tls_tests tidewend)
