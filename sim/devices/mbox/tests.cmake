# The mailbox model with the power-management controller (host only).
kes_add_gtest(mbox_model_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mbox_test.cc
  LIBS socsim_client clients_mbox LABELS integration HOST_ONLY)
