#include "config/settings.h"

#include "config/settings_file.h"

namespace sz {

DatabaseSettings DatabaseParams;
std::string BaseUrl;

void LoadDatabaseParams() {
  SettingsFile ini;
  DatabaseParams.DriverID = ini.ReadString("BANCO", "DRIVERID");
  DatabaseParams.Server = ini.ReadString("BANCO", "SERVER");
  DatabaseParams.Port = ini.ReadString("BANCO", "PORT");
  DatabaseParams.Database = ini.ReadString("BANCO", "DATABASE");
  DatabaseParams.User = ini.ReadString("BANCO", "USER");
  DatabaseParams.Password = ini.ReadString("BANCO", "PASSWORD");
  DatabaseParams.UnprotectedConnection = ini.ReadBool("BANCO", "CONEXAO_SEM_PROTECAO");
}

void LoadBaseUrl() { BaseUrl = SettingsFile().ReadString("WEBSERVICE", "Url"); }

}  // namespace sz
