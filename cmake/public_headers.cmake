# The installed headers of the codec library, made from the tree's own at
# configure time: includes of other public headers become relative to
# include/xr1/, and the blocks fenced by "BEGIN LIBRARY-INTERNAL" and
# "END LIBRARY-INTERNAL" lines are left out. Configuring fails when a
# public header would still include anything of the tree besides them.
#
# Sets ZEB_PUBLIC_INCLUDE_DIR (holds xr1/) and ZEB_PUBLIC_HEADERS.

set(ZEB_PUBLIC_HEADER_SOURCES
  codec_api/linkage.h
  platform/status.h
  codec_api/image_desc.h
  codec_api/enc_config.h
  codec_api/codec_interface.h
  codec_api/encoder_iface.h
  codec_api/decoder_iface.h)

set(ZEB_PUBLIC_INCLUDE_DIR ${CMAKE_BINARY_DIR}/include)
set(ZEB_PUBLIC_HEADERS)
set(public_names)
foreach(src ${ZEB_PUBLIC_HEADER_SOURCES})
  get_filename_component(name ${src} NAME)
  list(APPEND public_names ${name})
endforeach()

foreach(src ${ZEB_PUBLIC_HEADER_SOURCES})
  get_filename_component(name ${src} NAME)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${src})
  file(READ ${CMAKE_SOURCE_DIR}/${src} text)

  # Drop the fenced blocks, markers included.
  while(TRUE)
    string(FIND "${text}" "// BEGIN LIBRARY-INTERNAL" begin)
    if(begin EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${text}" ${begin} -1 rest)
    string(FIND "${rest}" "// END LIBRARY-INTERNAL\n" end)
    if(end EQUAL -1)
      message(FATAL_ERROR "${src}: LIBRARY-INTERNAL block without its END line")
    endif()
    string(LENGTH "// END LIBRARY-INTERNAL\n" marker_len)
    math(EXPR after "${begin} + ${end} + ${marker_len}")
    string(SUBSTRING "${text}" 0 ${begin} head)
    string(SUBSTRING "${text}" ${after} -1 tail)
    set(text "${head}${tail}")
  endwhile()

  # Tree paths of public headers become names beside this one.
  string(REGEX REPLACE "#include \"(codec_api|platform)/([a-z_]+\\.h)\"" "#include \"\\2\"" text "${text}")
  string(REGEX MATCHALL "#include \"[^\"]*\"" includes "${text}")
  foreach(inc ${includes})
    string(REGEX REPLACE "#include \"([^\"]*)\"" "\\1" target "${inc}")
    if(NOT target IN_LIST public_names)
      message(FATAL_ERROR "${src}: public header includes ${target}, which is not installed")
    endif()
  endforeach()

  set(out ${ZEB_PUBLIC_INCLUDE_DIR}/xr1/${name})
  # Rewritten only on change, so that a reconfigure rebuilds nothing.
  file(CONFIGURE OUTPUT ${out} CONTENT "${text}" @ONLY NEWLINE_STYLE UNIX)
  list(APPEND ZEB_PUBLIC_HEADERS ${out})
endforeach()
