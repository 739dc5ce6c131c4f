// How a failed exchange of the upload client counts and what the user reads
// about it (upload.cc only).
#pragma once

#include <curl/curl.h>

#include <string>

#include "config/errors.h"
#include "sync/upload.h"
#include "sync/upload_exchange.h"

namespace sz::http {

// What an upload ended by a stop request says.
inline constexpr char kStoppedDetail[] = "envio interrompido: o programa está encerrando";

// How a failed exchange counts. kPortalUnreachable: the portal cannot be
// reached at all, for any document. `connected`: the connection and its TLS
// handshake were made, so the request began to go out; a time limit met
// before that is the portal's, not the document's. Once under way, a
// connection closed or reset and a time limit are told apart from the other
// failures (see ErrorKind).
ErrorKind FailureKind(CURLcode code, bool connected, const StallWatch& watch);

// What the user reads about a failed exchange: curl's words, or ours where
// our own checks ended it.
std::string FailureDetail(CURLcode code, const char* errbuf, const StallWatch& watch, const Answer& answer,
                          const UploadOptions& o, bool connected);

}  // namespace sz::http
