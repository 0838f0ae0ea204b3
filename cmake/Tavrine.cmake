# Shared flags for every project target.
add_library(tavrine_flags INTERFACE)
target_compile_options(tavrine_flags INTERFACE -Wall -Wextra -Wpedantic)
if(TAVRINE_SANITIZE)
  target_compile_options(tavrine_flags INTERFACE
    -fsanitize=${TAVRINE_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(tavrine_flags INTERFACE -fsanitize=${TAVRINE_SANITIZE})
endif()
# Keep debug builds quick to compile and link: Asio templates make full
# debug info very large. Sanitizer builds skip optimisation, which halves
# their compile time; the tests stay fast enough under it.
if(TAVRINE_SANITIZE)
  set(CMAKE_CXX_FLAGS_DEBUG "-O0 -g1")
else()
  set(CMAKE_CXX_FLAGS_DEBUG "-O1 -g1")
endif()

# One precompiled Asio header, built once and reused by every target that
# uses Asio coroutines (each compiling its own costs ~10 s a target).
set(TAVRINE_ASIO_PCH <asio.hpp> <asio/experimental/awaitable_operators.hpp>
    <asio/experimental/channel.hpp> <asio/experimental/as_tuple.hpp>)
add_library(tavrine_asio_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_link_libraries(tavrine_asio_pch PUBLIC tavrine_flags tavrine_asio)
target_compile_options(tavrine_asio_pch PUBLIC -Wno-mismatched-new-delete)
target_precompile_headers(tavrine_asio_pch PRIVATE ${TAVRINE_ASIO_PCH})

function(tavrine_use_asio_pch name)
  # g++ 12 wrongly flags Asio's coroutine frame allocator.
  target_compile_options(${name} PRIVATE -Wno-mismatched-new-delete)
  target_precompile_headers(${name} REUSE_FROM tavrine_asio_pch)
endfunction()

# tavrine_library(<name> [DEPS ...] [PRIVATE_DEPS ...] [ASIO])
# Sources: every src/**/*.cpp; public headers: include/.
function(tavrine_library name)
  cmake_parse_arguments(ARG "ASIO" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} tavrine_flags PRIVATE ${ARG_PRIVATE_DEPS})
  if(ARG_ASIO)
    target_link_libraries(${name} PUBLIC tavrine_asio)
    tavrine_use_asio_pch(${name})
  endif()
endfunction()

# The cases under the label "desktop" each run on a private session bus of
# their own (dbus-run-session), where they meet stand-in desktop services.
# Without the program they run as they are and skip what needs a bus.
find_program(DBUS_RUN_SESSION dbus-run-session)
if(DBUS_RUN_SESSION)
  set(TAVRINE_LABEL_WRAPPER_desktop ${DBUS_RUN_SESSION} --)
endif()

# tavrine_test(<name> SOURCES ... [LIBS ...] LABELS ... [TIMEOUT s] [ASIO]
#              [WRAPPER command...])
# One GoogleTest executable; every test case becomes a CTest entry, run
# through WRAPPER when one is given.
function(tavrine_test name)
  cmake_parse_arguments(ARG "ASIO" "TIMEOUT" "SOURCES;LIBS;LABELS;WRAPPER" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_WRAPPER)
    # gtest_discover_tests lists and runs the cases through it.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${ARG_WRAPPER})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tavrine_flags GTest::gtest GTest::gmock GTest::gtest_main)
  if(ARG_ASIO)
    target_link_libraries(${name} PRIVATE tavrine_asio)
    tavrine_use_asio_pch(${name})
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# tavrine_labelled_tests(<prefix> LIBS ... [ASIO])
# Every folder tests/<label>/ with *_test.cpp files becomes one executable
# <prefix>_<label>_tests whose cases carry the CTest label <label>. Lets
# several areas of one library keep their own labels. A label with a
# TAVRINE_LABEL_WRAPPER_<label> runs its cases through that command.
function(tavrine_labelled_tests prefix)
  cmake_parse_arguments(ARG "ASIO" "TIMEOUT" "LIBS" ${ARGN})
  file(GLOB dirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/tests/*)
  foreach(dir IN LISTS dirs)
    if(IS_DIRECTORY ${dir})
      get_filename_component(label ${dir} NAME)
      file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
      if(srcs)
        set(extra)
        if(ARG_ASIO)
          set(extra ASIO)
        endif()
        if(ARG_TIMEOUT)
          list(APPEND extra TIMEOUT ${ARG_TIMEOUT})
        endif()
        if(DEFINED TAVRINE_LABEL_WRAPPER_${label})
          list(APPEND extra WRAPPER ${TAVRINE_LABEL_WRAPPER_${label}})
        endif()
        tavrine_test(${prefix}_${label}_tests SOURCES ${srcs} LIBS ${ARG_LIBS} LABELS ${label} ${extra})
      endif()
    endif()
  endforeach()
endfunction()

# Links only those of the named targets that this configuration has.
function(tavrine_link_existing target scope)
  foreach(dep IN LISTS ARGN)
    if(TARGET ${dep})
      target_link_libraries(${target} ${scope} ${dep})
    endif()
  endforeach()
endfunction()
