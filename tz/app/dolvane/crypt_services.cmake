# dolvane's AES, RSA, encrypt-and-sign (IECS) and keybox services. Each
# service is its own file; the IECS key schedule is a library of its own so
# that it is tested without the coprocessor.

add_library(dolvane_iecs_kdf STATIC iecs_kdf.cc)
target_include_directories(dolvane_iecs_kdf PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(dolvane_iecs_kdf PUBLIC crypto kipc keslin_api)

# The independent IECS implementation the tests speak to (python3 with the
# cryptography module).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_iecs_py ${Python3_EXECUTABLE})
execute_process(COMMAND ${_iecs_py} -c "import cryptography"
  RESULT_VARIABLE _iecs_py_missing OUTPUT_QUIET ERROR_QUIET)
if(_iecs_py_missing AND EXISTS /usr/bin/python3)
  set(_iecs_py /usr/bin/python3)
endif()
set(DOLVANE_IECS_ORACLE_DEFS IECS_PYTHON="${_iecs_py}"
  IECS_ORACLE="${CMAKE_CURRENT_SOURCE_DIR}/iecs_oracle.py")

kes_add_gtest(dolvane_iecs_kdf_test SOURCES iecs_kdf_test.cc LIBS dolvane_iecs_kdf keslin)
target_compile_definitions(dolvane_iecs_kdf_test PRIVATE ${DOLVANE_IECS_ORACLE_DEFS})

# The four services (registered by main in their slots).
set(DOLVANE_PART2_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/iecs.cc ${CMAKE_CURRENT_SOURCE_DIR}/iecs_srv.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/keybox.cc ${CMAKE_CURRENT_SOURCE_DIR}/hwrsa.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/hwaes.cc)
if(TARGET dolvane)
  target_sources(dolvane PRIVATE ${DOLVANE_PART2_SOURCES})
  target_link_libraries(dolvane PRIVATE dolvane_iecs_kdf)
endif()

# hwiecs and hwkeybox end to end over zelproxy and the coprocessor apps
# (host; under qemu with the ARM builds in the integration run), once the
# profile has dolvane and its engine.
if(KES_HOST AND EXISTS ${CMAKE_SOURCE_DIR}/sim/profiles/default.d/dolvane.json
   AND EXISTS ${CMAKE_SOURCE_DIR}/sim/profiles/default.d/dolvane-hw.json)
  kes_add_gtest(dolvane_crypt_srv_test SOURCES crypt_srv_test.cc
    LIBS socsim_client kipc nlohmann_json::nlohmann_json LABELS integration HOST_ONLY)
  target_include_directories(dolvane_crypt_srv_test PRIVATE
    ${CMAKE_SOURCE_DIR}/sim/devices/zel_delivery)
  target_compile_definitions(dolvane_crypt_srv_test PRIVATE ${DOLVANE_IECS_ORACLE_DEFS}
    DELIVERY_PROFILE_DIR="${CMAKE_SOURCE_DIR}/sim/profiles/default.d")
  add_dependencies(dolvane_crypt_srv_test dolvane zelproxy morvath kennary zel-dolvane sternwold)

  # hwaes and hwrsa over the engine model, with hwkey's tokens.
  kes_add_gtest(dolvane_aes_rsa_srv_test SOURCES aes_rsa_srv_test.cc
    LIBS socsim_client kipc nlohmann_json::nlohmann_json OpenSSL::Crypto LABELS integration
    HOST_ONLY)
  target_include_directories(dolvane_aes_rsa_srv_test PRIVATE
    ${CMAKE_SOURCE_DIR}/sim/devices/zel_delivery ${CMAKE_SOURCE_DIR})
  target_compile_definitions(dolvane_aes_rsa_srv_test PRIVATE ${DOLVANE_IECS_ORACLE_DEFS}
    DELIVERY_PROFILE_DIR="${CMAKE_SOURCE_DIR}/sim/profiles/default.d"
    SSS_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/sss/testdata")
  add_dependencies(dolvane_aes_rsa_srv_test dolvane zelproxy morvath kennary zel-dolvane sternwold)
endif()

# The hwiecs and hwkeybox protocols for socctl's iecs and keybox commands.
add_library(dolvane_crypt_proto INTERFACE)
target_include_directories(dolvane_crypt_proto INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(dolvane_crypt_proto INTERFACE keslin_api)
set_property(GLOBAL APPEND PROPERTY SOCCTL_COMPONENT_LIBS dolvane_crypt_proto)

if(TARGET dolvane_crypt_srv_test)
  kes_add_gtest(dolvane_crypt_socctl_test SOURCES crypt_socctl_test.cc
    LIBS socsim_client nlohmann_json::nlohmann_json OpenSSL::Crypto LABELS integration HOST_ONLY)
  target_include_directories(dolvane_crypt_socctl_test PRIVATE ${CMAKE_SOURCE_DIR}/tools/socctl
    ${CMAKE_SOURCE_DIR}/sim/devices/zel_delivery ${CMAKE_SOURCE_DIR}/sim/devices/kdn)
  target_compile_definitions(dolvane_crypt_socctl_test PRIVATE ${DOLVANE_IECS_ORACLE_DEFS}
    SOCCTL_EXE="$<TARGET_FILE:socctl>"
    DELIVERY_PROFILE_DIR="${CMAKE_SOURCE_DIR}/sim/profiles/default.d")
  add_dependencies(dolvane_crypt_socctl_test socctl dolvane zelproxy morvath kennary zel-dolvane
    sternwold)
endif()
