# The origin derived from the hosted address at configure time: cmake -P origin_test.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/origin.cmake)
set(failures 0)
foreach(case
    "https://app.quelm.example/|https://app.quelm.example"
    "HTTPS://App.QUELM.example:443/x?y#z|https://app.quelm.example"
    "https://app.quelm.example:8443/|https://app.quelm.example:8443"
    "http://Host:80|http://host"
    "http://host:8080/|http://host:8080"
    "https://user:secret@app.quelm.example/|https://app.quelm.example"
    "https://[::1]:443/|https://[::1]")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 url)
  list(GET parts 1 expected)
  quelm_origin_of("${url}" origin)
  if(NOT origin STREQUAL expected)
    message(SEND_ERROR "${url}: ${origin}, expected ${expected}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures EQUAL 0)
  message("7 passed, 0 failed")
endif()
