# skarnwold_embed_folder(TARGET FOLDER FUNCTION [PATTERN]) builds a static library TARGET that
# holds every file under FOLDER matching PATTERN (default "*"; its top-level "tests" folder and any
# "node_modules" left out), compiled in as byte arrays, and defines
# `std::span<const PageAsset> skarnwold::FUNCTION()` (shell/assets.h).
# The files are found when CMake configures; CONFIGURE_DEPENDS makes a build notice added or
# removed files, so a new page file needs no CMake edit. A missing folder gives an empty table.
function(skarnwold_embed_folder target folder function)
  set(pattern "*")
  if(ARGC GREATER 3)
    set(pattern "${ARGV3}")
  endif()
  file(GLOB_RECURSE found CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/${pattern}")
  set(files)
  foreach(file IN LISTS found)
    file(RELATIVE_PATH relative "${folder}" "${file}")
    if(relative MATCHES "^tests/" OR relative MATCHES "(^|/)node_modules/")
      continue()
    endif()
    list(APPEND files "${file}")
  endforeach()
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DOUTPUT=${output} -DFUNCTION=${function}
            "-DFILES=${files}" -P "${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake"
    DEPENDS ${files} "${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake"
    COMMENT "Embedding ${folder}"
    VERBATIM)
  add_library(${target} STATIC "${output}")
  target_link_libraries(${target} PUBLIC skarnwold_assets)
endfunction()
