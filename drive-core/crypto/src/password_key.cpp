#include "drive-core/crypto/password_key.h"

#include <argon2.h>
#include <fmt/format.h>

#include <limits>

namespace velto::crypto {
namespace {

std::unexpected<Error> argon2_failure(int code) {
  return fail(fmt::format("Argon2 : {}", argon2_error_message(code)));
}

}  // namespace

Result<SecretKey> derive_password_key(ByteView password, ByteView salt, const KdfParams& params) {
  if (params.alg != "argon2id" || params.v != ARGON2_VERSION_13 || params.p != 1) {
    return fail("Paramètres Argon2 non pris en charge");
  }
  // libargon2 itself refuses a memory cost below 8 KiB, no pass and a salt below 8 bytes.
  if (params.m > kMaxArgon2MemoryKib) return argon2_failure(ARGON2_MEMORY_TOO_MUCH);
  if (params.t > kMaxArgon2Passes) return argon2_failure(ARGON2_TIME_TOO_LARGE);
  constexpr auto kMaxLength = std::numeric_limits<std::uint32_t>::max();
  if (password.size() > kMaxLength) return argon2_failure(ARGON2_PWD_TOO_LONG);
  if (salt.size() > kMaxLength) return argon2_failure(ARGON2_SALT_TOO_LONG);

  SecretKey key;
  argon2_context ctx{};
  ctx.out = key.mutable_bytes().data();
  ctx.outlen = kKeySize;
  // libargon2 only writes into the password and salt when asked to clear them, which we don't.
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = params.t;
  ctx.m_cost = params.m;
  ctx.lanes = 1;
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  if (const int rc = argon2id_ctx(&ctx); rc != ARGON2_OK) return argon2_failure(rc);
  return key;
}

}  // namespace velto::crypto
