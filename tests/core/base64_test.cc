#include "core/base64.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "core/result.h"

namespace {

TEST(Base64, RoundTripsInBothAlphabets) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [plain, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(core::base64_encode(plain), text);
    EXPECT_EQ(core::base64_decode(text), plain);
  }
  EXPECT_EQ(core::base64url_encode("\xfb\xff\xbf\xfb"), "-_-_-w");
  EXPECT_EQ(core::base64url_decode("-_-_-w"), "\xfb\xff\xbf\xfb");
}

TEST(Base64, RefusesAnythingButCanonicalText) {
  for (const char* text : {"Zg", "Zg=", "Zg===", "Z===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Z=g=", "-_-_", "Zg==Zg=="}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(core::base64_decode(text));
  }
  for (const char* text : {"Zg==", "Zh", "+/+/", "Z", "Zm9vY"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(core::base64url_decode(text));
  }
}

TEST(ErrorKinds, FollowTheSystemsErrors) {
  const std::pair<int, core::ErrorKind> cases[] = {
      {ENOENT, core::ErrorKind::NotFound},           {ENOTDIR, core::ErrorKind::NotFound},
      {EACCES, core::ErrorKind::PermissionDenied},   {EPERM, core::ErrorKind::PermissionDenied},
      {EROFS, core::ErrorKind::PermissionDenied},    {EEXIST, core::ErrorKind::AlreadyExists},
      {ENOTEMPTY, core::ErrorKind::AlreadyExists},   {EINVAL, core::ErrorKind::InvalidInput},
      {ETIMEDOUT, core::ErrorKind::TimedOut},        {EISDIR, core::ErrorKind::IsFolder},
      {ECONNRESET, core::ErrorKind::ConnectionReset}, {ECONNABORTED, core::ErrorKind::ConnectionAborted},
      {ENOSPC, core::ErrorKind::NoSpace},
#ifdef EDQUOT
      {EDQUOT, core::ErrorKind::NoSpace},
#endif
      {ENAMETOOLONG, core::ErrorKind::NameTooLong},  {ELOOP, core::ErrorKind::LinkLoop},
      {EIO, core::ErrorKind::Io},
  };
  for (auto [err, kind] : cases) {
    SCOPED_TRACE(err);
    const core::Error e = core::errno_error(err, "ctx");
    EXPECT_EQ(e.kind, kind);
    EXPECT_EQ(e.message, "ctx: " + std::string(std::strerror(err)));
  }
}

}  // namespace
