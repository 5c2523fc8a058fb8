// The rule that decides whether the process behind a local PostgreSQL socket is trusted.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "storage/postgres_config.hpp"

namespace {

struct PeerCase {
  const char* name;
  std::optional<std::uint32_t> configured;
  std::uint32_t owner;
  std::uint32_t peer;
  bool trusted;
};

TEST(TrustedUnixPeer, OwnerAndPeerMustAgreeAndBeAnAllowedAccount) {
  // The worker runs as 501; the "postgres" account is 70.
  const postgres::PeerAccounts accounts{501, 70};
  const std::vector<PeerCase> cases = {
      {"root server", std::nullopt, 0, 0, true},
      {"the worker's own account", std::nullopt, 501, 501, true},
      {"the postgres account", std::nullopt, 70, 70, true},
      {"owner and peer differ", std::nullopt, 501, 502, false},
      {"a trusted owner, another peer", std::nullopt, 0, 70, false},
      {"a trusted peer, another owner", std::nullopt, 65534, 0, false},
      {"any other account", std::nullopt, 65534, 65534, false},
      {"the configured account", 70, 70, 70, true},
      {"root when another account is configured", 70, 0, 0, false},
      {"the worker's account when another is configured", 70, 501, 501, false},
      {"a configured account that differs from the owner", 70, 0, 70, false},
      {"an account configured that is not otherwise trusted", 65534, 65534, 65534, true},
  };
  for (const PeerCase& c : cases) {
    EXPECT_EQ(postgres::trusted_unix_peer(c.configured, c.owner, c.peer, accounts), c.trusted)
        << c.name;
  }
  // Without a "postgres" account only root and the worker remain.
  const postgres::PeerAccounts without{501, std::nullopt};
  EXPECT_FALSE(postgres::trusted_unix_peer(std::nullopt, 70, 70, without));
  EXPECT_TRUE(postgres::trusted_unix_peer(std::nullopt, 501, 501, without));
}

TEST(TrustedUnixPeer, LooksUpThisProcessAndThePostgresAccount) {
  const postgres::PeerAccounts accounts = postgres::local_peer_accounts();
  EXPECT_EQ(accounts.effective_uid, ::geteuid());
  const passwd* entry = ::getpwnam("postgres");
  if (entry == nullptr) {
    EXPECT_FALSE(accounts.postgres_uid);
  } else {
    EXPECT_EQ(accounts.postgres_uid, entry->pw_uid);
    EXPECT_TRUE(postgres::trusted_unix_peer(std::nullopt, entry->pw_uid, entry->pw_uid));
    // A server running as "postgres" is refused when another number is configured.
    EXPECT_FALSE(postgres::trusted_unix_peer(entry->pw_uid + 1, entry->pw_uid, entry->pw_uid));
  }
}

}  // namespace
