/*
 * Brings up nginx and squid on loopback ports for the tests, and makes certificates for them with
 * the openssl command. The Nginx and Squid constructors write a configuration file, start the
 * daemon as a foreground ChildProcess and return once its ports accept a connection. As process_
 * is set before that wait, a constructor that throws there still has its daemon killed by
 * ChildProcess's destructor. The log readers poll a file that the running daemon appends to.
 */
#include "testing/real_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace vedevo::testing {
namespace {

// 127.0.0.1:port (0: any free port, for bind).
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Tries one full TCP connection and drops it at once, so the server sees a client that sends
// nothing.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A daemon program, looked up where Debian installs it even when the
// caller's PATH has no sbin.
std::string program(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/"}) {
    std::string path = dir + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  throw std::runtime_error(name + " is not installed (scripts/packages-test.txt lists it)");
}

}  // namespace

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  // Binding to port 0 makes the kernel choose a free port, and getsockname writes the chosen one
  // into addr. A failed socket call ends the test before bind is tried.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

void RunOrThrow(const std::string& command) {
  TempDir dir;
  std::string log = dir.Join("log");
  // The parentheses make one redirection cover a whole chain such as "a && b". The log is read
  // while `dir` still exists, since its destructor runs only as the exception leaves.
  if (system(("(" + command + ") >" + log + " 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + command + "\n" + ReadFile(log));
  }
}

Certificates::Certificates(const std::string& dir, const std::vector<std::string>& names)
    : ca_file(dir + "/ca.pem"), cert_file(dir + "/server.pem"), key_file(dir + "/server.key") {
  std::string san = "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost";
  // With names {"a.test"} the list ends in "DNS:localhost,DNS:a.test".
  for (const std::string& name : names) san += ",DNS:" + name;
  WriteFile(dir + "/san.ext", san + "\n");
  // The CA comes first, as its key signs the server's request. -nodes leaves the keys without a
  // passphrase, so neither openssl nor a server stops to ask for one.
  RunOrThrow(
      "cd " + dir +
      " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=vedevo test CA'"
      " -keyout ca.key -out ca.pem"
      " && openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout server.key -out server.csr"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
      " -extfile san.ext -out server.pem");
}

void WaitForPort(ChildProcess& process, int port, const std::string& what, const std::string& log_file) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepts(port)) {
    if (process.Exited() || std::chrono::steady_clock::now() > deadline) {
      ProcessResult r = process.Wait();
      throw std::runtime_error(what + " did not start on port " + std::to_string(port) + ":\n" + r.err +
                               r.out + ReadFile(log_file));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Nginx::Nginx(const TempDir& dir, const std::string& http_block, const std::vector<int>& ports)
    : dir_(dir.path()) {
  std::string conf = dir_ + "/nginx.conf";
  std::string temp;
  // nginx creates these folders as it starts. Its built-in places may not be writable for the user
  // running the tests, so each is moved into dir_.
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    temp += std::string("  ") + kind + "_temp_path " + dir_ + "/" + kind + ";\n";
  }
  // With no daemon and no master process, the pid that ChildProcess holds is nginx itself, and
  // killing it leaves no workers behind.
  WriteFile(conf, "master_process off;\ndaemon off;\npid " + dir_ + "/nginx.pid;\nerror_log " + dir_ +
                      "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                      "  log_format probe '$request|$status|$server_protocol|$http_user_agent|"
                      "$http_auth_key|$http_accept_encoding|$gzip_ratio';\n  access_log " +
                      dir_ + "/access.log probe;\n" + temp + http_block + "\n}\n");
  // -e names the error log for the time before the configuration is read, so an error in the
  // configuration lands in the file that WaitForPort reports.
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{program("nginx"), "-p", dir_, "-c", conf, "-e", dir_ + "/error.log"});
  for (int port : ports) WaitForPort(*process_, port, "nginx", dir_ + "/error.log");
}

std::string Nginx::AccessLogWith(const std::string& part, size_t times) const {
  return WaitForLog(dir_ + "/access.log", part, times);
}

// The port is picked before the configuration is written, because squid has to be told a number
// and Url() gives out the same one.
Squid::Squid(const TempDir& dir, const std::string& hosts) : dir_(dir.Join("squid")), port_(FreePort()) {
  // squid started by root works as the 'proxy' user: its folder is open to it.
  mkdir(dir_.c_str(), 0777);
  // The umask trims the mode given to mkdir: 0777 under a umask of 022 becomes 0755. chmod is not
  // subject to it.
  chmod(dir_.c_str(), 0777);
  // The 'proxy' user must also be able to pass through the parent folder to reach dir_.
  chmod(dir.path().c_str(), 0755);
  WriteFile(dir_ + "/hosts", hosts);
  std::string conf = dir_ + "/squid.conf";
  // With the name server set to loopback, a name absent from the hosts file is not looked up on
  // the real network.
  WriteFile(conf, "http_port 127.0.0.1:" + std::to_string(port_) + "\npid_filename " + dir_ +
                      "/squid.pid\naccess_log stdio:" + dir_ + "/access.log\ncache_log " + dir_ +
                      "/cache.log\ncache_store_log none\ncache deny all\ncache_mem 8 MB\nhosts_file " + dir_ +
                      "/hosts\ndns_nameservers 127.0.0.1\nvisible_hostname vedevo-test\n"
                      "shutdown_lifetime 0 seconds\ncoredump_dir " +
                      dir_ + "\nhttp_access allow localhost\nhttp_access deny all\n");
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{program("squid"), "-N", "-f", conf});
  WaitForPort(*process_, port_, "squid", dir_ + "/cache.log");
}

std::string Squid::AccessLogWith(const std::string& part, size_t times) const {
  return WaitForLog(dir_ + "/access.log", part, times);
}

std::string WaitForLog(const std::string& path, const std::string& part, size_t times) {
  std::string log;
  // At most 100 rounds of 30 ms, about 3 seconds. On running out, the last text read is returned
  // rather than an error, so the caller must check it.
  for (int i = 0; i < 100; ++i) {
    log = ReadFile(path);
    if (Count(log, part) >= times) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return log;
}

}  // namespace vedevo::testing
