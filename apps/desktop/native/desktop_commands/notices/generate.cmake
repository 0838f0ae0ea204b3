# cmake -DPACKAGES="a;b" -DOUTPUT=file -DPRODUCT=name -P generate.cmake
# Writes the notices document from /usr/share/doc/<package>/copyright.
set(doc "# Third-party notices for ${PRODUCT}\n\n")
string(APPEND doc "${PRODUCT} is built with the open-source components below. Each section "
                  "names a component with its version and carries its licence terms as its "
                  "packager ships them.\n\n## Native components\n")
foreach(pkg IN LISTS PACKAGES)
  execute_process(COMMAND dpkg-query -W -f=\${Version} ${pkg}
                  OUTPUT_VARIABLE version RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "notices: the package ${pkg} is not installed")
  endif()
  set(file /usr/share/doc/${pkg}/copyright)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "notices: ${file} is missing")
  endif()
  file(READ ${file} text)
  string(REPLACE "\r" "" text "${text}")
  if(NOT text MATCHES "\n$")
    string(APPEND text "\n")
  endif()
  string(APPEND doc "\n### ${pkg} ${version}\n\nPresent in: the desktop application.\n\n"
                    "~~~~~~~~\n${text}~~~~~~~~\n")
endforeach()
file(WRITE ${OUTPUT} "${doc}")
