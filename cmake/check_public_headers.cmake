cmake_minimum_required(VERSION 3.20)
# Compiles every header of <INCLUDE_DIR>/xr1 alone as C++17, C++20 and C11
# (warnings as errors, pedantic), with nothing but that directory on the
# include path, and checks what each one includes: its neighbours in xr1/
# and the C/C++ integer and size headers, nothing else.
# -DINCLUDE_DIR=<dir> -DCC=<c compiler> -DCXX=<c++ compiler> -DWORK=<scratch dir>
file(MAKE_DIRECTORY ${WORK})
file(GLOB headers ${INCLUDE_DIR}/xr1/*.h)
if(NOT headers)
  message(FATAL_ERROR "no headers in ${INCLUDE_DIR}/xr1")
endif()
set(allowed_system cstddef cstdint stddef.h stdint.h)
set(failures)

foreach(header ${headers})
  get_filename_component(name ${header} NAME)
  get_filename_component(stem ${header} NAME_WE)

  file(STRINGS ${header} system_includes REGEX "^#include <")
  foreach(line ${system_includes})
    string(REGEX REPLACE "^#include <([^>]*)>.*" "\\1" inc "${line}")
    if(NOT inc IN_LIST allowed_system)
      list(APPEND failures "${name} includes <${inc}>")
    endif()
  endforeach()

  foreach(lang c11 c++17 c++20)
    if(lang STREQUAL "c11")
      set(compiler ${CC})
      set(tu ${WORK}/${stem}.c)
    else()
      set(compiler ${CXX})
      set(tu ${WORK}/${stem}_${lang}.cc)
    endif()
    # The declaration keeps a header of macros alone from being an empty unit.
    file(WRITE ${tu} "#include <xr1/${name}>\ntypedef int header_check_unit;\n")
    execute_process(COMMAND ${compiler} -std=${lang} -Wall -Wextra -Wpedantic -Werror -fsyntax-only
                            -I${INCLUDE_DIR} ${tu}
                    RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
    if(NOT rc EQUAL 0)
      list(APPEND failures "${name} does not compile alone as ${lang}:\n${err}")
    endif()
  endforeach()

  # Quoted includes must resolve inside xr1/.
  execute_process(COMMAND ${CC} -std=c11 -MM -I${INCLUDE_DIR} ${WORK}/${stem}.c
                  RESULT_VARIABLE rc OUTPUT_VARIABLE deps ERROR_QUIET)
  string(REGEX REPLACE "\\\\\n" " " deps "${deps}")
  string(REGEX REPLACE "^[^:]*:" "" deps "${deps}")
  separate_arguments(deps)
  foreach(dep ${deps})
    get_filename_component(dep_dir ${dep} DIRECTORY)
    if(NOT dep STREQUAL "${WORK}/${stem}.c" AND NOT dep_dir STREQUAL "${INCLUDE_DIR}/xr1")
      list(APPEND failures "${name} reaches ${dep}")
    endif()
  endforeach()
endforeach()

if(failures)
  string(REPLACE ";" "\n" text "${failures}")
  message(FATAL_ERROR "${text}")
endif()
list(LENGTH headers n)
message(STATUS "${n} headers checked in ${INCLUDE_DIR}/xr1")
