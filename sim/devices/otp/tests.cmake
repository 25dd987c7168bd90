# The OTP controller model through the bus (host only).
kes_add_gtest(otp_model_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/otp_test.cc
  LIBS socsim_client nlohmann_json::nlohmann_json LABELS integration HOST_ONLY)
