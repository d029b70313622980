# quelm_origin_of(<url> <out-variable>): the origin of an http(s) address as a browser writes it in
# an Origin header: scheme and host in lower case, no user information, no default port. Pages of
# "HTTPS://App.Example:443/" send "https://app.example", which the print service compares exactly.
function(quelm_origin_of url out)
  if(NOT url MATCHES "^([A-Za-z][A-Za-z0-9+.-]*)://([^/?#]*@)?([^/?#]+)")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  string(TOLOWER "${CMAKE_MATCH_1}" scheme)
  string(TOLOWER "${CMAKE_MATCH_3}" authority)
  if(scheme STREQUAL "https")
    string(REGEX REPLACE ":443$" "" authority "${authority}")
  elseif(scheme STREQUAL "http")
    string(REGEX REPLACE ":80$" "" authority "${authority}")
  endif()
  set(${out} "${scheme}://${authority}" PARENT_SCOPE)
endfunction()
