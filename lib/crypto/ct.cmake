# The constant-time test: the library built once more with its
# declassification points visible to valgrind, and a program that runs the
# secret-handling operations under memcheck (host only; sanitizers and
# valgrind do not mix).
if(NOT KES_HOST OR KES_SANITIZE)
  return()
endif()
find_program(KES_VALGRIND valgrind)
if(NOT KES_VALGRIND OR NOT EXISTS /usr/include/valgrind/memcheck.h)
  message(WARNING "valgrind not found: the constant-time test is not built")
  return()
endif()

get_target_property(_crypto_sources crypto SOURCES)
get_target_property(_crypto_includes crypto INCLUDE_DIRECTORIES)
add_library(crypto_ct STATIC ${_crypto_sources})
target_include_directories(crypto_ct
  PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include
  PRIVATE ${_crypto_includes})
target_compile_definitions(crypto_ct PRIVATE FLX_CT_VALGRIND=1)
target_link_libraries(crypto_ct PUBLIC keslin_api clients_rng)
add_dependencies(crypto_ct crypto)  # the generated tables

set(_ct ${CMAKE_CURRENT_LIST_DIR}/ct)
add_executable(crypto_ct_test ${_ct}/ct_test.cc)
target_include_directories(crypto_ct_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(crypto_ct_test PRIVATE FLX_CT_VALGRIND=1)
target_link_libraries(crypto_ct_test PRIVATE crypto_ct)
add_test(NAME crypto_ct_valgrind_test
  COMMAND ${KES_VALGRIND} --tool=memcheck --error-exitcode=1 --quiet --track-origins=yes
          --suppressions=${_ct}/ct.supp --gen-suppressions=all
          $<TARGET_FILE:crypto_ct_test>)
set_tests_properties(crypto_ct_valgrind_test PROPERTIES TIMEOUT 600)
