// demo_portal: a small stand-in for the accountant's portal, for the demo and
// for trying the program by hand. Listens on 127.0.0.1 only, accepts
// multipart uploads (fields `key` and `file`) on every /api/docs/.../upload
// route, answers {"msg":"100"}, keeps each received file under
// <dir>/<route>/<safe name> and prints one line per document. Like a real
// portal it turns down a second, different document with an access key
// (Id="...") it already holds on that route: {"msg":"Chave de acesso
// duplicada"}.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "Usage: demo_portal [--port N] [--dir FOLDER] [--port-file FILE] [--delay-ms MS]\n"
    "\n"
    "A demo portal on 127.0.0.1 for SyncZelcora. Accepts POST multipart uploads\n"
    "(fields \"key\" and \"file\") on every /api/docs/.../upload route, answers\n"
    "{\"msg\":\"100\"}, stores each file under FOLDER/<route>/<name> and prints one\n"
    "line per document. A second, different document with an access key\n"
    "(Id=\"...\") already received on the route is turned down with\n"
    "{\"msg\":\"Chave de acesso duplicada\"} and not stored.\n"
    "\n"
    "  --port N          port on 127.0.0.1 (default 8765; 0 picks a free one)\n"
    "  --dir FOLDER      where received files are kept (default ./portal-received)\n"
    "  --port-file FILE  write the port in use to FILE once listening\n"
    "  --delay-ms MS     wait MS milliseconds before each answer, as a portal\n"
    "                    across a real network would (default 0)\n"
    "  --help            this text\n";

// Longest stored file name, in bytes; leaves room for a "-NNN" suffix.
constexpr size_t kMaxNameBytes = 200;

httplib::Server* g_server = nullptr;

void OnSignal(int) {
  if (g_server != nullptr) g_server->stop();
}

// A file name that stays inside the folder whatever the client sent: path
// separators ("/" and "\") split the name into parts, empty parts, "." and
// ".." are dropped, every part loses its leading dots and characters other
// than letters, digits, ".", "_", "-", space and non-ASCII bytes become "_";
// the parts are joined with "_". "NFe/2024/doc.xml" -> "NFe_2024_doc.xml".
std::string SafeName(const std::string& raw) {
  std::string out;
  std::string part;
  auto flush = [&] {
    size_t start = part.find_first_not_of('.');
    if (start != std::string::npos) {
      if (!out.empty()) out += '_';
      out += part.substr(start);
    }
    part.clear();
  };
  for (unsigned char c : raw) {
    if (c == '/' || c == '\\') {
      flush();
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-' || c == ' ' || c >= 0x80) {
      part += static_cast<char>(c);
    } else {
      part += '_';
    }
  }
  flush();
  if (out.size() > kMaxNameBytes) out = out.substr(out.size() - kMaxNameBytes);
  size_t start = out.find_first_not_of(". ");
  out = start == std::string::npos ? std::string() : out.substr(start);
  if (out.empty()) out = "documento.xml";
  return out;
}

