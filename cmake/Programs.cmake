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
#   add_fuzz_target(NAME SOURCES f.cc... SEEDS dir [LIBS lib...] [INCLUDES dir...])
#     A fuzz entry point (LLVMFuzzerTestOneInput). With -DFUZZ=ON (clang) it
#     is a libFuzzer program that `make fuzz SECONDS=N` runs for N seconds,
#     starting from the seed files in SEEDS (read only: new inputs go to a
#     corpus directory in the build tree, failing inputs to findings/). In
#     every other build it is a replay program, and a CTest case runs it over
#     every seed file.

function(add_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS;ALIASES" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE host ${P_LIBS})
  # The C++ runtime is linked in: every run of a program is spared loading
  # and binding two shared libraries, about a millisecond here. The
  # sanitizer and fuzz builds keep the shared runtime their tools expect.
  if(NOT SANITIZE AND NOT FUZZ)
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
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
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT F_SEEDS)
    message(FATAL_ERROR "add_fuzz_target(${name}): a SEEDS directory is needed")
  endif()
  if(FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    set_property(GLOBAL APPEND PROPERTY FUZZ_TARGETS ${name})
    # New inputs go to a corpus in the build tree; what fails goes to findings/.
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
    file(MAKE_DIRECTORY ${corpus} ${CMAKE_BINARY_DIR}/findings)
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/cmake/fuzz-run $<TARGET_FILE:${name}>
      ${CMAKE_BINARY_DIR}/findings ${corpus} ${F_SEEDS})
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 0)
  else()
    # The same entry point replayed over the seed files, in every other build
    # (the sanitizer build is the one that catches a fault).
    add_executable(${name} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/testing/fuzz/replay.cc)
    add_test(NAME ${name} COMMAND ${name} ${F_SEEDS})
    set_tests_properties(${name} PROPERTIES LABELS fuzz-replay TIMEOUT 300)
  endif()
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  if(F_INCLUDES)
    target_include_directories(${name} PRIVATE ${F_INCLUDES})
  endif()
endfunction()
