# Adds every direct subdirectory of the current source directory that has a
# CMakeLists.txt, so a new test, benchmark or fuzz area needs no registration.
function(korvel_add_subdirectories)
  file(GLOB _entries LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(d ${_entries})
    if(IS_DIRECTORY ${d} AND EXISTS ${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()
