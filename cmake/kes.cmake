# kes_add_gtest(NAME SOURCES src... LIBS lib... [LABELS l...] [HOST_ONLY])
# One test executable, registered with CTest as one test. On the ARM
# targets CTest runs it through CMAKE_CROSSCOMPILING_EMULATOR (qemu-user).
function(kes_add_gtest name)
  cmake_parse_arguments(T "HOST_ONLY" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(T_HOST_ONLY AND NOT KES_HOST)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 900)
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# kes_generate_header(TARGET tgt SCRIPT script.py OUTPUT dir/name.h COMMENT text)
# Runs a generator script of the project's own at build time to write one
# header, which `tgt` then includes from the output's directory.
function(kes_generate_header)
  cmake_parse_arguments(G "" "TARGET;SCRIPT;OUTPUT;COMMENT" "" ${ARGN})
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  get_filename_component(dir ${G_OUTPUT} DIRECTORY)
  get_filename_component(name ${G_OUTPUT} NAME_WE)
  add_custom_command(
    OUTPUT ${G_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND Python3::Interpreter ${G_SCRIPT} ${G_OUTPUT}
    DEPENDS ${G_SCRIPT}
    COMMENT "${G_COMMENT}"
    VERBATIM)
  add_custom_target(${G_TARGET}_${name} DEPENDS ${G_OUTPUT})
  add_dependencies(${G_TARGET} ${G_TARGET}_${name})
  target_include_directories(${G_TARGET} PRIVATE ${dir})
endfunction()
