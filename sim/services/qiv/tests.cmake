# The discrete chip behind its two coprocessor ports, through the simulator
# (host only).
kes_add_gtest(qiv_chip_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chip_test.cc
  LIBS socsim_client kipc OpenSSL::Crypto LABELS integration HOST_ONLY)

# socctl's qiv commands against a SoC it boots.
kes_add_gtest(qiv_socctl_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/socctl_test.cc
  LIBS socsim_client OpenSSL::Crypto LABELS integration HOST_ONLY)
if(TARGET qiv_socctl_test)
  target_compile_definitions(qiv_socctl_test PRIVATE SOCCTL_EXE="$<TARGET_FILE:socctl>")
  add_dependencies(qiv_socctl_test socctl)
  target_include_directories(qiv_socctl_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/socctl)
endif()
