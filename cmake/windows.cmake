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

add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES
  IMPORTED_LOCATION /usr/x86_64-w64-mingw32/lib/libz.a)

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
  INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)

# The web view's SDK, fetched from NuGet by scripts/webview2-sdk.sh: WebView2.h for the sources,
# and the loader DLL that an executable hosting the web view ships beside itself (the package's
# static loader library is for MSVC only). Name interfaces by the header's IID_ constants: MinGW's
# __uuidof knows only interfaces declared with __CRT_UUID_DECL, and WebView2.h declares none.
set(QUELM_WEBVIEW2_SDK "/var/cache/quelm/webview2/sdk" CACHE PATH
    "Folder of the WebView2 SDK's header and loader DLL (scripts/deps.sh windows)")
set(QUELM_WEBVIEW2_LOADER ${QUELM_WEBVIEW2_SDK}/x64/WebView2Loader.dll)
if(NOT EXISTS ${QUELM_WEBVIEW2_SDK}/include/WebView2.h OR NOT EXISTS ${QUELM_WEBVIEW2_LOADER} OR
   NOT EXISTS ${QUELM_WEBVIEW2_SDK}/VERSION)
  message(FATAL_ERROR "No WebView2 SDK in ${QUELM_WEBVIEW2_SDK}: run scripts/deps.sh windows")
endif()
file(STRINGS ${QUELM_WEBVIEW2_SDK}/VERSION QUELM_WEBVIEW2_VERSION LIMIT_COUNT 1)
message(STATUS "WebView2 SDK ${QUELM_WEBVIEW2_VERSION}: ${QUELM_WEBVIEW2_SDK}")

# WebView2.h includes "EventToken.h", which MinGW-w64 ships as eventtoken.h: a case-sensitive file
# system finds it only through a header of that name.
set(webview2_compat_folder ${CMAKE_BINARY_DIR}/webview2-compat-include)
file(CONFIGURE OUTPUT ${webview2_compat_folder}/EventToken.h CONTENT "#include <eventtoken.h>\n")
add_library(quelm::webview2 INTERFACE IMPORTED)
set_target_properties(quelm::webview2 PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${QUELM_WEBVIEW2_SDK}/include;${webview2_compat_folder}")

# quelm_ship_webview2_loader(<target>): puts WebView2Loader.dll beside the target's executable
# after each link, where the program loads it from.
function(quelm_ship_webview2_loader target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QUELM_WEBVIEW2_LOADER}
            $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()

# The executable's icon, version information and manifest are compiled by windres.
enable_language(RC)

# Wide (UTF-16) system calls only; the program's own texts stay UTF-8.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00)
# One self-contained executable that imports system DLLs only.
add_link_options(-static)

# Every test executable runs under Wine in the build's own prefix (see cmake/wine-run.sh). The
# test command starts that prefix's server before CTest runs.
set(QUELM_WINEPREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh ${QUELM_WINEPREFIX})
