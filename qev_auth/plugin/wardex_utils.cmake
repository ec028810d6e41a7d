# Text helpers shared by the request steps: token substitution, lower-casing, header
# masking and the local code-set name.
target_sources(wardex_foundation PRIVATE WardexUtils.cpp)

qev_add_gtest(wardex_utils_tests
  SOURCES tests/WardexUtils_test.cpp
  LIBS wardex_foundation wardex_nohost
  ENV LC_ALL=C)
