// The IPC library's error kinds: OS results become kinds and codes, the loop
// ends on exactly the errors it cannot survive, and the texts name codes.

#include "ipc/kipc_error.h"

#include <gtest/gtest.h>

#include "kipc/err.h"

namespace {

using ipc::KipcError;
using ipc::KipcErrorKind;

// Runs two tables through the error functions and traces each row's input or text, so a failure
// names its row. The first table feeds raw results in and checks the kind and the code that comes
// back out; several rows sit on the edges of the accepted set, -44 against -45 and ERR_USER_BASE
// against one below it. The second starts from finished errors and checks code, loop decision and
// text together.
TEST(KipcError, FromOsKeepsOnlyTheOsOwnCodes) {
  struct {
    long rc;
    KipcErrorKind kind;
    int code;
  } cases[] = {
      {ERR_BAD_HANDLE, KipcErrorKind::InvalidHandle, -42},
      {ERR_TIMED_OUT, KipcErrorKind::SystemError, -13},
      {ERR_PARTIAL_WRITE, KipcErrorKind::SystemError, -44},
      {-45, KipcErrorKind::SystemError, -1},
      {ERR_USER_BASE, KipcErrorKind::SystemError, -16384},
      {ERR_USER_BASE - 1, KipcErrorKind::SystemError, -1},
      {-100, KipcErrorKind::SystemError, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rc);
    KipcError e = ipc::kipc_error_from_os(c.rc);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(ipc::kipc_error_code(e), c.code);
  }
}

// The code -9 appears under two kinds on purpose: as NotEnoughBuffer the loop goes on, as
// SystemError it ends.
TEST(KipcError, TheLoopSurvivesOnlyTransientErrors) {
  struct {
    KipcError e;
    int code;
    bool ends;
    const char* text;
  } cases[] = {
      {ipc::kOk, 0, false, "Ok"},
      {{KipcErrorKind::IncompleteWrite, 12}, -44, false, "IncompleteWrite(12)"},
      {{KipcErrorKind::NotEnoughBuffer, 0}, -9, false, "NotEnoughBuffer"},
      {{KipcErrorKind::Busy, 0}, -33, false, "Busy"},
      {{KipcErrorKind::ChannelClosed, 0}, -15, false, "ChannelClosed"},
      {{KipcErrorKind::SystemError, -13}, -13, false, "SystemError(TimedOut)"},
      {{KipcErrorKind::SystemError, -15}, -15, false, "SystemError(ChannelClosed)"},
      {{KipcErrorKind::SystemError, -17}, -17, false, "SystemError(NotAllowed)"},
      {{KipcErrorKind::SystemError, -9}, -9, true, "SystemError(NotEnoughBuffer)"},
      {{KipcErrorKind::SystemError, -16384}, -16384, true, "SystemError(UserBase)"},
      {{KipcErrorKind::InvalidHandle, 0}, -42, true, "InvalidHandle"},
      {{KipcErrorKind::InvalidPort, 0}, -8, true, "InvalidPort"},
      {{KipcErrorKind::AllocError, 0}, -5, true, "AllocError"},
      {{KipcErrorKind::OutOfBounds, 0}, -37, true, "OutOfBounds"},
      {{KipcErrorKind::UnknownError, 0}, -1, true, "UnknownError"},
      {{KipcErrorKind::InvalidData, 0}, -7, true, "InvalidData"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ipc::kipc_error_code(c.e), c.code);
    EXPECT_EQ(ipc::kipc_error_ends_loop(c.e), c.ends);
    // The longest text here, "SystemError(NotEnoughBuffer)", takes 29 bytes with its terminator.
    char text[48];
    ipc::kipc_error_text(c.e, text, sizeof text);
    EXPECT_STREQ(text, c.text);
  }
  // Both ends of the name table and the first code beyond it, which would show names shifted
  // against their codes.
  EXPECT_STREQ(ipc::os_result_name(0), "NoError");
  EXPECT_STREQ(ipc::os_result_name(-44), "PartialWrite");
  EXPECT_EQ(ipc::os_result_name(-45), nullptr);
}

}  // namespace
