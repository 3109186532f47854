/*
 * On Windows, a secret must round-trip through sealForUser and openUserSeal without appearing in
 * the sealed bytes. A seal with one flipped byte must not open, and neither must unsealed text.
 * Elsewhere every call must fail with an error.
 */
#include "veltra/platform/user_seal.h"

#include <gtest/gtest.h>

namespace veltra::platform {
namespace {

#ifdef _WIN32
TEST(UserSeal, SealsAndOpensForThisUser) {
  ASSERT_TRUE(userSealAvailable());
  std::string error;
  const std::string secret = std::string("bearer-token-\xc3\xa9-") + std::string(200, 'x');
  const auto sealed = sealForUser(secret, &error);
  ASSERT_TRUE(sealed.has_value()) << error;
  EXPECT_EQ(sealed->find("bearer-token"), std::string::npos) << "the sealed bytes do not hold the secret";
  EXPECT_EQ(openUserSeal(*sealed, &error), secret) << error;

  std::string changed = *sealed;
  // XOR with 0x5a flips bits of the middle byte but keeps the length, so only the content differs
  // from a valid seal.
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x5a);
  EXPECT_FALSE(openUserSeal(changed, &error).has_value()) << "a changed seal does not open";
  EXPECT_FALSE(openUserSeal("not sealed at all", &error).has_value());
  EXPECT_FALSE(error.empty());
}
#else
TEST(UserSeal, UnavailableWithAReason) {
  EXPECT_FALSE(userSealAvailable());
  std::string error;
  EXPECT_FALSE(sealForUser("x", &error).has_value());
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(openUserSeal("x", &error).has_value());
}
#endif

}  // namespace
}  // namespace veltra::platform
