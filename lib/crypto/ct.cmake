# The constant-time test: a program that runs the secret-handling operations
# under valgrind's memcheck, the allowed sites in ct/ct.supp (host only;
# sanitizers and valgrind do not mix).
if(NOT KES_HOST OR KES_SANITIZE)
  return()
endif()
find_program(KES_VALGRIND valgrind)
if(NOT KES_VALGRIND OR NOT EXISTS /usr/include/valgrind/memcheck.h)
  message(WARNING "valgrind not found: the constant-time test is not built")
  return()
endif()

set(_ct ${CMAKE_CURRENT_LIST_DIR}/ct)
add_executable(crypto_ct_test ${_ct}/ct_test.cc)
target_include_directories(crypto_ct_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(crypto_ct_test PRIVATE crypto)
add_test(NAME crypto_ct_valgrind_test
  COMMAND ${KES_VALGRIND} --tool=memcheck --error-exitcode=1 --quiet --track-origins=yes
          --suppressions=${_ct}/ct.supp --gen-suppressions=all
          $<TARGET_FILE:crypto_ct_test>)
set_tests_properties(crypto_ct_valgrind_test PROPERTIES TIMEOUT 600)
