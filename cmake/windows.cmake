# What the Windows build takes in place of Debian's native packages: the header-only libraries
# through a private include folder (never /usr/include itself, whose glibc headers break the
# cross compiler's), and the two libraries that scripts/deps.sh cross-builds into its cache.
set(QUELM_MINGW_PREFIX "/var/cache/quelm/mingw-w64/prefix" CACHE PATH
    "Prefix of the cross-built libsodium and libarchive (scripts/deps.sh windows)")
if(NOT EXISTS ${QUELM_MINGW_PREFIX}/lib/libsodium.a OR
   NOT EXISTS ${QUELM_MINGW_PREFIX}/lib/libarchive.a)
  message(FATAL_ERROR "No cross-built libraries in ${QUELM_MINGW_PREFIX}: run scripts/deps.sh windows")
endif()

set(header_folder ${CMAKE_BINARY_DIR}/third-party-include)
file(MAKE_DIRECTORY ${header_folder})
foreach(library boost fmt nlohmann)
  if(NOT EXISTS ${header_folder}/${library})
    file(CREATE_LINK /usr/include/${library} ${header_folder}/${library} SYMBOLIC)
  endif()
endforeach()

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${header_folder}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${header_folder}
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${header_folder})

add_library(quelm::sodium STATIC IMPORTED)
set_target_properties(quelm::sodium PROPERTIES
  IMPORTED_LOCATION ${QUELM_MINGW_PREFIX}/lib/libsodium.a
  INTERFACE_INCLUDE_DIRECTORIES ${QUELM_MINGW_PREFIX}/include
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
add_library(quelm::archive STATIC IMPORTED)
set_target_properties(quelm::archive PROPERTIES
  IMPORTED_LOCATION ${QUELM_MINGW_PREFIX}/lib/libarchive.a
  INTERFACE_INCLUDE_DIRECTORIES ${QUELM_MINGW_PREFIX}/include
  INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC
  INTERFACE_LINK_LIBRARIES /usr/x86_64-w64-mingw32/lib/libz.a)

# Wide (UTF-16) system calls only; the program's own texts stay UTF-8.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00)
# One self-contained executable that imports system DLLs only.
add_link_options(-static)

# Every test executable runs under Wine in the build's own prefix (see cmake/wine-run.sh). The
# test command starts that prefix's server before CTest runs.
set(QUELM_WINEPREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh ${QUELM_WINEPREFIX})
