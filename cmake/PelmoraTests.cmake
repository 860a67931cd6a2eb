# PELMORA_TEST_CODE_O0: the test executables' own sources compile without
# optimisation (about a third faster to build); the code under test keeps the
# tree's flags.
option(PELMORA_TEST_CODE_O0 "Compile the test sources with -O0" OFF)
# pelmora_test_options(<target>): what every test executable gets. CTest (and
# the test discovery) runs it through scripts/time_limit.sh: with
# PELMORA_TEST_LIMIT set, a test past that many seconds has each thread's stack
# printed before it is killed. Its temporary files: tests/support/temp_paths.h.
function(pelmora_test_options target)
  if(PELMORA_TEST_CODE_O0)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/time_limit.sh)
  target_link_libraries(${target} PRIVATE pelmora_temp_paths)
endfunction()

# pelmora_add_gtests(<glob> LIBS <libs...>)
# One test executable per matching source file; every test case runs in its own
# process under CTest. Files named *_mt_test.cpp carry the label "threaded" and
# are the ones the ThreadSanitizer build runs.
function(pelmora_add_gtests pattern)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${pattern})
  foreach(src IN LISTS sources)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    pelmora_test_options(${name})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    set(labels unit)
    if(name MATCHES "_mt_test$")
      set(labels threaded)
      set_property(GLOBAL APPEND PROPERTY PELMORA_THREADED_TESTS ${name})
    endif()
    gtest_discover_tests(${name}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES LABELS "${labels}"
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()

# pelmora_area_library(<name> SOURCES <globs...> DEPS <libs...>)
# A static part of a library, built from the files its globs find. An area with
# no sources yet becomes an interface target so that dependants still configure.
function(pelmora_area_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(sources "")
  foreach(pattern IN LISTS ARG_SOURCES)
    file(GLOB found CONFIGURE_DEPENDS ${pattern})
    list(APPEND sources ${found})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# pelmora_threaded_tests_target(): the target "threaded_tests" builds only the
# threaded test executables and the libraries they load at run time, so the
# ThreadSanitizer tree need not build everything else.
function(pelmora_threaded_tests_target)
  get_property(tests GLOBAL PROPERTY PELMORA_THREADED_TESTS)
  add_custom_target(threaded_tests)
  foreach(t IN LISTS tests)
    add_dependencies(threaded_tests ${t})
  endforeach()
  foreach(lib okFrontPanel PelmoraAmp PelmoraQRF)
    if(TARGET ${lib})
      add_dependencies(threaded_tests ${lib})
    endif()
  endforeach()
endfunction()
