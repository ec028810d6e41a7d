# The configuration readers: base configuration, user map, network and URL-host helpers and
# the proxy rule file.
target_sources(wardex_foundation PRIVATE
  WardexCfg.cpp
  UserMap.cpp
  WardexNet.cpp
  RuleFile.cpp)

qev_add_gtest(wardex_config_tests
  SOURCES
    tests/WardexCfg_test.cpp
    tests/UserMap_test.cpp
    tests/WardexNet_test.cpp
    tests/RuleFile_test.cpp
  # The settings utility, where it is built, writes files that the round-trip tests read back.
  LIBS wardex_foundation fakehost $<$<TARGET_EXISTS:qltutils>:qltutils>
  ENV LC_ALL=C TZ=UTC)
target_compile_definitions(wardex_config_tests PRIVATE
  $<$<TARGET_EXISTS:qltutils>:QEV_HAVE_SETTINGS_UTIL=1>)
