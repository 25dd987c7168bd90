# Crypto library extensions: SHA-384/512, Ed25519, HKDF extract, ECDSA and
# the EC key utilities.
set(_ext ${CMAKE_CURRENT_LIST_DIR}/ext)

# The Ed25519 base-point table is generated at build time.
kes_generate_header(TARGET crypto
  SCRIPT ${PROJECT_SOURCE_DIR}/tools/ed25519gen/ed25519gen.py
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext_gen/ed25519_table.h
  COMMENT "Generating the Ed25519 base-point table")

target_sources(crypto PRIVATE
  ${_ext}/sha512.cc
  ${_ext}/ed25519.cc
  ${_ext}/sha512_method.cc
  ${_ext}/hkdf.cc
  ${_ext}/ec_scalar.cc
  ${_ext}/ec_key_ext.cc
  ${_ext}/ecdsa.cc
  ${_ext}/ecdsa_asn1.cc
)

kes_add_gtest(crypto_ext_sha512_test
  SOURCES ${_ext}/sha512_test.cc
  LIBS crypto)

kes_add_gtest(crypto_ext_ed25519_test
  SOURCES ${_ext}/ed25519_test.cc
  LIBS crypto)
target_include_directories(crypto_ext_ed25519_test PRIVATE ${_ext} ${CMAKE_CURRENT_BINARY_DIR}/ext_gen)
add_dependencies(crypto_ext_ed25519_test crypto_ed25519_table)

kes_add_gtest(crypto_ext_hkdf_test
  SOURCES ${_ext}/hkdf_test.cc
  LIBS crypto)
target_include_directories(crypto_ext_hkdf_test PRIVATE ${_ext} ${CMAKE_CURRENT_LIST_DIR})

kes_add_gtest(crypto_ext_oracle_test
  SOURCES ${_ext}/oracle_test.cc
  LIBS crypto OpenSSL::Crypto
  HOST_ONLY)
if(KES_HOST)
  target_include_directories(crypto_ext_oracle_test PRIVATE ${_ext})
endif()

# The SHA-512 block function is the hot loop of every SHA-384/512 user.
set_source_files_properties(${_ext}/sha512.cc PROPERTIES COMPILE_OPTIONS "-O3")

kes_add_gtest(crypto_ext_ecdsa_test
  SOURCES ${_ext}/ecdsa_test.cc ${_ext}/test_rng.cc
  LIBS crypto)
target_include_directories(crypto_ext_ecdsa_test PRIVATE ${_ext} ${CMAKE_CURRENT_LIST_DIR})

kes_add_gtest(crypto_ext_ec_key_test
  SOURCES ${_ext}/ec_key_ext_test.cc ${_ext}/test_rng.cc
  LIBS crypto)
target_include_directories(crypto_ext_ec_key_test PRIVATE ${_ext})

kes_add_gtest(crypto_ext_ecdsa_oracle_test
  SOURCES ${_ext}/ecdsa_oracle_test.cc ${_ext}/ossl_oracle.cc ${_ext}/test_rng.cc
  LIBS crypto OpenSSL::Crypto
  HOST_ONLY)
if(KES_HOST)
  target_include_directories(crypto_ext_ecdsa_oracle_test PRIVATE ${_ext})
endif()

# The known answers and the OpenSSL comparisons again with the BMI2 build of
# the SHA-512 block switched off.
crypto_rerun_without(bmi2 crypto_ext_sha512_test crypto_ext_oracle_test)
