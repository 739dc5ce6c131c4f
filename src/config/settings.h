// Process-wide settings loaded at start-up: the register's connection
// settings and the portal's base URL. Written once by the UI thread before
// the first run, then only read by the worker.
#pragma once

#include <string>

namespace sz {

struct DatabaseSettings {
  std::string DriverID;
  std::string Server;
  std::string Port;
  std::string Database;
  std::string User;
  std::string Password;
  // BANCO/CONEXAO_SEM_PROTECAO: the administrator allows the register's
  // password to reach its server outside TLS (a trusted network). Off: it
  // goes only inside TLS or as a SCRAM exchange.
  bool UnprotectedConnection = false;
};

extern DatabaseSettings DatabaseParams;
// The portal's base URL as typed; routes are appended with no separator.
extern std::string BaseUrl;

// Reads BANCO/DRIVERID, SERVER, PORT, DATABASE, USER, PASSWORD and
// CONEXAO_SEM_PROTECAO.
void LoadDatabaseParams();
// Reads WEBSERVICE/Url.
void LoadBaseUrl();

}  // namespace sz
