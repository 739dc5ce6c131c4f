#include "config/diretory.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "config/errors.h"
#include "config/paths.h"

namespace sz {
namespace {

std::mutex g_mutex;
std::unique_ptr<TDiretory> g_instance;

}  // namespace

TDiretory::TDiretory() {
  LOCALAPLICACAO = ExecutableDir();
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
  if (::mkdir(LOCALLOG.c_str(), 0777) != 0) {
    int err = errno;
    struct stat st {};
    if (err != EEXIST) ThrowErrno("Unable to create the folder " + LOCALLOG, err);
    if (::stat(LOCALLOG.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      ThrowErrno("Unable to create the folder " + LOCALLOG, ENOTDIR);
    }
  }
  return LOCALLOG;
}

void TDiretory::ResetForTesting() {
  std::lock_guard lock(g_mutex);
  g_instance.reset();
}

}  // namespace sz
