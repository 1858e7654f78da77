# Adds every direct subdirectory of the current source directory that has a
# CMakeLists.txt, in name order, so a new subsystem, tool, test, benchmark or
# fuzz area needs no registration. Below the top level, every folder adds its
# subfolders this way; a folder that builds only on one system returns early.
function(korvel_add_subdirectories)
  file(GLOB _entries LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(d ${_entries})
    if(IS_DIRECTORY ${d} AND EXISTS ${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()
