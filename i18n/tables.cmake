# The table-driven converters, the generator of their converter files, the files themselves
# (written at build time from the C library's iconv tables) and their tests.
target_sources(i18n PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/qnl_table_sbcs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qnl_table_dbcs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qnl_table_mbcs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qnl_table_ebcdic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qnl_table_gb18030.cpp)

add_executable(qnlgenconv ${CMAKE_CURRENT_LIST_DIR}/tools/qnlgenconv.cpp)
target_include_directories(qnlgenconv PRIVATE ${PROJECT_SOURCE_DIR})

# The data folder the library searches (QNLDIR or qnl_set_dir): converters sit in its codeset/.
set(QNL_CONVERTER_DIR ${CMAKE_CURRENT_BINARY_DIR}/qnldata)
set_property(GLOBAL PROPERTY QNL_CONVERTER_DIR ${QNL_CONVERTER_DIR})

# file name, layout, iconv name
set(qnl_converter_list
  CP1252 sbcs CP1252
  ISO88591 sbcs ISO-8859-1
  ISO885915 sbcs ISO-8859-15
  CP437 sbcs CP437
  CP850 sbcs CP850
  CP037 ebcdic IBM037
  CP1047 ebcdic IBM1047
  CP932 dbcs CP932
  GBK dbcs GBK
  BIG5 dbcs BIG5
  EUCKR dbcs EUC-KR
  EUCJP mbcs EUC-JP
  CP939 ebcdic-mixed IBM939
  GB18030 gb18030 GB18030)
# Windows code-page numbers (what the "OS" name gives) as redirections to the files above.
set(qnl_redirect_list
  1252 CP1252  28591 ISO88591  28605 ISO885915  437 CP437  850 CP850  37 CP037  1047 CP1047
  932 CP932  936 GBK  950 BIG5  51949 EUCKR  20932 EUCJP  939 CP939  54936 GB18030)

set(qnl_converter_files "")
set(qnl_converter_names "")
list(LENGTH qnl_converter_list n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 3)
  math(EXPR j "${i} + 1")
  math(EXPR k "${i} + 2")
  list(GET qnl_converter_list ${i} name)
  list(GET qnl_converter_list ${j} layout)
  list(GET qnl_converter_list ${k} charset)
  set(out ${QNL_CONVERTER_DIR}/codeset/${name})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QNL_CONVERTER_DIR}/codeset
    COMMAND qnlgenconv --type ${layout} --iconv ${charset} --name ${name} -o ${out}
    DEPENDS qnlgenconv
    COMMENT "Writing converter file ${name} from iconv ${charset}"
    VERBATIM)
  list(APPEND qnl_converter_files ${out})
  list(APPEND qnl_converter_names ${name})
endforeach()
list(LENGTH qnl_redirect_list n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET qnl_redirect_list ${i} name)
  list(GET qnl_redirect_list ${j} target)
  set(out ${QNL_CONVERTER_DIR}/codeset/${name})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QNL_CONVERTER_DIR}/codeset
    COMMAND qnlgenconv --redirect ${target} -o ${out}
    DEPENDS qnlgenconv
    VERBATIM)
  list(APPEND qnl_converter_files ${out})
endforeach()
add_custom_target(qnl_converters ALL DEPENDS ${qnl_converter_files})
install(FILES ${qnl_converter_files} DESTINATION nls/codeset)

string(REPLACE ";" "," qnl_converter_names_csv "${qnl_converter_names}")
qev_add_gtest(i18n_table_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/qnl_table_fixture_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/qnl_table_rules_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/qnl_table_iconv_test.cpp
  LIBS i18n)
add_dependencies(i18n_table_tests qnl_converters)
target_compile_definitions(i18n_table_tests PRIVATE
  QNL_CONVERTER_DIR="${QNL_CONVERTER_DIR}"
  QNL_FIXTURE_DIR="${CMAKE_CURRENT_LIST_DIR}/tests/data/converters"
  QNL_CONVERTER_NAMES="${qnl_converter_names_csv}")
