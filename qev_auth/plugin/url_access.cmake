# URL canonicalisation and the access decision.
#
# wardex_url holds the path normalisation alone (no request context, no host calls), so that
# the proxy host can link the same code and serve exactly the name the decision saw.
add_library(wardex_url STATIC
  ${CMAKE_CURRENT_LIST_DIR}/UrlCanonical.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UrlWin32Names.cpp)
target_include_directories(wardex_url PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(wardex_foundation PUBLIC wardex_url)

qev_add_gtest(wardex_url_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/UrlCanonical_test.cpp
  LIBS wardex_url
  ENV LC_ALL=C)

qev_add_fuzzer(url_canonical_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/url_canonical_fuzz.cpp
  LIBS wardex_url)
qev_add_bench(url_bench
  SOURCES ${PROJECT_SOURCE_DIR}/bench/url_bench.cpp
  LIBS wardex_url)
if(TARGET url_bench)
  find_package(CURL)
  if(CURL_FOUND)
    target_link_libraries(url_bench PRIVATE CURL::libcurl)
    target_compile_definitions(url_bench PRIVATE QEV_HAVE_CURL=1)
  endif()
endif()
