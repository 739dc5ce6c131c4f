/*
 * Decides, at the end of each run, which problems to announce in a notification and which
 * announced ones to declare over. AfterRun first tracks when the current portal outage began. It
 * then collects problems not yet announced, holding the portal back until the outage has lasted
 * kUnreachableGrace, and asks Over about every announced key. Because announced_ and over_ last
 * across calls, each key gets at most one announcement and one end line.
 */
#include "core/problem_notices.h"

#include <algorithm>
#include <vector>

namespace sz {

namespace {

// With a subject, only a problem of that exact kind and subject matches; without one, any subject
// of the kind does.
bool Met(const RunSummary& summary, ProblemKind kind, const std::string* subject = nullptr) {
  return std::any_of(summary.problems.begin(), summary.problems.end(), [&](const RunProblem& p) {
    return p.kind == kind && (!subject || p.subject == *subject);
  });
}

std::string Announcement(const RunProblem& p) {
  switch (p.kind) {
    case ProblemKind::kRefused:
      return "Documento recusado pelo portal: " + p.subject + " (" + p.detail + ")";
    case ProblemKind::kFolder:
      return "Erro na pasta " + p.subject + ": " + p.detail;
    case ProblemKind::kPortalUnreachable:
      // With kUnreachableGrace at 300 seconds, this reads "5 minutos".
      return "O portal não responde há mais de " +
             std::to_string(ProblemNotices::kUnreachableGrace.count() / 60) +
             " minutos; os documentos aguardam: " + p.detail;
    case ProblemKind::kRegister:
      return "Erro no registro dos documentos enviados: " + p.detail;
    case ProblemKind::kLocal:
      return "Erro nos arquivos do programa: " + p.detail;
  }
  return p.detail;
}

std::string OverLine(ProblemKind kind, const std::string& subject) {
  switch (kind) {
    case ProblemKind::kRefused: return "Resolvido: recusa do documento " + subject;
    case ProblemKind::kFolder: return "Resolvido: erro na pasta " + subject;
    case ProblemKind::kPortalUnreachable: return "Resolvido: o portal voltou a responder";
    case ProblemKind::kRegister: return "Resolvido: o registro voltou a funcionar";
    case ProblemKind::kLocal: return "Resolvido: erro nos arquivos do programa";
  }
  return "Resolvido";
}

}  // namespace

bool ProblemNotices::Over(const Key& key, const RunSummary& summary) const {
  // A run that did not walk every folder, or that met this very key again, cannot end it.
  if (!summary.folders_walked || Met(summary, key.first, &key.second)) return false;
  switch (key.first) {
    case ProblemKind::kRefused:
      // A folder that ended early may hold the document still unanswered.
      return !Met(summary, ProblemKind::kFolder) && !Met(summary, ProblemKind::kPortalUnreachable) &&
             !Met(summary, ProblemKind::kRegister);
    case ProblemKind::kPortalUnreachable:
      // Only an answered upload, sent or refused, proves the portal reachable.
      return summary.sent + summary.refused > 0;
    case ProblemKind::kRegister:
      return summary.sent + summary.already_sent > 0;
    case ProblemKind::kFolder:
    case ProblemKind::kLocal:
      return true;
  }
  return false;
}

std::optional<Notification> ProblemNotices::AfterRun(const RunSummary& summary) {
  if (Met(summary, ProblemKind::kPortalUnreachable)) {
    // Keeps the first time of the outage, so later runs do not move it; a run with no answered
    // upload keeps it too.
    if (!unreachable_since_) unreachable_since_ = summary.finished_at;
  } else if (summary.sent + summary.refused > 0) {
    unreachable_since_.reset();
  }

  std::vector<std::string> news;
  for (const RunProblem& p : summary.problems) {
    Key key{p.kind, p.subject};
    if (announced_.count(key)) continue;
    // unreachable_since_ is set whenever this kind is met. Example: first met at t=1000, a run
    // ending at 1200 gives 200<300 and is skipped, while one ending at 1300 is announced.
    if (p.kind == ProblemKind::kPortalUnreachable &&
        summary.finished_at - *unreachable_since_ < static_cast<std::time_t>(kUnreachableGrace.count())) {
      continue;
    }
    announced_.insert(key);
    news.push_back(Announcement(p));
  }
  std::vector<std::string> ended;
  for (const Key& key : announced_) {
    // Keys stay in announced_ after being said over, so the check before announcing never lets
    // them back.
    if (over_.count(key) || !Over(key, summary)) continue;
    over_.insert(key);
    ended.push_back(OverLine(key.first, key.second));
  }
  if (news.empty() && ended.empty()) return std::nullopt;

  Notification n;
  // The title says "problema" whenever anything new is announced, even if some problems also
  // ended.
  n.title = news.empty() ? "Sync - Zelcora: problema resolvido" : "Sync - Zelcora: problema nas entregas";
  std::vector<std::string> lines = news;
  lines.insert(lines.end(), ended.begin(), ended.end());
  // Example: five lines give the first three joined by newlines, then "… e mais 2".
  for (size_t i = 0; i < lines.size() && i < kMaxLines; ++i) n.text += (i ? "\n" : "") + lines[i];
  if (lines.size() > kMaxLines) {
    n.text += "\n… e mais " + std::to_string(lines.size() - kMaxLines) + " (veja a janela e o LOG)";
  }
  return n;
}

}  // namespace sz
