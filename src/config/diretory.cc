/*
 * Keeps the program's two folder paths in one instance, created on first use under a mutex. The
 * constructor derives both paths from the executable's folder once, and getLOCALLOG creates the
 * LOG folder on each call before returning its path.
 */
#include "config/diretory.h"

#include <memory>
#include <mutex>

#include "config/errors.h"
#include "config/paths.h"
#include "platform/files.h"

namespace sz {
namespace {

std::mutex g_mutex;
std::unique_ptr<TDiretory> g_instance;

}  // namespace

TDiretory::TDiretory() {
  LOCALAPLICACAO = ExecutableDir();
  // ExecutableDir ends in "/" only at a root, so "/" stays "/" here instead of becoming "//",
  // while "/opt/app" becomes "/opt/app/".
  if (LOCALAPLICACAO.empty() || LOCALAPLICACAO.back() != '/') LOCALAPLICACAO += '/';
  LOCALLOG = LOCALAPLICACAO + "LOG/";
}

TDiretory& TDiretory::GetInstance() {
  std::lock_guard lock(g_mutex);
  if (!g_instance) g_instance.reset(new TDiretory());
  return *g_instance;
}

std::string TDiretory::getLOCALLOG() {
  // One level only: a missing program folder is an error, not created here.
  platform::Status s = platform::CreateFolder(LOCALLOG);
  if (!s.ok()) throw StatusError(s);
  return LOCALLOG;
}

void TDiretory::ResetForTesting() {
  std::lock_guard lock(g_mutex);
  g_instance.reset();
}

}  // namespace sz
