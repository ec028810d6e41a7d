# Helpers shared by every folder's CMakeLists.txt.

# qev_add_gtest(NAME SOURCES src... LIBS lib... [ENV VAR=value...] [LOCK name])
# One GoogleTest program, with the shared test kit (testkit/); its tests are listed in CTest
# one by one. LOCK: none of its tests runs
# at the same time as another test that holds the same lock (a name the machine has only once).
function(qev_add_gtest name)
  cmake_parse_arguments(T "" "LOCK" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  if(TARGET qev_testkit)
    target_link_libraries(${name} PRIVATE qev_testkit)
  endif()
  target_compile_definitions(${name} PRIVATE
    QEV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QEV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(T_ENV)
    # Through env(1): gtest_discover_tests splits PROPERTIES lists once more, which would keep
    # only the first VAR=value of ENVIRONMENT.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "env;${T_ENV}")
  endif()
  if(T_LOCK)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES RESOURCE_LOCK ${T_LOCK})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# qev_add_fuzzer(NAME SOURCES src... LIBS lib... [CORPUS dir])
# A libFuzzer target, built only with QEV_FUZZ; CI runs each for a few seconds on its corpus.
set_property(GLOBAL PROPERTY QEV_FUZZERS "")
function(qev_add_fuzzer name)
  if(NOT QEV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzzers)
  if(NOT F_CORPUS)
    set(F_CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
  set_property(GLOBAL APPEND PROPERTY QEV_FUZZERS "${name}|${F_CORPUS}")
endfunction()

# qev_add_bench(NAME SOURCES src... LIBS lib...)
function(qev_add_bench name)
  if(NOT QEV_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# qev_uses(NEEDS folder... OPTIONAL folder...): the folders whose targets this folder uses.
# CMake knows a target only once its folder was added, and a folder tests for the targets it
# can do without with if(TARGET ...): so a folder it uses must be added before it, and a
# folder it needs must be built at all. Either mistake stops the configure, naming both.
function(qev_uses)
  cmake_parse_arguments(U "" "" "NEEDS;OPTIONAL" ${ARGN})
  get_property(added GLOBAL PROPERTY QEV_ADDED_DIRS)
  file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(dir IN LISTS U_NEEDS U_OPTIONAL)
    if(dir IN_LIST QEV_BUILT_DIRS AND NOT dir IN_LIST added)
      message(FATAL_ERROR "${here} uses the targets of ${dir}, which is added after it: "
                          "put ${dir} before ${here} in QEV_ALL_DIRS")
    endif()
  endforeach()
  foreach(dir IN LISTS U_NEEDS)
    if(NOT dir IN_LIST QEV_BUILT_DIRS)
      message(FATAL_ERROR "${here} needs ${dir}: add it to QEV_DIRS")
    endif()
  endforeach()
endfunction()

# qev_version_script(TARGET FILE): a shared library exports exactly what the script lists, and
# a name in the script that the library does not define stops the link.
function(qev_version_script target file)
  target_link_options(${target} PRIVATE "-Wl,--version-script=${file}" "-Wl,--no-undefined-version")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${file})
endfunction()
