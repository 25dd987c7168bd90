# Crypto library core: allocator, error queue, stacks, big numbers and
# Montgomery arithmetic.
target_sources(crypto PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/core/fatal.cc
  ${CMAKE_CURRENT_LIST_DIR}/core/mem.cc
  ${CMAKE_CURRENT_LIST_DIR}/core/err.cc
  ${CMAKE_CURRENT_LIST_DIR}/core/stack.cc
)

kes_add_gtest(crypto_core_mem_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/mem_test.cc
  LIBS crypto)
target_include_directories(crypto_core_mem_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
