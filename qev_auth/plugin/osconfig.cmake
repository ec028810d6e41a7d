# Section option values, the object-space configuration (osdef.conf) and the login-method
# settings.
target_sources(wardex_foundation PRIVATE
  WardexOSVals.cpp
  WardexOSCfgCls.cpp
  WardexOSIndex.cpp
  WardexOSLogin.cpp)

qev_add_gtest(wardex_osconfig_tests
  SOURCES
    tests/WardexOSVals_test.cpp
    tests/WardexOSCfgCls_test.cpp
    tests/WardexOSIndex_test.cpp
    tests/WardexOSLogin_test.cpp
  # The settings utility, where it is built, writes the file that a round-trip test reads.
  LIBS wardex_foundation fakehost $<$<TARGET_EXISTS:qltutils>:qltutils>
  ENV LC_ALL=C TZ=UTC)
target_compile_definitions(wardex_osconfig_tests PRIVATE
  $<$<TARGET_EXISTS:qltutils>:QEV_HAVE_SETTINGS_UTIL=1>)
