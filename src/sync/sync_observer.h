// How a sync run talks to whoever started it (the window, or the command-line
// modes). All three calls come from the worker thread.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "sync/run_problem.h"

namespace sz {

// What became of the documents of one run.
struct RunSummary {
  size_t sent = 0;            // accepted by the portal and recorded
  size_t refused = 0;         // answered without acceptance
  size_t invalid_xml = 0;     // not loadable as XML
  size_t already_sent = 0;    // content the register already holds for the route
  size_t left_to_other_agent = 0;  // another machine was delivering it: left for the next run
  size_t failed_folders = 0;  // ended through the error handler, or configured but missing
  // Documents whose own exchange failed (the folder went on); they are tried
  // again after a wait.
  size_t failed_documents = 0;
  // Documents that are there but could not be read: no permission, a path
  // the system cannot take, a fault of the disk, held open for writing by
  // another program. Read again at each run.
  size_t unreadable = 0;
  // Documents larger than the size limit: neither read nor sent.
  size_t too_large = 0;
  // Documents left out of this run because their own exchange failed lately
  // and their wait is not over.
  size_t waiting_retry = 0;
  // Documents not sent because the portal asked to slow down for longer than
  // a run waits (see portal_pause.h): neither refused nor failed, they go
  // once the pause is over; and when that is, when any was held.
  size_t held_for_pause = 0;
  std::time_t uploads_paused_until = 0;
  // A problem outside the folders: the log folder or the settings file could
  // not be used, no folder or no portal URL is configured, or the run could
  // not be set up.
  bool local_problem = false;
  std::time_t finished_at = 0;  // when the run ended
  // Every problem met, each once, in the order met (the same ones again at
  // every run while they last).
  std::vector<RunProblem> problems;
  // The run went through every configured folder (it was not skipped for a
  // run lock held elsewhere, nor stopped): a problem it did not meet is gone.
  bool folders_walked = false;

  // Nothing refused, no folder or document failed or left waiting (for a
  // retry or for the portal's pause), every
  // document could be read and was within the size limit, no local problem.
  bool Clean() const {
    return refused == 0 && failed_folders == 0 && failed_documents == 0 && waiting_retry == 0 && unreadable == 0 &&
           too_large == 0 && held_for_pause == 0 && !local_problem;
  }
  // "Enviados: 3 · Recusados: 2 · XML inválido: 4 · Já enviados: 1200 · Pastas com erro: 0",
  // followed by " · Documentos com erro: N", " · Ilegíveis: N",
  // " · Maiores que o limite: N", " · Aguardando nova tentativa: N" and
  // " · Aguardando o portal: N" each when N > 0, and
  // " · Envios pausados até HH:MM:SS" when uploads were paused
  std::string Text() const;
};

class ISyncObserver {
 public:
  virtual ~ISyncObserver() = default;
  // The run begins. The worker waits until this returns, so an implementation
  // that hands it to another thread must block until it has been handled.
  virtual void SyncStarted() = 0;
  // One line for the on-screen log. Lines come in the order produced and must
  // be shown in that order.
  virtual void AppendLine(const std::string& line) = 0;
  // The run has ended (also when it ended by an error), with what it did;
  // the summary's line was the run's last AppendLine.
  virtual void SyncFinished(const RunSummary& summary) = 0;
};

}  // namespace sz
