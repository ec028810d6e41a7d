# The keep-alive client for the configured plain-http back ends.
target_sources(tidewend_core PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tidewend_backend.cpp)
# Back-end connection reuse, seen from the back end.
qev_add_gtest(tidewend_fetch_tests SOURCES tests/tidewend_fetch_test.cpp tests/tidewend_backend_test.cpp LIBS tidewend_core)
target_compile_definitions(tidewend_fetch_tests PRIVATE TIDEWEND_BIN="$<TARGET_FILE:tidewend>")
add_dependencies(tidewend_fetch_tests tidewend)
