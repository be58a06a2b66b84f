# Writes version.cpp with Version and BuildTime; rewrites it only on change
# of the version so that an unchanged tree does not relink every build.
execute_process(
  COMMAND git describe --tags --always --dirty
  WORKING_DIRECTORY ${SRC_DIR}
  OUTPUT_VARIABLE version
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR version STREQUAL "")
  set(version "dev")
endif()
string(TIMESTAMP build_time "%Y-%m-%dT%H:%M:%SZ" UTC)
set(content "// Generated at build time.\n#include \"common/version.hpp\"\nnamespace postwick {\nconst char* const Version = \"${version}\";\nconst char* const BuildTime = \"${build_time}\";\n}\n")
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
string(REGEX REPLACE "BuildTime = \"[^\"]*\"" "" old_stripped "${old}")
string(REGEX REPLACE "BuildTime = \"[^\"]*\"" "" new_stripped "${content}")
if(NOT old_stripped STREQUAL new_stripped)
  file(WRITE ${OUT} "${content}")
endif()
