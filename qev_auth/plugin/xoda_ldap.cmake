# The bridge to the external authentication module and the certificate lookup over LDAP.
if(TARGET QEVXODA AND TARGET qev_ldap AND TARGET wardex_azn)
  add_library(wardex_xoda STATIC
    ${CMAKE_CURRENT_LIST_DIR}/XodaBridge.cpp
    ${CMAKE_CURRENT_LIST_DIR}/XodaWrappers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CertificateUser.cpp)
  target_link_libraries(wardex_xoda PUBLIC wardex_foundation wardex_azn QEVXODA qev_ldap)
  target_link_libraries(QEVAUTH PRIVATE wardex_xoda)

  qev_add_gtest(wardex_xoda_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/XodaBridge_test.cpp
    LIBS wardex_xoda fakehost)
  qev_add_gtest(wardex_certuser_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/CertificateUser_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/CertificateUserSlapd_test.cpp
    LIBS wardex_xoda fakehost
    ENV LC_ALL=C LDAPNOINIT=1)

  # The threaded run; scripts/tsan runs it under ThreadSanitizer.
  qev_add_gtest(wardex_certuser_stress
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/CertificateUser_stress.cpp
    LIBS wardex_xoda fakehost)
endif()
