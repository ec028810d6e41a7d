# The configuration tool against a whole installation on loopback: the proxy host, the plug-in,
# the policy server's tools, the object space manager, the listing CGI and the key generator.
qev_add_gtest(zqqltcfg_system_tests
  SOURCES tests/ConfigSequence_test.cpp
  LIBS policy_testkit policy_store platform_win
  ENV LC_ALL=C TZ=UTC)
add_dependencies(zqqltcfg_system_tests zqqltcfg qltconfigutil qevosm dirquery xdomkeygen bindsetup
  zqadmin gridtool tidewend QEVAUTH)
target_compile_definitions(zqqltcfg_system_tests PRIVATE
  ZQQLTCFG_BIN="$<TARGET_FILE:zqqltcfg>"
  QLTCONFIGUTIL_BIN="$<TARGET_FILE:qltconfigutil>"
  QEVOSM_BIN="$<TARGET_FILE:qevosm>"
  DIRQUERY_BIN="$<TARGET_FILE:dirquery>"
  XDOMKEYGEN_BIN="$<TARGET_FILE:xdomkeygen>"
  BINDSETUP_BIN="$<TARGET_FILE:bindsetup>"
  ZQADMIN_BIN="$<TARGET_FILE:zqadmin>"
  GRIDTOOL_BIN="$<TARGET_FILE:gridtool>"
  TIDEWEND_BIN="$<TARGET_FILE:tidewend>"
  QEVAUTH_LIB="$<TARGET_FILE:QEVAUTH>"
  TEMPLATE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/templates")

# Stops zqqltcfg just before it renames a working copy over a given file, for the kill tests.
add_library(zqqltcfg_rename_pause SHARED tests/rename_pause.cpp)
target_link_libraries(zqqltcfg_rename_pause PRIVATE dl)
add_dependencies(zqqltcfg_system_tests zqqltcfg_rename_pause)
target_compile_definitions(zqqltcfg_system_tests PRIVATE
  RENAME_PAUSE_LIB="$<TARGET_FILE:zqqltcfg_rename_pause>")
