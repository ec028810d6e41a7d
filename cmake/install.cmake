# What `cmake --install build --prefix P` lays out: one folder that is both the plug-in's
# installation (the registry's ZqWeb-Lite "Path") and the policy server's (the Tessaly Base
# "Path"), in the layout zqqltcfg derives from those two paths:
#   P/bin         the programs: tidewend, zqqltcfg, qltconfigutil, qltpwgen, qevosm, dirquery,
#                 xdomkeygen, zqadmin, bindsetup
#   P/sbin        gridtool, the service controller
#   P/lib         the plug-in libQEVAUTH.so and the shared libraries
#   P/etc         the configuration templates (*.template), with @QLTCONFDIR@ still to replace
#   P/nls/msg/C   the message catalogs; P/nls/codeset the code-set converters
#   P/pages       the login, logout, password-change and locked-account pages
#   P/lib/systemd/system/kestrane-tidewend.service   the system service's unit
# Programs and libraries find the libraries of P/lib through their run path, wherever P lies.
# The target qev_install_set builds exactly what the install step copies.

set(qev_install_programs tidewend zqqltcfg qltconfigutil qltpwgen qevosm dirquery xdomkeygen
  zqadmin bindsetup)
set(qev_install_admin gridtool)
set(qev_install_libraries QEVAUTH xdomtok zqauthzn qzadminapi hostplug QEVXODA)
set(qev_install_set_deps "")

# Each target that this configuration builds, with its folder (a program's or a library's).
foreach(entry IN ITEMS "qev_install_programs;RUNTIME;bin" "qev_install_admin;RUNTIME;sbin"
                       "qev_install_libraries;LIBRARY;lib")
  list(GET entry 0 names)
  list(GET entry 1 kind)
  list(GET entry 2 folder)
  foreach(t IN LISTS ${names})
    if(TARGET ${t})
      set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
      install(TARGETS ${t} ${kind} DESTINATION ${folder})
      list(APPEND qev_install_set_deps ${t})
    endif()
  endforeach()
endforeach()

# The catalogs, from the folders whose targets compile them.
if(TARGET zqqltcfgmsg_cat)
  install(FILES ${PROJECT_BINARY_DIR}/config/zqqltcfgmsg.cat DESTINATION nls/msg/C)
  list(APPEND qev_install_set_deps zqqltcfgmsg_cat)
endif()
if(TARGET wardexmsg_cat)
  install(FILES ${PROJECT_BINARY_DIR}/qev_auth/plugin/logging/wardexmsg.cat DESTINATION nls/msg/C)
  list(APPEND qev_install_set_deps wardexmsg_cat)
endif()
if(TARGET qnl_converters)
  list(APPEND qev_install_set_deps qnl_converters)
endif()

if(EXISTS ${PROJECT_SOURCE_DIR}/qev_auth/plugin/pages)
  file(GLOB qev_install_pages ${PROJECT_SOURCE_DIR}/qev_auth/plugin/pages/*.html)
  install(FILES ${qev_install_pages} DESTINATION pages)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/config/templates)
  file(GLOB qev_install_templates ${PROJECT_SOURCE_DIR}/config/templates/*.template)
  install(FILES ${qev_install_templates} DESTINATION etc)
endif()

# The system service's unit, naming the programs and files of P wherever P lies.
install(CODE "
  get_filename_component(QEV_PREFIX \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/kestrane-tidewend.service.in\"
    \"\$ENV{DESTDIR}\${QEV_PREFIX}/lib/systemd/system/kestrane-tidewend.service\" @ONLY)
  message(STATUS \"Installing: \${QEV_PREFIX}/lib/systemd/system/kestrane-tidewend.service\")")

add_custom_target(qev_install_set DEPENDS ${qev_install_set_deps})

# The installed programs answer -h, --help and an unknown switch like command-line tools. The
# configuration tool, the object space manager and the policy tools have their own tests.
set(qev_usage_programs "")
foreach(t tidewend qltconfigutil qltpwgen dirquery xdomkeygen gridtool kreg qnlgencat)
  if(TARGET ${t})
    list(APPEND qev_usage_programs $<TARGET_FILE:${t}>)
  endif()
endforeach()
add_test(NAME programs_answer_help_and_unknown_switches
  COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/tests/program_usage.sh ${qev_usage_programs})

# A folder configured without one it needs, or before one it uses, and a version script naming
# a function not built, each stop the build.
add_test(NAME build_refuses_missing_folders_and_exports
  COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/tests/build_guards.sh ${PROJECT_SOURCE_DIR}
          ${PROJECT_BINARY_DIR}/build-guards)

# Both tests below install this build and run it the way a user does: they need every part.
set(qev_install_complete TRUE)
foreach(t tidewend zqqltcfg QEVAUTH zqadmin bindsetup gridtool qevosm dirquery qltconfigutil)
  if(NOT TARGET ${t})
    set(qev_install_complete FALSE)
  endif()
endforeach()
if(NOT qev_install_complete)
  return()
endif()

# The demo's whole login cycle on its own configuration: scripts/demo installs this build with
# the install step and starts; headless chromium goes through login, the private area, a
# password change, logout and a login with the new password (see demo_browser.py).
# QEV_NO_BROWSER=1 says that this machine has no browser and skips it, except under CI
# (CI=true); otherwise a missing browser fails it.
if(TARGET wardex_browser_tests)
  add_test(NAME demo_browser_login_cycle
    COMMAND sh -c "[ \"$QEV_NO_BROWSER\" = 1 ] && [ \"$CI\" != true ] && exit 77; rm -rf \"$3\"; exec /usr/bin/python3 \"$1\" \"$2\" \"$4\" \"$3\" \"$3/screenshots\""
            sh ${PROJECT_SOURCE_DIR}/qev_auth/plugin/tests/demo_browser.py ${PROJECT_SOURCE_DIR}
            ${PROJECT_BINARY_DIR}/demo-browser ${PROJECT_BINARY_DIR})
  set_tests_properties(demo_browser_login_cycle PROPERTIES SKIP_RETURN_CODE 77
    ENVIRONMENT "LC_ALL=C;TZ=UTC;QEV_BUILD_TIME_SCALE=${QEV_TIME_SCALE}")
  add_dependencies(wardex_browser_tests qev_install_set)
endif()

# The README's "Configuring a real installation", followed word for word from the README itself
# on an installation of this build, so that the text and the programs cannot drift apart.
add_test(NAME readme_configuring_a_real_installation
  COMMAND sh -c "rm -rf \"$3\" && exec python3 \"$1\" \"$2\" \"$4\" \"$3\""
          sh ${PROJECT_SOURCE_DIR}/cmake/tests/readme_walkthrough.py ${PROJECT_SOURCE_DIR}/README.md
          ${PROJECT_BINARY_DIR}/readme-walkthrough ${PROJECT_BINARY_DIR})
set_tests_properties(readme_configuring_a_real_installation PROPERTIES
  ENVIRONMENT "LC_ALL=C;TZ=UTC;QEV_BUILD_TIME_SCALE=${QEV_TIME_SCALE}")
