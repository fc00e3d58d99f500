# Writes the agent's source revision into a header, touching it only when the revision changes.
# Usage: cmake -DSRC=<source dir> -DOUT=<header> -P version.cmake
execute_process(COMMAND git -C "${SRC}" rev-parse HEAD
  OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT rev MATCHES "^[0-9a-f]+$")
  set(rev "0000000000000000000000000000000000000000")
endif()
set(text "// Generated at build time from the source revision.\n#pragma once\ninline constexpr char kAgentCommitNo[] = \"${rev}\";\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE "${OUT}" "${text}")
endif()
