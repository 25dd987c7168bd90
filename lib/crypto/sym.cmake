# Symmetric primitives: AES and its ARMv8 kernels, GCM, the cipher and AEAD
# interfaces, SHA-256 and the digest interface, HMAC/HKDF, CMAC and the
# CTR-DRBG.
target_sources(crypto PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sym/aes_armv8.cc
  ${CMAKE_CURRENT_LIST_DIR}/sym/ghash_armv8.cc
  ${CMAKE_CURRENT_LIST_DIR}/sym/armv8_dispatch.cc
  ${CMAKE_CURRENT_LIST_DIR}/sym/gcm.cc
  ${CMAKE_CURRENT_LIST_DIR}/sym/cipher.cc
  ${CMAKE_CURRENT_LIST_DIR}/sym/aead.cc
  ${CMAKE_CURRENT_LIST_DIR}/sym/sha256.cc
  ${CMAKE_CURRENT_LIST_DIR}/sym/sha256_armv8.cc
  ${CMAKE_CURRENT_LIST_DIR}/sym/digest.cc
  ${CMAKE_CURRENT_LIST_DIR}/sym/hmac.cc
  ${CMAKE_CURRENT_LIST_DIR}/sym/cmac.cc
  ${CMAKE_CURRENT_LIST_DIR}/sym/drbg.cc)
target_link_libraries(crypto PUBLIC clients_rng)
# The same kernels on the x86 instructions, chosen at run time.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  target_sources(crypto PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/sym/armv8_x86.cc
    ${CMAKE_CURRENT_LIST_DIR}/sym/sha256_x86.cc)
endif()

set(_sym ${CMAKE_CURRENT_LIST_DIR}/sym)
kes_add_gtest(crypto_sym_aes_test
  SOURCES ${_sym}/aes_test.cc ${_sym}/armv8_portable_test.cc
  LIBS crypto)
target_include_directories(crypto_sym_aes_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
kes_add_gtest(crypto_sym_gcm_test
  SOURCES ${_sym}/gcm_test.cc ${_sym}/aead_test.cc
  LIBS crypto)
target_include_directories(crypto_sym_gcm_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
foreach(t cipher sha256 hmac cmac drbg)
  kes_add_gtest(crypto_sym_${t}_test SOURCES ${_sym}/${t}_test.cc LIBS crypto)
  target_include_directories(crypto_sym_${t}_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
endforeach()
kes_add_gtest(crypto_sym_openssl_diff_test
  SOURCES ${_sym}/openssl_diff_test.cc ${_sym}/testdata/openssl_oracle.cc
  LIBS crypto OpenSSL::Crypto
  HOST_ONLY)
if(TARGET crypto_sym_openssl_diff_test)
  target_include_directories(crypto_sym_openssl_diff_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
endif()
# The x86 form of the kernels against the portable one; the known answers
# and the OpenSSL comparisons again with the x86 form switched off.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  kes_add_gtest(crypto_sym_armv8_forms_test SOURCES ${_sym}/armv8_forms_test.cc LIBS crypto)
  target_include_directories(crypto_sym_armv8_forms_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
endif()
crypto_rerun_without(aes,sha crypto_sym_aes_test crypto_sym_gcm_test crypto_sym_sha256_test
  crypto_sym_hmac_test crypto_sym_cmac_test crypto_sym_openssl_diff_test)

# The DRBG through the simulator's random-number service.
add_executable(crypto_drbg_testapp ${_sym}/testdata/drbg_app.cc)
target_link_libraries(crypto_drbg_testapp PRIVATE crypto)
set_target_properties(crypto_drbg_testapp PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/crypto)
kes_add_gtest(crypto_sym_drbg_sim_test
  SOURCES ${_sym}/drbg_sim_test.cc
  LIBS crypto socsim_client
  LABELS integration
  HOST_ONLY)
if(TARGET crypto_sym_drbg_sim_test)
  target_include_directories(crypto_sym_drbg_sim_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  add_dependencies(crypto_sym_drbg_sim_test crypto_drbg_testapp)
endif()
