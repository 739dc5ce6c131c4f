// What kind of error the register raises: one that every document would meet
// ("register unreachable") or one of the register itself ("register").
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>

#include "support/error_kind.h"
#include "support/temp_dir.h"
#include "sync/register.h"

namespace sz::test {
namespace {

constexpr char kHash[] = "0123456789ABCDEF0123456789ABCDEF01234567";

struct RegisterKindCase {
  const char* name;
  const char* driver;
  // Prepares the register in `dir`; returns the DATABASE setting.
  std::function<std::string(const TempDir& dir)> make;
  const char* kind;
};

void PrintTo(const RegisterKindCase& c, std::ostream* os) { *os << c.name; }

class RegisterKinds : public ::testing::TestWithParam<RegisterKindCase> {};

TEST_P(RegisterKinds, FirstQuestionFailsWithTheKind) {
  const auto& c = GetParam();
  TempDir dir;
  DatabaseSettings params;
  params.DriverID = c.driver;
  params.Database = c.make(dir);
  RunRegister reg(params, RegisterOptions{});
  EXPECT_EQ(ThrownKind([&] { reg.Claim(kHash, 0); }), c.kind);
  // The same again: an unreachable register answers at once with the same
  // kind, the others are opened anew and fail the same way.
  EXPECT_EQ(ThrownKind([&] { reg.Claim(kHash, 0); }), c.kind);
}

std::string EmptyDatabase(const TempDir& dir) {
  const std::string path = dir / "empty.db";
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "create table outra (x text)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return path;
}

INSTANTIATE_TEST_SUITE_P(
    Register, RegisterKinds,
    ::testing::Values(
        RegisterKindCase{"UnknownDriver", "Oracle", [](const TempDir& d) { return d / "x.db"; }, "register unreachable"},
        RegisterKindCase{"MissingFile", "SQLite", [](const TempDir& d) { return d / "missing.db"; }, "register"},
        RegisterKindCase{"NoTableArquivos", "SQLite", EmptyDatabase, "register"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sz::test
