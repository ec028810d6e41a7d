# The response handler and redirects, login-form fields and the response filter. An object
# library, so that the filter's entry points land in QEVAUTH although nothing there calls them.
add_library(wardex_response OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/WardexFormFields.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WardexHandler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WardexDatamorph.cpp)
target_link_libraries(wardex_response PUBLIC wardex_foundation hostplug)
target_link_libraries(QEVAUTH PRIVATE wardex_response)

qev_add_gtest(wardex_response_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/WardexFormFields_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/WardexHandler_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/WardexDatamorph_test.cpp
  LIBS wardex_response fakehost
  ENV LC_ALL=C TZ=UTC NLSPATH=/nonexistent/%N)

# The same code under the real proxy host: a small plug-in built from these sources whose
# pre-exit step prepares a response or arms the filter from test headers, driven with curl.
if(TARGET tidewend)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(RESPONSE_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(wardex_response_harness MODULE ${CMAKE_CURRENT_LIST_DIR}/tests/response_harness.cpp)
  target_link_libraries(wardex_response_harness PRIVATE wardex_response)
  target_link_options(wardex_response_harness PRIVATE -Wl,--no-undefined)
  qev_add_gtest(wardex_response_tidewend_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/WardexResponse_tidewend_test.cpp
    LIBS PkgConfig::RESPONSE_HTTPLIB ${CMAKE_DL_LIBS}
    ENV LC_ALL=C TZ=UTC)
  target_compile_definitions(wardex_response_tidewend_tests PRIVATE
    TIDEWEND_BIN="$<TARGET_FILE:tidewend>"
    QEVAUTH_LIB="$<TARGET_FILE:QEVAUTH>"
    RESPONSE_HARNESS="$<TARGET_FILE:wardex_response_harness>")
  target_include_directories(wardex_response_tidewend_tests PRIVATE ${PROJECT_SOURCE_DIR})
  add_dependencies(wardex_response_tidewend_tests tidewend wardex_response_harness QEVAUTH)
endif()
