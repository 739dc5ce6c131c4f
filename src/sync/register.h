// The register: the SQLite table `arquivos (path, hash)` that remembers which
// content was accepted by the portal under which route. Never created or
// altered here; rows are only inserted.
#pragma once

#include <memory>
#include <string>

#include "sync/folders.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sz {

// One register connection, built from DatabaseParams. The driver id must be
// "SQLite" (any case); SERVER, PORT, USER and PASSWORD are accepted and unused.
// A relative DATABASE path is taken relative to the executable's folder.
// A locked database is waited for (busy time-out 10 s).
class TConnection {
 public:
  // Opens the connection; throws Error with SQLite's message on failure.
  TConnection(bool hasTransaction, bool DataSource);
  ~TConnection();  // Disponse
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  void Commit();
  void RoolbBack();

  sqlite3* Handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  bool hasTransaction_;
  [[maybe_unused]] bool DataSource_;
};

// "select 1 from arquivos where path = :path and hash = :hash"
bool FileAlreadySent(const std::string& hash, DocumentCategory category);
// "insert into arquivos (path, hash) values (:path, :hash)"
void RegisterSentFile(const std::string& hash, DocumentCategory category);

}  // namespace sz
