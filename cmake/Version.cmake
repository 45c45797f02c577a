# The version text is fixed when the project is configured:
# v<major>.<minor>.<patch>.<build>-<yyyy-mm-dd>-<short revision>.
set(FERROW_VERSION_NUMBERS "1.0.0.0")
string(TIMESTAMP FERROW_BUILD_DATE "%Y-%m-%d")
execute_process(
  COMMAND git rev-parse --short HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE FERROW_REVISION
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE _ferrow_git_rc)
if(NOT _ferrow_git_rc EQUAL 0 OR FERROW_REVISION STREQUAL "")
  set(FERROW_REVISION "unknown")
endif()
set(FERROW_VERSION "v${FERROW_VERSION_NUMBERS}-${FERROW_BUILD_DATE}-${FERROW_REVISION}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/version.h.in ${CMAKE_BINARY_DIR}/generated/ferrow_version.h @ONLY)
