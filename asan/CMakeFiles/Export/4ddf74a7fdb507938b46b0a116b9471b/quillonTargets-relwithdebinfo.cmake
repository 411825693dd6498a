#----------------------------------------------------------------
# Generated CMake target import file for configuration "RelWithDebInfo".
#----------------------------------------------------------------

# Commands may need to know the format version.
set(CMAKE_IMPORT_FILE_VERSION 1)

# Import target "quillon::quillon_db" for configuration "RelWithDebInfo"
set_property(TARGET quillon::quillon_db APPEND PROPERTY IMPORTED_CONFIGURATIONS RELWITHDEBINFO)
set_target_properties(quillon::quillon_db PROPERTIES
  IMPORTED_LINK_INTERFACE_LANGUAGES_RELWITHDEBINFO "CXX"
  IMPORTED_LOCATION_RELWITHDEBINFO "${_IMPORT_PREFIX}/lib/libquillon_db.a"
  )

list(APPEND _cmake_import_check_targets quillon::quillon_db )
list(APPEND _cmake_import_check_files_for_quillon::quillon_db "${_IMPORT_PREFIX}/lib/libquillon_db.a" )

# Commands beyond this point should not need to know the version.
set(CMAKE_IMPORT_FILE_VERSION)
