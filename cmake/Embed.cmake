# ov_embed(TARGET target NAME name [BASE dir] FILES file...)
#
# Compiles the files into `target`. Sources of the target (and of whatever links
# it) include "embedded/<name>.h" and look files up by their path relative to
# BASE (default: the calling folder), written with '/':
#   ov::embedded::<name>::find("orvik.ico")  -> std::optional<std::span<const unsigned char>>
#   ov::embedded::<name>::files()            -> every file, in the order given
# FILES may be relative to BASE or absolute (inside BASE); generated files work
# too, as long as the target that makes them is built first.
function(ov_embed)
  cmake_parse_arguments(E "" "TARGET;NAME;BASE" "FILES" ${ARGN})
  if(NOT E_TARGET OR NOT E_NAME)
    message(FATAL_ERROR "ov_embed: TARGET and NAME are required")
  endif()
  if(NOT E_BASE)
    set(E_BASE ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(files)
  foreach(f IN LISTS E_FILES)
    cmake_path(ABSOLUTE_PATH f BASE_DIRECTORY ${E_BASE} NORMALIZE OUTPUT_VARIABLE abs)
    list(APPEND files ${abs})
  endforeach()
  set(out ${PROJECT_BINARY_DIR}/generated/embedded)
  add_custom_command(
    OUTPUT ${out}/${E_NAME}.h ${out}/${E_NAME}.cpp
    COMMAND ${OV_EMBED_TOOL} ${E_NAME} ${out} ${E_BASE} ${files}
    DEPENDS ov_embed_tool ${OV_EMBED_TOOL} ${files}
    COMMENT "Embedding ${E_NAME}"
    VERBATIM)
  # A target of its own, built first: Makefile builds learn that a source includes
  # the generated header only after its first compile.
  add_custom_target(ov_embed_${E_NAME} DEPENDS ${out}/${E_NAME}.h ${out}/${E_NAME}.cpp)
  add_dependencies(${E_TARGET} ov_embed_${E_NAME})
  target_sources(${E_TARGET} PRIVATE ${out}/${E_NAME}.cpp ${out}/${E_NAME}.h)
  target_include_directories(${E_TARGET} PUBLIC ${PROJECT_BINARY_DIR}/generated)
endfunction()

# The tool itself. A cross build makes its own for the build machine (Windows.cmake).
if(NOT CMAKE_CROSSCOMPILING)
  add_executable(ov_embed_tool ${PROJECT_SOURCE_DIR}/tools/embed.cpp)
  set(OV_EMBED_TOOL $<TARGET_FILE:ov_embed_tool>)
endif()
