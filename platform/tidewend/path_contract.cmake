# The path tidewend serves against the plug-in's canonical path, over one table.
qev_add_gtest(tidewend_path_contract_tests SOURCES tests/tidewend_path_contract_test.cpp
  LIBS tidewend_core urlcanon)
target_compile_definitions(tidewend_path_contract_tests PRIVATE TIDEWEND_BIN="$<TARGET_FILE:tidewend>")
add_dependencies(tidewend_path_contract_tests tidewend)
