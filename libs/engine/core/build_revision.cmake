# Writes OUTPUT with the source revision (12 lower-case hex digits) of
# SOURCE_DIR, zeros outside a git checkout; leaves OUTPUT alone when unchanged.
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short=12 HEAD
  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR NOT revision MATCHES "^[0-9a-f]+$")
  set(revision "000000000000")
endif()
string(SUBSTRING "${revision}000000000000" 0 12 revision)
set(content "// Generated at build time.\nnamespace quarn::engine::core {\nextern const char kSourceRevision[] = \"${revision}\";\n}\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE ${OUTPUT} "${content}")
endif()
