# Crypto library core: allocator, error queue, stacks, big numbers and
# Montgomery arithmetic.
set(_core ${CMAKE_CURRENT_LIST_DIR}/core)
target_sources(crypto PRIVATE
  ${_core}/fatal.cc
  ${_core}/host_cpu.cc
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

# core_test(<area> [extra sources and kes_add_gtest options...]): the test
# program crypto_core_<area>_test from core/<area>_test.cc; the tests also
# reach the private headers.
function(core_test area)
  cmake_parse_arguments(C "HOST_ONLY" "" "EXTRA;LIBS;LABELS" ${ARGN})
  set(_opts)
  if(C_HOST_ONLY)
    list(APPEND _opts HOST_ONLY)
  endif()
  if(C_LABELS)
    list(APPEND _opts LABELS ${C_LABELS})
  endif()
  kes_add_gtest(crypto_core_${area}_test
    SOURCES ${_core}/${area}_test.cc ${C_EXTRA}
    LIBS crypto ${C_LIBS}
    ${_opts})
  if(TARGET crypto_core_${area}_test)
    target_include_directories(crypto_core_${area}_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  endif()
endfunction()

foreach(_t mem bn bn_mul bn_mont bn_sqrt)
  core_test(${_t})
endforeach()
# Cross-checks against OpenSSL's BN (host only: the ARM builds have none).
core_test(bn_openssl EXTRA ${_core}/bn_openssl_oracle.cc LIBS OpenSSL::Crypto HOST_ONLY)
# Random numbers through the simulator's random-number service.
core_test(bn_rand_sim LIBS socsim_client LABELS integration HOST_ONLY)

# The products, squares and Montgomery paths again without MULX/ADX.
crypto_rerun_without(mulx crypto_core_bn_test crypto_core_bn_mul_test crypto_core_bn_mont_test
  crypto_core_bn_openssl_test)
