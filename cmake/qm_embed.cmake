# qm_embed(target symbol file): compiles the bytes of `file` into `target` as
# `extern const unsigned char symbol[]` and `extern const std::size_t symbol_size`.
function(qm_embed target symbol file)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cc)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYMBOL=${symbol} -P ${PROJECT_SOURCE_DIR}/cmake/qm_embed_run.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/qm_embed_run.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
