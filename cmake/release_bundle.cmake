# The release bundle (QUILLMERE_RELEASE_BUNDLE=ON; scripts/release builds it): Quillmere.app holds
# everything the program runs with and reads nothing from the build tree, so that it runs after
# being copied anywhere, under any home folder, with the build tree gone.
#   Contents/MacOS/quillmere                     the program, stripped
#   Contents/Resources/python/bin/python3        Debian 12's interpreter, copied (no link)
#   Contents/Resources/python/lib/python3.11/    the part of its standard library the engine uses
#   Contents/Resources/python/engine/            the engine, byte-compiled
#   Contents/Resources/icons/                    icon.png and the hicolor sizes of the launcher
#   Contents/Resources/install/                  the installer and its checks, the launcher entry,
#                                                the metainfo and the releases' public key
# scripts/release gives the date; without it, SOURCE_DATE_EPOCH's day, else today.
set(QM_RELEASE_DATE "" CACHE STRING "Release date in the AppStream metainfo (YYYY-MM-DD; empty: today)")
if(QM_RELEASE_DATE STREQUAL "")
  string(TIMESTAMP QM_RELEASE_DATE "%Y-%m-%d" UTC)
endif()
if(QUILLMERE_VERSION_LABEL MATCHES "-rc\\.")
  set(QM_RELEASE_TYPE development)
else()
  set(QM_RELEASE_TYPE stable)
endif()
find_program(QM_RELEASE_PYTHON NAMES python3.11 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT QM_RELEASE_PYTHON)
  message(FATAL_ERROR "a release bundle carries Debian 12's /usr/bin/python3.11, which is missing")
endif()
set(QM_APP_ID app.quillmere.Quillmere)
set(QM_INSTALL_FILES_DIR ${QM_RESOURCES_DIR}/install)

# The program is stripped.
target_link_options(quillmere PRIVATE -s)

# The Python runtime, laid out again when the engine, the program's inline scripts or the layout
# script change.
file(GLOB QM_ENGINE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/python/engine/*.py)
file(GLOB_RECURSE QM_INLINE_SCRIPT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
set(QM_PYTHON_STAMP ${CMAKE_BINARY_DIR}/python_runtime.stamp)
add_custom_command(OUTPUT ${QM_PYTHON_STAMP}
  COMMAND ${QM_RELEASE_PYTHON} ${CMAKE_SOURCE_DIR}/packaging/python_runtime.py ${CMAKE_SOURCE_DIR}/python/engine
          ${CMAKE_SOURCE_DIR}/src ${QM_RESOURCES_DIR}/python
  COMMAND ${CMAKE_COMMAND} -E touch ${QM_PYTHON_STAMP}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/python_runtime.py ${QM_ENGINE_FILES} ${QM_INLINE_SCRIPT_SOURCES}
  COMMENT "Laying out the bundle's Python runtime"
  VERBATIM)

# The icons: the window's icon.png, and the launcher's at the sizes of the hicolor theme.
pkg_check_modules(QM_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(scale_icon ${CMAKE_SOURCE_DIR}/tools/scale_icon.cpp)
target_link_libraries(scale_icon PRIVATE PkgConfig::QM_PIXBUF)
set(QM_ICONS_STAMP ${CMAKE_BINARY_DIR}/bundle_icons.stamp)
add_custom_command(OUTPUT ${QM_ICONS_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${QM_RESOURCES_DIR}/icons
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QM_RESOURCES_DIR}/icons
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/icons/icon.png ${QM_RESOURCES_DIR}/icons/icon.png
  COMMAND scale_icon ${CMAKE_SOURCE_DIR}/icons/icon.png ${QM_RESOURCES_DIR}/icons/hicolor ${QM_APP_ID}
          16 24 32 48 64 128 256 512
  COMMAND ${CMAKE_COMMAND} -E touch ${QM_ICONS_STAMP}
  DEPENDS scale_icon ${CMAKE_SOURCE_DIR}/icons/icon.png
  COMMENT "Scaling the launcher icons"
  VERBATIM)

# The installer and the launcher files it writes, so that an installed bundle and its updates
# can put them in place, and the public key of the releases, which checks the next archive
# installed over this copy.
configure_file(${CMAKE_SOURCE_DIR}/packaging/${QM_APP_ID}.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/packaging/${QM_APP_ID}.metainfo.xml @ONLY)
set(QM_INSTALL_FILES ${CMAKE_SOURCE_DIR}/packaging/installer ${CMAKE_SOURCE_DIR}/packaging/launcher
    ${CMAKE_SOURCE_DIR}/packaging/bundle_files.py
    ${CMAKE_SOURCE_DIR}/packaging/${QM_APP_ID}.desktop.in ${CMAKE_BINARY_DIR}/packaging/${QM_APP_ID}.metainfo.xml)
set(QM_PUBKEY_FILE ${CMAKE_BINARY_DIR}/packaging/minisign.pub)
if(QUILLMERE_UPDATE_PUBKEY MATCHES "^RW[A-Za-z0-9+/]+=*$")
  file(CONFIGURE OUTPUT ${QM_PUBKEY_FILE}
       CONTENT "untrusted comment: minisign public key of Quillmere's releases\n@QUILLMERE_UPDATE_PUBKEY@\n" @ONLY)
  list(APPEND QM_INSTALL_FILES ${QM_PUBKEY_FILE})
else()
  file(REMOVE ${QM_PUBKEY_FILE})
endif()
set(QM_INSTALL_STAMP ${CMAKE_BINARY_DIR}/bundle_install_files.stamp)
add_custom_command(OUTPUT ${QM_INSTALL_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${QM_INSTALL_FILES_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QM_INSTALL_FILES_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${QM_INSTALL_FILES} ${QM_INSTALL_FILES_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${QM_INSTALL_STAMP}
  DEPENDS ${QM_INSTALL_FILES}
  COMMENT "Copying the installer and the launcher files into the bundle"
  VERBATIM)

add_custom_target(bundle_resources ALL DEPENDS ${QM_PYTHON_STAMP} ${QM_ICONS_STAMP} ${QM_INSTALL_STAMP})
