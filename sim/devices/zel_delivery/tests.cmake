# The main processor's mailbox to the coprocessor with the delivery behind
# it, over the real coprocessor services (host only).
kes_add_gtest(zel_delivery_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/delivery_test.cc
  LIBS socsim_client clients_mbox LABELS integration HOST_ONLY)
if(TARGET zel_delivery_test)
  add_dependencies(zel_delivery_test kennary zel-dolvane)
endif()
if(TARGET zel_delivery_test)
  target_compile_definitions(zel_delivery_test PRIVATE
    DELIVERY_PROFILE_DIR="${CMAKE_SOURCE_DIR}/sim/profiles/default.d")
endif()