std::string WithSuffix(const std::string& name, int n) {
  if (n == 1) return name;
  size_t dot = name.find_last_of('.');
  std::string suffix = "-" + std::to_string(n);
  if (dot == std::string::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

// Writes `content` into `folder` under `name`, or name-2, name-3, ... when
// taken: nothing received is ever overwritten. The bytes go to a temporary
// file first and are linked into place, so a stored file is always complete.
// Returns the stored path; throws std::runtime_error on failure.
fs::path StoreFile(const fs::path& folder, const std::string& name, const std::string& content) {
  fs::create_directories(folder);
  std::string tmpl = (folder / ".incoming-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw std::runtime_error("cannot create a file in " + folder.string() + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      throw std::runtime_error("cannot write " + tmpl + ": " + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    throw std::runtime_error("cannot write " + tmpl + ": " + std::strerror(err));
  }
  for (int n = 1; n < 100000; ++n) {
    fs::path target = folder / WithSuffix(name, n);
    if (::link(tmpl.c_str(), target.c_str()) == 0) {
      ::unlink(tmpl.c_str());
      return target;
    }
    if (errno != EEXIST) {
      int err = errno;
      ::unlink(tmpl.c_str());
      throw std::runtime_error("cannot store " + target.string() + ": " + std::strerror(err));
    }
  }
  ::unlink(tmpl.c_str());
  throw std::runtime_error("too many files named " + name);
}

std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Control characters of client-supplied text are shown as "?" so one
// document always prints as one line.
std::string Printable(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

// The document's access key: the value of its first Id="..." attribute, or
// "" when it has none.
std::string AccessKey(const std::string& content) {
  static const std::string kAttr = " Id=\"";
  size_t start = content.find(kAttr);
  if (start == std::string::npos) return {};
  start += kAttr.size();
  size_t end = content.find('"', start);
  return end == std::string::npos ? std::string() : content.substr(start, end - start);
}

bool ParsePort(const char* text, int* port) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 65535) return false;
  *port = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8765;
  fs::path dir = "portal-received";
  std::string port_file;
  long delay_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "demo_portal: %s needs a value\n%s", arg.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--port") {
      const char* v = value();
      if (!ParsePort(v, &port)) {
        std::fprintf(stderr, "demo_portal: invalid port \"%s\"\n", v);
        return 2;
      }
    } else if (arg == "--dir") {
      dir = value();
    } else if (arg == "--port-file") {
      port_file = value();
    } else if (arg == "--delay-ms") {
      const char* v = value();
      char* end = nullptr;
      errno = 0;
      delay_ms = std::strtol(v, &end, 10);
      if (errno != 0 || end == v || *end != '\0' || delay_ms < 0 || delay_ms > 600000) {
        std::fprintf(stderr, "demo_portal: invalid delay \"%s\"\n", v);
        return 2;
      }
    } else {
      std::fprintf(stderr, "demo_portal: unknown option \"%s\"\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "demo_portal: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  dir = fs::absolute(dir);

  httplib::Server server;
  // Answers go out at once instead of waiting for the client's delayed ACK
  // (40 ms per request on a kept-alive connection otherwise).
  server.set_tcp_nodelay(true);
  // A sync run sends every document over one kept-alive connection.
  server.set_keep_alive_max_count(1000);
  // A run may keep several connections alive at once, each holding a thread.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  std::mutex out_mutex;
  std::atomic<long> received{0};
  // Route + access key -> the content kept under it.
  std::mutex keys_mutex;
  std::map<std::string, std::string> keys;

  // Route folders are made only of letters, digits, "_" and "-" parts, so a
  // route can never name a folder outside `dir`.
  server.Post(R"(/api/docs/(?:[A-Za-z0-9_-]+/)+upload)",
              [&](const httplib::Request& req, httplib::Response& res) {
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    std::string route = req.path.substr(1);
    if (!req.is_multipart_form_data() || !req.has_file("file")) {
      res.status = 400;
      res.set_content(R"({"msg":"400","erro":"esperado multipart/form-data com o campo file"})",
                      "application/json");
      std::lock_guard lock(out_mutex);
      std::printf("%s  %s  RECUSADO: sem o campo file\n", Now().c_str(), route.c_str());
      std::fflush(stdout);
      return;
    }
    httplib::MultipartFormData file = req.get_file_value("file");
    std::string key = req.has_file("key") ? req.get_file_value("key").content : "";
    if (const std::string access_key = AccessKey(file.content); !access_key.empty()) {
      std::lock_guard keys_lock(keys_mutex);
      auto [it, first] = keys.try_emplace(route + "\n" + access_key, file.content);
      if (!first && it->second != file.content) {
        res.set_content(R"({"msg":"Chave de acesso duplicada"})", "application/json");
        std::lock_guard lock(out_mutex);
        std::printf("%s  %s  %s  RECUSADO: chave de acesso duplicada (%s)\n", Now().c_str(), route.c_str(),
                    Printable(file.filename).c_str(), Printable(access_key).c_str());
        std::fflush(stdout);
        return;
      }
    }
    fs::path stored;
    try {
      stored = StoreFile(dir / route, SafeName(file.filename), file.content);
    } catch (const std::exception& e) {
      res.status = 500;
      res.set_content(R"({"msg":"500"})", "application/json");
      std::lock_guard lock(out_mutex);
      std::fprintf(stderr, "demo_portal: %s\n", e.what());
      return;
    }
    res.set_content(R"({"msg":"100"})", "application/json");
    long n = ++received;
    std::lock_guard lock(out_mutex);
    std::printf("%s  #%ld  %s  %s  %zu bytes  key=%s  -> %s\n", Now().c_str(), n, route.c_str(),
                Printable(file.filename).c_str(), file.content.size(), Printable(key).c_str(),
                fs::relative(stored, dir).c_str());
    std::fflush(stdout);
  });

  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
    if (port < 0) port = 0;
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = 0;
  }
  if (port == 0) {
    std::fprintf(stderr, "demo_portal: cannot listen on 127.0.0.1: %s\n", std::strerror(errno));
    return 1;
  }
  if (!port_file.empty()) {
    std::string tmp = port_file + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr || std::fprintf(f, "%d\n", port) < 0 || std::fclose(f) != 0 ||
        std::rename(tmp.c_str(), port_file.c_str()) != 0) {
      std::fprintf(stderr, "demo_portal: cannot write %s\n", port_file.c_str());
      return 1;
    }
  }
  std::printf("demo_portal: listening on http://127.0.0.1:%d/ , files kept in %s\n", port, dir.c_str());
  std::fflush(stdout);

  g_server = &server;
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  bool ok = server.listen_after_bind();
  g_server = nullptr;
  std::printf("demo_portal: stopped after %ld document(s)\n", received.load());
  return ok ? 0 : 1;
}
