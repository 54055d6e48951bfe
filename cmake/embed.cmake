# Writes OUT, a C++ file whose function NAMESPACE::FUNC() returns the bytes of IN.
file(READ ${IN} text)
string(FIND "${text}" ")kbdoc\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string delimiter")
endif()
file(WRITE ${OUT}.tmp "// Generated from ${IN}; do not edit.\n#include <string_view>\nnamespace ${NAMESPACE} {\nstd::string_view ${FUNC}() {\n  return R\"kbdoc(${text})kbdoc\";\n}\n}  // namespace ${NAMESPACE}\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
