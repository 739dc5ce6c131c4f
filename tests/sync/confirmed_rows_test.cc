// The rows a register on a database server confirmed, kept on this machine:
// trusted for a bounded time, tied to one register, and, like the
// fingerprint cache, never a reason for a run to fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "sync/confirmed_rows.h"
#include "sync/register.h"

namespace sz::test {
namespace {

constexpr int64_t kT0 = 1'800'000'000;  // seconds since the epoch
constexpr char kRegister[] = "PG\nhost\n5432\nsz\nagent";

RowKey Key(const std::string& hash, const char* route = "api/docs/cte/upload") {
  RowKey key;
  EXPECT_TRUE(MakeRowKey(route, hash, key)) << hash;
  return key;
}

const RowKey kA = Key("A1B2C3D4E5F60718293A4B5C6D7E8F9001122334");
const RowKey kB = Key("FFEEDDCCBBAA99887766554433221100FFEEDDCC");

void ConfirmAt(const std::string& file, int64_t when, std::initializer_list<RowKey> keys,
               const std::string& id = kRegister) {
  ConfirmedRows rows(file, id, when);
  for (const RowKey& k : keys) rows.Confirm(k);
  ASSERT_TRUE(rows.Save(false)) << rows.problem();
}

bool TrustedAt(const std::string& file, int64_t when, const RowKey& key, const std::string& id = kRegister) {
  ConfirmedRows rows(file, id, when);
  EXPECT_EQ(rows.problem(), "");
  return rows.Trusted(key);
}

TEST(ConfirmedRows, KeysAreRouteAndUpperCaseHex) {
  RowKey key;
  EXPECT_FALSE(MakeRowKey("api/docs/outra/upload", "A1B2C3D4E5F60718293A4B5C6D7E8F9001122334", key));
  EXPECT_FALSE(MakeRowKey("api/docs/cte/upload", "a1b2c3d4e5f60718293a4b5c6d7e8f9001122334", key));
  EXPECT_FALSE(MakeRowKey("api/docs/cte/upload", "A1B2", key));
  EXPECT_NE(Key("A1B2C3D4E5F60718293A4B5C6D7E8F9001122334"),
            Key("A1B2C3D4E5F60718293A4B5C6D7E8F9001122334", "api/docs/nfenfce/upload"));
}

// Trusted from the moment of the confirmation until a moment between half
// the period and the whole of it, set by the fingerprint; never when the
// clock went back before the confirmation.
TEST(ConfirmedRows, TrustedForABoundedTime) {
  TempDir dir;
  const std::string file = dir / "x.confirmed";
  ConfirmAt(file, kT0, {kA, kB});
  for (const RowKey& key : {kA, kB}) {
    const int64_t until = TrustedUntil(key, kT0);
    EXPECT_GE(until, kT0 + kConfirmationTrust / 2);
    EXPECT_LT(until, kT0 + kConfirmationTrust);
    const struct {
      int64_t now;
      bool trusted;
    } cases[] = {{kT0, true},          {kT0 + kConfirmationTrust / 2 - 1, true}, {until - 1, true},
                 {until, false},       {kT0 + kConfirmationTrust, false},       {kT0 - 1, false}};
    for (const auto& c : cases) EXPECT_EQ(TrustedAt(file, c.now, key), c.trusted) << c.now - kT0;
  }
  // Spread: two fingerprints run out at different moments.
  EXPECT_NE(TrustedUntil(kA, kT0), TrustedUntil(kB, kT0));
  // A confirmation renewed later counts from then.
  ConfirmAt(file, kT0 + kConfirmationTrust, {kA});
  EXPECT_TRUE(TrustedAt(file, kT0 + kConfirmationTrust + 60, kA));
  EXPECT_FALSE(TrustedAt(file, kT0 + kConfirmationTrust + 60, kB));
}

// A store made for another register (server, port, database or login)
// reads as empty; its first save makes it this register's.
TEST(ConfirmedRows, BelongsToTheRegisterItCameFrom) {
  DatabaseSettings base;
  base.DriverID = "PG";
  base.Server = "db.example";
  base.Port = "";
  base.Database = "sz";
  base.User = "agent";
  const std::string id = RegisterIdentity(base);
  DatabaseSettings same_port = base;
  same_port.Port = "5432";
  EXPECT_EQ(RegisterIdentity(same_port), id);
  DatabaseSettings sqlite = base;
  sqlite.DriverID = "SQLite";
  EXPECT_EQ(RegisterIdentity(sqlite), "");
  DatabaseSettings others[4] = {base, base, base, base};
  others[0].Server = "db2.example";
  others[1].Port = "5433";
  others[2].Database = "sz2";
  others[3].User = "cliente_0042";

  TempDir dir;
  const std::string file = dir / "x.confirmed";
  ConfirmAt(file, kT0, {kA}, id);
  for (const DatabaseSettings& other : others) {
    ASSERT_NE(RegisterIdentity(other), id);
    EXPECT_FALSE(TrustedAt(file, kT0 + 1, kA, RegisterIdentity(other)));
  }
  EXPECT_TRUE(TrustedAt(file, kT0 + 1, kA, id));  // looking changed nothing
  ConfirmAt(file, kT0, {kB}, RegisterIdentity(others[2]));
  EXPECT_FALSE(TrustedAt(file, kT0 + 1, kA, id));
}

// Damage of any kind gives an empty store that says why, and the next save
// writes it anew; something that is not a file in its place is left alone.
TEST(ConfirmedRows, DamagedStoreIsEmptyAndRewritten) {
  TempDir dir;
  const std::string good = dir / "good.confirmed";
  ConfirmAt(good, kT0, {kA, kB});
  const std::string bytes = ReadFile(good);
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"truncated", bytes.substr(0, bytes.size() - 5)},
      {"one byte changed", bytes.substr(0, 20) + char(bytes[20] ^ 1) + bytes.substr(21)},
      {"another format", "SZCONFIRMED9\n" + bytes.substr(13)},
      {"empty", ""},
      {"text", "não é um registro local\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir / (std::string(c.name) + ".confirmed");
    WriteFile(file, c.content);
    {
      ConfirmedRows rows(file, kRegister, kT0 + 1);
      EXPECT_NE(rows.problem(), "");
      EXPECT_FALSE(rows.Trusted(kA));
      rows.Confirm(kB);
      EXPECT_TRUE(rows.Save(true));
    }
    EXPECT_TRUE(TrustedAt(file, kT0 + 2, kB));
  }
  const std::string folder = dir / "folder.confirmed";
  std::filesystem::create_directory(folder);
  ConfirmedRows rows(folder, kRegister, kT0);
  EXPECT_FALSE(rows.Trusted(kA));
  rows.Confirm(kA);
  EXPECT_FALSE(rows.Save(false));
  EXPECT_NE(rows.problem(), "");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

// A run that met every document forgets the rows it did not meet; one that
// did not keeps them.
TEST(ConfirmedRows, PruneForgetsWhatTheRunDidNotMeet) {
  TempDir dir;
  const std::string file = dir / "x.confirmed";
  ConfirmAt(file, kT0, {kA, kB});
  {
    ConfirmedRows rows(file, kRegister, kT0 + 1);
    EXPECT_TRUE(rows.Trusted(kA));
    ASSERT_TRUE(rows.Save(false));
  }
  EXPECT_TRUE(TrustedAt(file, kT0 + 2, kB));
  {
    ConfirmedRows rows(file, kRegister, kT0 + 1);
    EXPECT_TRUE(rows.Trusted(kA));
    ASSERT_TRUE(rows.Save(true));
  }
  EXPECT_TRUE(TrustedAt(file, kT0 + 2, kA));
  EXPECT_FALSE(TrustedAt(file, kT0 + 2, kB));
}

}  // namespace
}  // namespace sz::test
