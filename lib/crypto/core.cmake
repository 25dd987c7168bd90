# Crypto library core: allocator, error queue, stacks, big numbers and
# Montgomery arithmetic.
set(_core ${CMAKE_CURRENT_LIST_DIR}/core)
target_sources(crypto PRIVATE
  ${_core}/fatal.cc
  ${_core}/mem.cc
  ${_core}/err.cc
  ${_core}/stack.cc
  ${_core}/bn.cc
  ${_core}/bn_ctx.cc
  ${_core}/bn_div.cc
  ${_core}/bn_mul.cc
  ${_core}/bn_mont.cc
  ${_core}/bn_mont_kernel.cc
  ${_core}/bn_sqrt.cc
)

# One test program per area; the tests also reach the private headers.
foreach(_t mem bn bn_mul bn_mont bn_sqrt)
  kes_add_gtest(crypto_core_${_t}_test
    SOURCES ${_core}/${_t}_test.cc
    LIBS crypto)
  target_include_directories(crypto_core_${_t}_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
endforeach()

# Cross-checks against OpenSSL's BN (host only: the ARM builds have none).
kes_add_gtest(crypto_core_bn_openssl_test
  SOURCES ${_core}/bn_openssl_test.cc ${_core}/bn_openssl_oracle.cc
  LIBS crypto OpenSSL::Crypto
  HOST_ONLY)
if(TARGET crypto_core_bn_openssl_test)
  target_include_directories(crypto_core_bn_openssl_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
endif()

# Random numbers through the simulator's random-number service.
kes_add_gtest(crypto_core_bn_rand_sim_test
  SOURCES ${_core}/bn_rand_sim_test.cc
  LIBS crypto socsim_client
  LABELS integration
  HOST_ONLY)
if(TARGET crypto_core_bn_rand_sim_test)
  target_include_directories(crypto_core_bn_rand_sim_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
endif()
