# Crypto library elliptic curves: groups, points and encodings, the generic
# Montgomery method, P-224, P-256 and EC keys.
set(_ec ${CMAKE_CURRENT_LIST_DIR}/ec)

# Curve constants and base-point tables, computed from the curve parameters
# at build time.
kes_generate_header(TARGET crypto
  SCRIPT ${PROJECT_SOURCE_DIR}/tools/ecgen/ecgen.py
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ec_gen/ec_tables.h
  COMMENT "Generating the elliptic-curve tables")

target_sources(crypto PRIVATE
  ${_ec}/ec_group.cc
  ${_ec}/ec_point.cc
  ${_ec}/ec_mont.cc
  ${_ec}/ec_mont_mul.cc
  ${_ec}/ec_p224.cc
  ${_ec}/p256_kernels.cc
  ${_ec}/ec_p256.cc
  ${_ec}/ec_key.cc
)
# The P-256 kernels and P-224's field and point code are the hot paths of
# their curves; -O3 lets the compiler unroll them and vectorise the table
# selections.
set_source_files_properties(${_ec}/p256_kernels.cc ${_ec}/ec_p224.cc PROPERTIES COMPILE_OPTIONS "-O3")

kes_add_gtest(crypto_ec_test
  SOURCES ${_ec}/ec_test.cc
  LIBS crypto)
target_include_directories(crypto_ec_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})

kes_add_gtest(crypto_ec_openssl_test
  SOURCES ${_ec}/ec_openssl_test.cc ${_ec}/ec_openssl_oracle.cc
  LIBS crypto OpenSSL::Crypto
  HOST_ONLY)
if(TARGET crypto_ec_openssl_test)
  target_include_directories(crypto_ec_openssl_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
endif()

# P-256's field and order products again without MULX/ADX.
crypto_rerun_without(mulx crypto_ec_test crypto_ec_openssl_test)
