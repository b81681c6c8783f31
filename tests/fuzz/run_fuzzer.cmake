# Builds the client protocol fuzzer with clang++ and runs it for SECONDS seconds on a copy of the seeds.
set(fuzzer ${WORK_DIR}/client_protocol_fuzzer)
set(corpus ${WORK_DIR}/corpus)
# QT_CFLAGS and QT_LIBS arrive as lists, as pkg-config's results are.

execute_process(
  COMMAND ${CLANGXX} -std=c++20 -O1 -g -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
          -Wall -Wextra -I${SOURCE_DIR}/src ${QT_CFLAGS}
          ${SOURCE_DIR}/tests/fuzz/client_protocol_fuzzer.cpp ${SOURCE_DIR}/src/skype/client_protocol.cpp
          ${QT_LIBS} -o ${fuzzer}
  RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "the fuzzer did not build")
endif()

file(REMOVE_RECURSE ${corpus})
file(COPY ${SOURCE_DIR}/tests/fuzz/seeds/ DESTINATION ${corpus})
execute_process(
  COMMAND ${fuzzer} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048 -max_len=4096
          -dict=${SOURCE_DIR}/tests/fuzz/dictionary.txt -print_final_stats=1 -artifact_prefix=${WORK_DIR}/
          ${corpus}
  RESULT_VARIABLE ran)
if(NOT ran EQUAL 0)
  message(FATAL_ERROR "the fuzzer found a fault (exit ${ran}); the input is in ${WORK_DIR}/crash-* or timeout-*")
endif()
