cmake_minimum_required(VERSION 3.20)
# Fails when docs/<program>.1 differs from what the generator makes now.
# -DGENERATOR=<man_pages> -DDOCS=<docs dir> -DWORK=<scratch dir>
file(MAKE_DIRECTORY ${WORK})
set(stale)
foreach(program zebenc zebdec)
  execute_process(COMMAND ${GENERATOR} ${program} OUTPUT_FILE ${WORK}/${program}.1 RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${GENERATOR} ${program} failed (${rc})")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/${program}.1 ${DOCS}/${program}.1
                  RESULT_VARIABLE differs)
  if(differs)
    list(APPEND stale ${program}.1)
  endif()
endforeach()
if(stale)
  message(FATAL_ERROR "out of date: ${stale} (the option tables changed); run scripts/man_pages.sh")
endif()
