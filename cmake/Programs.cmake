# Helpers that keep a program's CMakeLists to a few lines.
#
#   add_program(NAME SOURCES a.cc b.cc [LIBS lib...] [ALIASES second_name...])
#     Builds build/bin/NAME, installs it into PREFIX/bin (programs under bin/)
#     or PREFIX/sbin (programs under usr.sbin/, host/tools go nowhere), and
#     makes each alias a symbolic link to it. Names in SHADOWED_PROGRAMS
#     go to PRIVATE_DIR/bin instead when PRIVATE_DIR is set.
#
#   add_program_tests(NAME SOURCES t.cc... [LIBS lib...] [PROGRAMS prog...])
#     Builds a GoogleTest binary linked with the test-support library and
#     registers its cases with CTest.
#
#   add_fuzz_target(NAME SOURCES f.cc... [LIBS lib...] [SEEDS dir])
#     A libFuzzer target, built only with -DFUZZ=ON; `make fuzz` runs each for
#     a bounded time, starting from the seed files in SEEDS (read only: new
#     inputs go to a corpus directory in the build tree).

function(add_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS;ALIASES" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE host ${P_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROGRAM_DIR})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^usr\\.sbin/")
    set(dest sbin)
  elseif(rel MATCHES "^bin/")
    set(dest bin)
  else()
    set(dest "")
  endif()
  if(dest)
    shadowed_destination(${name} ${dest} program_dest)
    install(TARGETS ${name} RUNTIME DESTINATION ${program_dest})
  endif()
  foreach(alias ${P_ALIASES})
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E create_symlink ${name} ${PROGRAM_DIR}/${alias})
    if(dest)
      shadowed_destination(${alias} ${dest} alias_dest)
      install_relative_link(${program_dest}/${name} ${alias_dest}/${alias} "")
    endif()
  endforeach()
endfunction()

# The directory (below the prefix) for a file of program `name` that would
# go to `dest`: for the names that other packages of the host install, and
# when PRIVATE_DIR is set, the same place below PRIVATE_DIR instead
# (bin -> PRIVATE_DIR/bin, share/man/man1 -> PRIVATE_DIR/man/man1).
function(shadowed_destination name dest result)
  if(PRIVATE_DIR AND name IN_LIST SHADOWED_PROGRAMS)
    string(REGEX REPLACE "^share/" "" dest ${dest})
    set(dest ${PRIVATE_DIR}/${dest})
  endif()
  set(${result} ${dest} PARENT_SCOPE)
endfunction()

# Installs a symbolic link at `link` (below the prefix) to `target` (below
# the prefix), written relative to the link's directory.
function(install_relative_link target link component)
  get_filename_component(link_dir /${link} DIRECTORY)
  file(RELATIVE_PATH relative ${link_dir} /${target})
  set(code "file(MAKE_DIRECTORY \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}${link_dir})
    execute_process(COMMAND ${CMAKE_COMMAND} -E create_symlink ${relative}
      \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${link})")
  if(component)
    install(CODE "${code}" COMPONENT ${component})
  else()
    install(CODE "${code}")
  endif()
endfunction()

function(add_program_tests name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROGRAMS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE harness host ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE PROGRAM_DIR="${PROGRAM_DIR}"
    SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  if(T_PROGRAMS)
    add_dependencies(${name} ${T_PROGRAMS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT 600)
endfunction()

function(add_fuzz_target name)
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  if(NOT FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY FUZZ_TARGETS ${name})
  if(F_SEEDS)
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
    file(MAKE_DIRECTORY ${corpus})
    add_test(NAME ${name} COMMAND ${name} -max_total_time=10 -rss_limit_mb=2048 ${corpus} ${F_SEEDS})
  else()
    add_test(NAME ${name} COMMAND ${name} -max_total_time=10 -rss_limit_mb=2048)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()
