# Fails when a public header (any file under an include/ folder of the
# project) includes SQLiteCpp or SQLite itself: the database layer stays
# behind the store's own types.
# Usage: cmake -DROOT=<project source folder> -P public_headers_check.cmake
if(NOT ROOT)
  message(FATAL_ERROR "ROOT is not set")
endif()

file(GLOB top LIST_DIRECTORIES true RELATIVE ${ROOT} ${ROOT}/*)
set(headers)
foreach(entry IN LISTS top)
  # Build folders hold copies and generated files, not the project's headers.
  if(entry MATCHES "^(build.*|\\..*)$" OR NOT IS_DIRECTORY ${ROOT}/${entry})
    continue()
  endif()
  file(GLOB_RECURSE found ${ROOT}/${entry}/*)
  foreach(file IN LISTS found)
    if(file MATCHES "/include/")
      list(APPEND headers ${file})
    endif()
  endforeach()
endforeach()

set(offenders)
foreach(header IN LISTS headers)
  file(STRINGS ${header} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](SQLiteCpp/|sqlite3\\.h)")
  if(lines)
    list(APPEND offenders "${header}: ${lines}")
  endif()
endforeach()

list(LENGTH headers checked)
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "public headers include SQLite:\n  ${text}")
endif()
if(checked EQUAL 0)
  message(FATAL_ERROR "no public header found under ${ROOT}")
endif()
message(STATUS "${checked} public headers checked, none includes SQLite")
