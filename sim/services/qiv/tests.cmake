# The discrete chip behind its two coprocessor ports, through the simulator
# (host only).
kes_add_gtest(qiv_chip_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chip_test.cc
  LIBS socsim_client kipc OpenSSL::Crypto LABELS integration HOST_ONLY)
