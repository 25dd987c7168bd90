# The KDN block model through the bus (host only).
kes_add_gtest(kdn_model_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kdn_model_test.cc
  LIBS socsim_client kipc OpenSSL::Crypto LABELS integration HOST_ONLY)
target_include_directories(kdn_model_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
