# quarrydon_embed(<target> SYMBOL <name> INPUTS <file>...) compiles the concatenated bytes of the
# input files into <target> as quarrydon::<name> and quarrydon::<name>_size.
function(quarrydon_embed target)
  cmake_parse_arguments(EMBED "" "SYMBOL" "INPUTS" ${ARGN})
  set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded/${EMBED_SYMBOL}.cpp")
  list(JOIN EMBED_INPUTS "|" joined)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DINPUTS=${joined}" "-DOUTPUT=${output}" "-DSYMBOL=${EMBED_SYMBOL}"
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake"
    DEPENDS ${EMBED_INPUTS} "${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake"
    COMMENT "Embedding ${EMBED_SYMBOL}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()
