# Tests of the SSS models through the bus (host only).
kes_add_gtest(sss_pka_model_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pka_test.cc
  LIBS socsim_client OpenSSL::Crypto LABELS integration HOST_ONLY)
kes_add_gtest(sss_main_model_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sss_main_test.cc
  LIBS socsim_client OpenSSL::Crypto LABELS integration HOST_ONLY)
target_include_directories(sss_main_model_test PRIVATE ${CMAKE_SOURCE_DIR})
