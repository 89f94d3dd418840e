#pragma once
// The owner password: Argon2id PHC strings written by the password step,
// verified with every parameter taken from the stored string (id, i and d;
// versions 19 and 16; keyid and data included). Hashing runs on the
// blocking pool behind `AuthRuntime::hash_permits`.

#include <optional>
#include <string>
#include <string_view>

namespace brovand_api::auth {

class AuthRuntime;

// "$argon2id$v=19$m=19456,t=2,p=1$" + 22-character salt + "$" + 43-character
// hash, over 16 random bytes of salt; nothing when the random source or the
// hash fails. Blocking.
[[nodiscard]] std::optional<std::string> hash_password(AuthRuntime& rt, std::string_view password);
// Whether `password` matches `stored`. Anything that is not an Argon2 PHC
// string (the legacy "sha256:" form included) never matches. Blocking.
[[nodiscard]] bool verify_password(std::string_view stored, std::string_view password);

}  // namespace brovand_api::auth
