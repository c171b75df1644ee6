cmake_minimum_required(VERSION 3.20)
# Fails when a source file includes a header of a folder above its own:
# platform < common < entropy < encoder, decoder < codec_api < io < app.
# encoder/ sees of codec_api/ only the configuration record it is built from.
# Only includes that name a file of the tree count (libwebm's common/webmids.h
# is not ours).
# -DSOURCE_DIR=<tree root>
set(allowed_platform  platform)
set(allowed_common    common platform)
set(allowed_entropy   entropy common platform)
set(allowed_encoder   encoder entropy common platform codec_api/enc_config.h)
set(allowed_decoder   decoder entropy common platform)
set(allowed_codec_api codec_api encoder decoder entropy common platform)
set(allowed_io        io codec_api encoder decoder entropy common platform)
set(allowed_app       app io codec_api encoder decoder entropy common platform)
set(layers platform common entropy encoder decoder codec_api io app)

set(violations)
foreach(layer ${layers})
  file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
       ${SOURCE_DIR}/${layer}/*.h ${SOURCE_DIR}/${layer}/*.cc ${SOURCE_DIR}/${layer}/*.c)
  foreach(src ${sources})
    file(STRINGS ${SOURCE_DIR}/${src} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line ${lines})
      if(NOT line MATCHES "#[ \t]*include[ \t]*[\"<]([^\">]+)[\">]")
        continue()
      endif()
      set(inc ${CMAKE_MATCH_1})
      if(NOT EXISTS ${SOURCE_DIR}/${inc} OR NOT inc MATCHES "^([a-z_]+)/")
        continue()
      endif()
      set(folder ${CMAKE_MATCH_1})
      if(NOT folder IN_LIST layers)
        continue()
      endif()
      if(folder IN_LIST allowed_${layer} OR inc IN_LIST allowed_${layer})
        continue()
      endif()
      list(APPEND violations "${src}: ${inc}")
    endforeach()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "includes that point up a layer:\n  ${text}")
endif()
