# One static library per folder of src/, named quillmere_<folder>, linking only the folders below
# it. Each folder gets an include root of its own in the build tree that holds nothing but a link
# to the folder, so a library sees the headers of its own folder and of the libraries it links,
# and an include of a folder above fails to build.

set(QM_LAYER_INCLUDE_DIR ${CMAKE_BINARY_DIR}/layer_include)

# The sanitizer builds compile each library's sources a few to a unit (cmake/unity_units.cmake);
# the window build and the release compile each source alone, so a source that misses an include
# still fails a build. A unit holds the sources of one folder's library only, with that library's
# include folders: an include of a folder above fails in a unit as it does alone.
include(${CMAKE_CURRENT_LIST_DIR}/unity_units.cmake)
if(QUILLMERE_SANITIZE OR QUILLMERE_TSAN)
  set(QM_UNITY_LIBRARIES_DEFAULT ON)
else()
  set(QM_UNITY_LIBRARIES_DEFAULT OFF)
endif()
option(QUILLMERE_UNITY_LIBRARIES "Compile the sources of src/ a few to a unit (a unity build)"
       ${QM_UNITY_LIBRARIES_DEFAULT})
set(QUILLMERE_UNITY_LIBRARIES_BATCH 8 CACHE STRING "At most how many sources of src/ one unit holds")

# The include root of one folder: <build>/layer_include/<folder>/<folder> -> src/<folder>.
function(quillmere_layer_include_root folder out_var)
  set(root ${QM_LAYER_INCLUDE_DIR}/${folder})
  if(NOT EXISTS ${root}/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  set(${out_var} ${root} PARENT_SCOPE)
endfunction()

# quillmere_layer(<folder> [BELOW <folder>...]): the library of src/<folder>, linking the
# libraries of the folders named after BELOW (and, through them, everything under those).
# A folder without sources yet still gets its library, so that the layer order holds from the
# start.
function(quillmere_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 QL "" "" "BELOW")
  quillmere_layer_include_root(${folder} root)
  # A folder's subfolders belong to its library: their headers are included by their path under
  # the folder ("results/calls/call_table.hpp").
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
  if(NOT sources)
    set(placeholder ${QM_LAYER_INCLUDE_DIR}/${folder}_no_sources.cpp)
    if(NOT EXISTS ${placeholder})
      file(WRITE ${placeholder} "// src/${folder} has no sources yet.\n")
    endif()
    set(sources ${placeholder})
  elseif(QUILLMERE_UNITY_LIBRARIES)
    # A source that includes the build's own settings (the generated build_config.hpp: the build
    # folder's resources, the version, the keys) compiles alone: they differ between clones in
    # other folders, and a unit holding them would not come from the compiler cache there.
    set(alone)
    set(united)
    foreach(source IN LISTS sources)
      file(STRINGS ${source} settings REGEX "#include \"build_config\\.hpp\"")
      if(settings)
        list(APPEND alone ${source})
      else()
        list(APPEND united ${source})
      endif()
    endforeach()
    quillmere_unit_sources(quillmere_${folder} ${QUILLMERE_UNITY_LIBRARIES_BATCH}
                           ${CMAKE_BINARY_DIR}/units cmake/unity_units.cmake sources ${united})
    list(APPEND sources ${alone})
  endif()
  set(target quillmere_${folder})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${root})
  foreach(below IN LISTS QL_BELOW)
    target_link_libraries(${target} PUBLIC quillmere_${below})
  endforeach()
  if(NOT folder STREQUAL "platform")
    target_precompile_headers(${target} REUSE_FROM quillmere_platform)
  endif()

  # Every header compiles on its own with what its folder may see: an upward include in a header
  # that no source of its own folder includes fails here too. The checks compile without the
  # precompiled header, which would hand each header the standard, JSON and format headers it
  # forgot to include.
  if(QUILLMERE_CHECK_HEADERS)
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.hpp)
    set(checks)
    foreach(header IN LISTS headers)
      file(RELATIVE_PATH name ${CMAKE_SOURCE_DIR}/src/${folder} ${header})
      string(REGEX REPLACE "\\.hpp$" "" name "${name}")
      set(check ${CMAKE_BINARY_DIR}/header_checks/${folder}/${name}.cpp)
      if(NOT EXISTS ${check})
        file(WRITE ${check} "#include \"${folder}/${name}.hpp\"\n")
      endif()
      list(APPEND checks ${check})
    endforeach()
    if(checks)
      add_library(${target}_headers OBJECT ${checks})
      target_link_libraries(${target}_headers PRIVATE ${target})
      set_target_properties(${target}_headers PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
    endif()
  endif()
endfunction()

# quillmere_layer_probe(<folder> <allowed> <header>): a test that compiles, with the include
# folders of src/<folder>'s library, a file including the header <allowed> (which the folder may
# see) and then <header> of a folder that it must not see; it passes when the compiler finds the
# first and cannot find the second.
function(quillmere_layer_probe folder allowed header)
  string(MAKE_C_IDENTIFIER "${folder}_sees_${header}" name)
  set(source ${CMAKE_BINARY_DIR}/layer_probes/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${allowed}\"\n#include \"${header}\"\n")
  # The include folders of the library and of everything it links, taken without a dependency
  # on the library itself: building the probe during the tests must build nothing else (the
  # bundle's resources are laid out afresh by any build that reaches them).
  add_library(probe_${name} OBJECT EXCLUDE_FROM_ALL ${source})
  target_include_directories(probe_${name} PRIVATE
    $<TARGET_PROPERTY:quillmere_${folder},INTERFACE_INCLUDE_DIRECTORIES>)
  add_test(NAME LayerOrder.${folder}_cannot_include_${name}
           COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target probe_${name})
  string(REPLACE "." "\\." header_pattern "${header}")
  set_tests_properties(LayerOrder.${folder}_cannot_include_${name} PROPERTIES
    PASS_REGULAR_EXPRESSION "${header_pattern}: No such file or directory"
    RESOURCE_LOCK layer_probe_build)
endfunction()
