# The token cookies. The plug-in links the token library's shared library; the tests link its
# objects, so that one clock seam drives the handlers and the library alike.
# They need the token library and the Vexa module's folder.
if(NOT TARGET xdomtok OR NOT TARGET crypto OR NOT TARGET i18n OR
   (NOT QEV_DIRS STREQUAL "" AND NOT "qev_auth/plugin/vexa" IN_LIST QEV_DIRS))
  return()
endif()
add_library(wardex_tokencookies STATIC ${CMAKE_CURRENT_LIST_DIR}/TokenCookies.cpp)
target_link_libraries(wardex_tokencookies PUBLIC wardex_foundation vexatoken crypto)
target_include_directories(wardex_tokencookies PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(QEVAUTH PRIVATE wardex_tokencookies xdomtok)

qev_add_gtest(wardex_tokencookie_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/TokenCookies_test.cpp
  LIBS wardex_tokencookies roded_core fakehost
  ENV QNL_CODESET=UTF-8 TZ=UTC LC_ALL=C)
