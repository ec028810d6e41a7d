# The strict reader of back-end answers, on its own and against a strict reference reader.
target_sources(tidewend_core PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tidewend_answer.cpp)
qev_add_gtest(tidewend_answer_tests SOURCES tests/tidewend_answer_test.cpp LIBS tidewend_core)
qev_add_fuzzer(tidewend_answer_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/tidewend_answer_fuzz.cpp
  LIBS tidewend_core CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/tidewend_answer_fuzz)
# Where answers end: generated answers from a hostile back end, passed through tidewend and
# judged against h11 reading them as a client.
if(TIDEWEND_SYSTEM_PYTHON3)
  add_test(NAME TidewendFraming.AnswersEndWhereAStrictReaderEndsThem
    COMMAND ${TIDEWEND_SYSTEM_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/tests/answer_diff.py $<TARGET_FILE:tidewend>)
  set_tests_properties(TidewendFraming.AnswersEndWhereAStrictReaderEndsThem PROPERTIES TIMEOUT 120)
endif()
