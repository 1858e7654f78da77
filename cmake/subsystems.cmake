# The layers of src/: one static library per subsystem, linked downwards only
# (platform; channel and package; protocol; ports; ui; app; cli).
#
# Code includes every header as "subsystem/file.h". Each library's include
# root holds only its own folder (a link to it in the build tree), so a file
# finds the headers of exactly the subsystems its library links: an include
# that points up does not resolve. check_layers.py reads the #include lines of
# all of src/ as part of the build too, including the files that one tree
# does not compile (the Win32 files in a Linux tree and back), and names the
# file and line of every upward include.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

file(GLOB_RECURSE _korvel_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*)
set(_korvel_layer_stamp ${PROJECT_BINARY_DIR}/layer_check.stamp)
add_custom_command(OUTPUT ${_korvel_layer_stamp}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_layers.py ${PROJECT_SOURCE_DIR}/src
          ${_korvel_layer_stamp}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/check_layers.py ${_korvel_sources}
  COMMENT "Checking that the includes of src/ point down only"
  VERBATIM)
add_custom_target(korvel_layer_check ALL DEPENDS ${_korvel_layer_stamp})

# korvel_subsystem(NAME src...): the library korvel_NAME of the subsystem in
# the current folder, with that folder as NAME/ in its public include root.
# Link the subsystems it builds on PUBLIC with target_link_libraries.
function(korvel_subsystem name)
  add_library(korvel_${name} STATIC ${ARGN})
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${name} SYMBOLIC)
  target_include_directories(korvel_${name} PUBLIC ${root})
  # The list of upward includes comes before the compiler's first
  # "No such file".
  add_dependencies(korvel_${name} korvel_layer_check)
endfunction()
