# Writes OUT from IN with the version and the current commit. Runs at every
# build; the file is rewritten only when its text changes, so an unchanged
# commit rebuilds nothing.
set(KB_COMMIT unknown)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
    WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE commit RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND commit)
    set(KB_COMMIT ${commit})
    execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
      WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE dirty RESULT_VARIABLE rc2 ERROR_QUIET)
    if(rc2 EQUAL 0 AND dirty)
      set(KB_COMMIT "${KB_COMMIT}-dirty")
    endif()
  endif()
endif()
configure_file(${IN} ${OUT} @ONLY)
