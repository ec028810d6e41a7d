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
