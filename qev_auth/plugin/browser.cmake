# The login form in a real browser: headless chromium through chromedriver and python3-selenium,
# against tidewend with the plug-in. Screenshots of each step go to browser-screenshots/.
if(TARGET wardex_steps AND TARGET tidewend)
  qev_add_gtest(wardex_browser_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/LoginBrowser_tidewend_test.cpp
    LIBS policy_testkit
    ENV LC_ALL=C TZ=UTC)
  target_compile_definitions(wardex_browser_tests PRIVATE
    TIDEWEND_BIN="$<TARGET_FILE:tidewend>"
    QEVAUTH_LIB="$<TARGET_FILE:QEVAUTH>"
    BROWSER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/tests/login_browser.py"
    BROWSER_SCREENSHOTS="${CMAKE_CURRENT_BINARY_DIR}/browser-screenshots")
  add_dependencies(wardex_browser_tests tidewend QEVAUTH)
endif()

# The demo's whole login cycle on its own configuration: scripts/demo installs this build with
# the install step and starts; chromium goes through login, the private area, a password change,
# logout and a login with the new password. QEV_NO_BROWSER=1 skips it as above (exit 2 is a
# missing browser, which fails otherwise).
if(TARGET wardex_browser_tests)
  add_test(NAME demo_browser_login_cycle
    COMMAND sh -c "[ \"$QEV_NO_BROWSER\" = 1 ] && exit 77; rm -rf \"$3\"; exec /usr/bin/python3 \"$1\" \"$2\" \"$4\" \"$3\" \"$3/screenshots\""
            sh ${CMAKE_CURRENT_LIST_DIR}/tests/demo_browser.py ${PROJECT_SOURCE_DIR}
            ${CMAKE_CURRENT_BINARY_DIR}/demo-browser ${PROJECT_BINARY_DIR})
  set_tests_properties(demo_browser_login_cycle PROPERTIES SKIP_RETURN_CODE 77
    ENVIRONMENT "LC_ALL=C;TZ=UTC")
  # qev_install_set comes from cmake/install.cmake, read after every folder.
  add_dependencies(wardex_browser_tests qev_install_set)
endif()
