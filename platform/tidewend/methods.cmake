# Methods and bodies through a running tidewend, with a back end that takes any method.
qev_add_gtest(tidewend_methods_tests SOURCES tests/tidewend_methods_test.cpp)
target_include_directories(tidewend_methods_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(tidewend_methods_tests PRIVATE
  TIDEWEND_BIN="$<TARGET_FILE:tidewend>"
  TIDEWEND_SAMPLE_PLUGIN="$<TARGET_FILE:tidewend_sample_plugin>")
add_dependencies(tidewend_methods_tests tidewend tidewend_sample_plugin)
