// Two agents as two machines: two copies of the program, each in a folder of
// its own with its own settings, log and session, share one register on the
// server and watch the same document folders. They run `--once` at the same
// time, round after round, while documents keep arriving. Every document
// reaches the portal exactly once across both, and has exactly one row.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "config/settings_file.h"
#include "pg/pg_server.h"
#include "support/sync_harness.h"
#include "support/temp_dir.h"
#include "support/test_portal.h"

extern char** environ;

namespace sz::test {
namespace {

using RouteHash = std::pair<std::string, std::string>;

constexpr char kNfeRoute[] = "api/docs/nfenfce/upload";
constexpr char kCteRoute[] = "api/docs/cte/upload";

struct Agent {
  Agent(const std::string& program, const std::map<std::string, std::string>& folders, const std::string& url,
        const DatabaseSettings& db) {
    path = home.path() + "/synczelcora";
    std::filesystem::copy_file(program, path);
    MakeDirs(home.path() + "/runtime");
    SettingsFile ini(home.path() + "/synczelcora.ini");
    for (const auto& [key, folder] : folders) ini.WriteString("DATA", key, folder);
    ini.WriteString("WEBSERVICE", "Url", url);
    ini.WriteString("BANCO", "DRIVERID", db.DriverID);
    ini.WriteString("BANCO", "SERVER", db.Server);
    ini.WriteString("BANCO", "PORT", db.Port);
    ini.WriteString("BANCO", "DATABASE", db.Database);
    ini.WriteString("BANCO", "USER", db.User);
    ini.WriteString("BANCO", "PASSWORD", db.Password);
  }

  // Starts `--once` in a session of its own; output goes to out.txt.
  pid_t Start(int round) {
    std::vector<std::string> env{"XDG_RUNTIME_DIR=" + home.path() + "/runtime", "QT_QPA_PLATFORM=offscreen",
                                 "PATH=/usr/bin:/bin", "HOME=" + home.path()};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string out = home.path() + "/out" + std::to_string(round) + ".txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string once = "--once";
    char* argv[] = {path.data(), once.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the program");
    return pid;
  }

  std::string Output(int round) const { return ReadFile(home.path() + "/out" + std::to_string(round) + ".txt"); }

  TempDir home;
  std::string path;
};

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TwoAgents, EveryDocumentIsDeliveredOnceAcrossBoth) {
  const char* program = std::getenv("SZ_PROGRAM");
  if (!program) GTEST_SKIP() << "SZ_PROGRAM is not set (the program is not built: SZ_BUILD_APP=OFF)";
  PgServer* shared = PgServer::Shared();
  if (!shared) GTEST_SKIP() << PgServer::Unavailable();
  PgServer& server = *shared;
  // No unique index: only the per-document hold keeps the agents apart, so a
  // second row would show.
  const std::string db = server.NewDatabase(/*unique_index=*/false);
  TestPortal portal;
  TempDir share;
  const std::map<std::string, std::string> folders{{"nfenfce_upload_xml_1", share / "NFe"},
                                                   {"nfenfce_upload_xml_2", share / "NFCe"},
                                                   {"cte_upload_xml", share / "CTe"}};
  for (const auto& [key, folder] : folders) {
    for (int d = 0; d < 4; ++d) MakeDirs(folder + "/" + std::to_string(d));
  }
  Agent one(program, folders, portal.BaseUrl(), server.AgentParams(db));
  Agent two(program, folders, portal.BaseUrl(), server.AgentParams(db));

  // Documents arrive all the time: each appears at once, by rename. Every
  // fifth NF-e document is also written, with the same content, into the
  // NFC-e folder (same route: one delivery).
  std::set<RouteHash> expected;
  std::mutex expected_mutex;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int n = 0; writing; ++n) {
      const bool cte = n % 3 == 2;
      const std::string content = SampleXml(1000 + n);
      const std::string name = "doc" + std::to_string(n) + ".xml";
      auto put = [&](const std::string& folder) {
        WriteFile(folder + "/." + name + ".part", content);
        std::filesystem::rename(folder + "/." + name + ".part", folder + "/" + std::to_string(n % 4) + "/" + name);
      };
      {
        std::lock_guard lock(expected_mutex);
        expected.emplace(cte ? kCteRoute : kNfeRoute, Sha1Hex(content));
      }
      put(folders.at(cte ? "cte_upload_xml" : "nfenfce_upload_xml_1"));
      if (!cte && n % 5 == 0) put(folders.at("nfenfce_upload_xml_2"));
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  });

  constexpr int kRounds = 20, kDrainRounds = 2;
  for (int round = 0; round < kRounds + kDrainRounds; ++round) {
    if (round == kRounds) {
      writing = false;
      writer.join();
    }
    pid_t a = one.Start(round), b = two.Start(round);
    const int status_a = Wait(a), status_b = Wait(b);
    EXPECT_EQ(status_a, 0) << one.Output(round);
    EXPECT_EQ(status_b, 0) << two.Output(round);
  }
  if (writer.joinable()) {
    writing = false;
    writer.join();
  }

  std::map<RouteHash, int> accepted;
  for (const Upload& u : portal.Uploads()) ++accepted[{u.route, Sha1Hex(u.content)}];
  std::map<RouteHash, int> rows;
  for (const auto& r : server.Query(db, "select path, hash from arquivos")) ++rows[{r[0], r[1]}];

  ASSERT_GT(expected.size(), 40u);
  for (const auto& doc : expected) {
    EXPECT_EQ(accepted[doc], 1) << "uploads of " << doc.first << " " << doc.second;
    EXPECT_EQ(rows[doc], 1) << "rows of " << doc.first << " " << doc.second;
  }
  EXPECT_EQ(accepted.size(), expected.size());
  EXPECT_EQ(rows.size(), expected.size());
}

}  // namespace
}  // namespace sz::test
