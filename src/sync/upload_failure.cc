/*
 * Turns a failed curl transfer into an ErrorKind and a Portuguese message for the user.
 * FailureKind places curl's codes into unreachable, connection lost, timed out or a general portal
 * failure. It uses `connected` to tell which side of the handshake a time limit fell on, and the
 * StallWatch flags to tell a stop or the program's own limit from other aborts. FailureDetail
 * first checks the program's own causes: a stop, an oversized answer, a stall, a trickle, slow
 * sending and the transfer cap. Otherwise it gives curl's words, with a plain phrase before them
 * for the common codes.
 */
#include "sync/upload_failure.h"

#include <cctype>

namespace sz::http {

namespace {

// Why the portal's certificate was not accepted, from the TLS library's
// words (OpenSSL's or Schannel's).
const char* CertificateProblem(const std::string& words) {
  // The text is lowercased so the library's casing does not matter. Expiry is tested first, so a
  // text naming both expiry and a name mismatch is reported as expired.
  std::string lower = words;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("expired") != std::string::npos || lower.find("cert_expired") != std::string::npos) {
    return "o certificado do portal venceu";
  }
  if (lower.find("subject name") != std::string::npos || lower.find("does not match") != std::string::npos ||
      lower.find("wrong_principal") != std::string::npos || lower.find("principal name") != std::string::npos) {
    return "o certificado do portal não é deste endereço";
  }
  // Any other verification failure, such as an unknown issuer, counts as untrusted.
  return "o certificado do portal não é confiável";
}

}  // namespace

ErrorKind FailureKind(CURLcode code, bool connected, const StallWatch& watch) {
  switch (code) {
    // Setup, name resolution, connection and TLS or certificate failures: none of them depends on
    // the document.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ErrorKind::kPortalUnreachable;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return ErrorKind::kPortalConnectionLost;
    case CURLE_OPERATION_TIMEDOUT:
      // The connection itself not made in time, or the exchange under way.
      return connected ? ErrorKind::kPortalTimedOut : ErrorKind::kPortalUnreachable;
    case CURLE_ABORTED_BY_CALLBACK:
      // A stop also gives CURLE_ABORTED_BY_CALLBACK and may find flags set, so it is tested before
      // them and counts as kPortal, not as a time limit.
      if (watch.stop && watch.stop->stop_requested()) return ErrorKind::kPortal;
      // Matches the connect-timeout case: a stall before the handshake finished is the portal's.
      if (watch.stalled && !connected) return ErrorKind::kPortalUnreachable;  // nothing moved while connecting
      return watch.stalled || watch.trickled || watch.slow ? ErrorKind::kPortalTimedOut : ErrorKind::kPortal;
    default:
      // Includes CURLE_WRITE_ERROR from an oversized answer.
      return ErrorKind::kPortal;
  }
}

std::string FailureDetail(CURLcode code, const char* errbuf, const StallWatch& watch, const Answer& answer,
                          const UploadOptions& o, bool connected) {
  // curl's own text for a timeout heads the program's limits, so they read like curl's.
  const std::string timed_out = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
  // The order matters: the stop comes first because its abort may find the stall flags set.
  if (code == CURLE_ABORTED_BY_CALLBACK && watch.stop && watch.stop->stop_requested()) return kStoppedDetail;
  if (code == CURLE_WRITE_ERROR && answer.too_big) {
    // kMaxAnswerBytes >> 20 gives 16, so the text ends in "16 MiB".
    return "resposta do portal maior que " + std::to_string(kMaxAnswerBytes >> 20) + " MiB";
  }
  if (code == CURLE_ABORTED_BY_CALLBACK && watch.stalled) {
    return timed_out + " (nenhum dado trafegou em " + std::to_string(watch.stall_s) + " s)";
  }
  if (code == CURLE_ABORTED_BY_CALLBACK && watch.trickled) {
    return timed_out + " (a resposta do portal não terminou em " + std::to_string(watch.stall_s) + " s)";
  }
  if (code == CURLE_ABORTED_BY_CALLBACK && watch.slow) {
    return timed_out + " (o documento seguiu a menos de " + std::to_string(o.min_upload_bytes_per_s) +
           " bytes/s em média durante " + std::to_string(o.speed_window_s) + " s)";
  }
  // Once connected, curl's timeout can only be the transfer cap, since the connect timeout was
  // already past.
  if (code == CURLE_OPERATION_TIMEDOUT && connected) {
    return timed_out + " (o envio do documento passou de " + std::to_string(o.transfer_cap_s) + " s)";
  }
  std::string detail = curl_easy_strerror(code);
  // errbuf is added only when non-empty and different, to avoid text such as "X (X)".
  if (errbuf && *errbuf && detail != errbuf) detail += " (" + std::string(errbuf) + ")";
  // The common failures are first said in the user's words; curl's own
  // words follow, for whoever reads the LOG.
  const char* said = nullptr;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: said = "endereço do portal não encontrado (confira a URL e a internet)"; break;
    case CURLE_COULDNT_RESOLVE_PROXY: said = "proxy não encontrado"; break;
    case CURLE_COULDNT_CONNECT: said = "não foi possível conectar ao portal (fora do ar ou bloqueado)"; break;
    case CURLE_OPERATION_TIMEDOUT: said = "o portal não respondeu a tempo"; break;
    case CURLE_SSL_CONNECT_ERROR: said = "falha na conexão segura (TLS) com o portal"; break;
    // Reads `detail`, which includes the errbuf text where it was added.
    case CURLE_PEER_FAILED_VERIFICATION: said = CertificateProblem(detail); break;
    case CURLE_GOT_NOTHING: said = "o portal fechou a conexão sem responder"; break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: said = "a conexão com o portal caiu"; break;
    default: break;
  }
  // The result reads as "phrase - curl's words", or curl's words alone for other codes.
  return said ? std::string(said) + " - " + detail : detail;
}

}  // namespace sz::http
