# ostrel_embed_files(<output.cpp> <function> <base folder> <files...>)
# Generates <output.cpp>, which defines <function>() returning the files' bytes, each
# under "/" + its path relative to the base folder; regenerated when a file changes.
function(ostrel_embed_files output function base)
  set(files ${ARGN})
  string(REPLACE ";" "\\;" file_list "${files}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DFUNCTION=${function} -DBASE=${base} "-DFILES=${file_list}"
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    COMMENT "Embedding ${function}"
    VERBATIM)
endfunction()
