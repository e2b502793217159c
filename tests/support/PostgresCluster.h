// PostgresCluster: a private PostgreSQL cluster for the tests (and benchmarks) of one
// program: initdb in a temporary folder, the server on a free port of 127.0.0.1, run as
// the unprivileged "postgres" user when the program runs as root (the server refuses
// root). Header-only, POSIX only.
//
//   auto& pg = kavar::test::PostgresCluster::Instance();   // started on first use
//   settings.SQL_ServerName = pg.ServerName();              // "postgresql:127.0.0.1:PORT"
//   pg.Stop(); pg.Start();                                   // a server restart
//
// The server dies with the program: it is stopped at exit, and its parent-death signal
// (an immediate shutdown) ends it when the program crashes or is killed. Instance() must
// first be called from the main thread, since that signal follows the thread that
// started the server.
//
// Without the server binaries the cluster throws: a machine meant to run the tests must
// have PostgreSQL (scripts/install-deps.sh installs it). KAVAR_TEST_POSTGRESQL=0 says
// PostgreSQL is not wanted; the PostgreSQL cases then skip (see Wanted()).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/db.h"

namespace kavar::test {

// The ODBC drivers the tests use, from an odbcinst.ini of our own (ODBCSYSINI): the SQLite
// driver, and psqlODBC under its Debian name without the communication log that Debian's
// entry turns on (a file in /tmp for every connection). Set once per process, before
// the first ODBC call.
inline const std::string& UseTestOdbcDrivers() {
    // Kept past the statics' destruction: the folder is removed at exit.
    static const std::string& dir = *[] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kavar-odbc-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
#if defined(__aarch64__)
        const std::string lib = "/usr/lib/aarch64-linux-gnu/odbc/";
#else
        const std::string lib = "/usr/lib/x86_64-linux-gnu/odbc/";
#endif
        std::ofstream(pattern + "/odbcinst.ini")
            << "[SQLite3]\nDriver=" << lib << "libsqlite3odbc.so\n\n"
            << "[" << db::kDefaultPostgreSqlOdbcDriver << "]\nDriver=" << lib
            << "psqlodbcw.so\nCommLog=0\nDebug=0\n";
        std::ofstream(pattern + "/odbc.ini");
        ::setenv("ODBCSYSINI", pattern.c_str(), 1);
        auto* kept = new std::string(pattern);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(UseTestOdbcDrivers(), ec);
        });
        return kept;
    }();
    return dir;
}

class PostgresCluster {
  public:
    // False only when KAVAR_TEST_POSTGRESQL=0: the PostgreSQL cases then skip.
    static bool Wanted() {
        const char* v = std::getenv("KAVAR_TEST_POSTGRESQL");
        return !(v && std::string(v) == "0");
    }

    // Set before the first Instance(): the server flushes its log as a production server
    // does (fsync on), but a commit does not wait for the flush (synchronous_commit off:
    // a server crash may lose the last commits, never corrupt). The tests run without
    // flushes at all.
    static bool& FlushedLog() {
        static bool flushed = false;
        return flushed;
    }

    static PostgresCluster& Instance() {
        static std::unique_ptr<PostgresCluster> cluster(new PostgresCluster());
        return *cluster;
    }

    ~PostgresCluster() {
        Stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    int Port() const { return port_; }
    std::string ServerName() const { return "postgresql:127.0.0.1:" + std::to_string(port_); }
    // The superuser the cluster was made with, and its password (over TCP the server
    // asks for it).
    std::string User() const { return "kavar_admin"; }
    std::string Password() const { return "pg secret;}'"; }
    bool Running() const { return pid_ > 0; }

    // The connection values of a database of the cluster, as the superuser.
    db::ConnectionSettings Settings(const std::string& database) const {
        db::ConnectionSettings s;
        s.ServerName = ServerName();
        s.User = User();
        s.Password = Password();
        s.Database = database;
        return s;
    }
    // Runs a statement as the superuser in a database ("postgres" by default).
    void Execute(const std::string& sql, const std::string& database = "postgres") {
        db::Connection c;
        c.Open(Settings(database));
        c.Execute(sql);
    }
    // A database dropped (other sessions on it ended) and, when create, made again.
    void ResetDatabase(const std::string& name, bool create = true) {
        const std::string ident = QuotedIdent(name);
        Execute("DROP DATABASE IF EXISTS " + ident + " WITH (FORCE)");
        if (create) Execute("CREATE DATABASE " + ident);
    }

    // A fast shutdown (sessions ended, work committed so far kept), waited for.
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGINT);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // The server again, on the same folder and port.
    void Start() {
        if (pid_ > 0) return;
        if (!Launch()) throw std::runtime_error("PostgreSQL did not start again: " + Log());
    }
    void Restart() {
        Stop();
        Start();
    }
    std::string Log() const {
        std::ifstream in(dir_ + "/server.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static std::string QuotedIdent(const std::string& name) {
        std::string out = "\"";
        for (char c : name) {
            out += c;
            if (c == '"') out += '"';
        }
        return out + "\"";
    }

  private:
    PostgresCluster() {
        UseTestOdbcDrivers();
        bin_ = FindBinaries();
        std::string pattern = (std::filesystem::temp_directory_path() / "kavar-pg-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("postgres");
            if (!pw)
                throw std::runtime_error(
                    "the tests run as root, and the server needs an unprivileged user: there "
                    "is no user \"postgres\" (the postgresql package creates it)");
            uid_ = pw->pw_uid;
            gid_ = pw->pw_gid;
            if (::chown(dir_.c_str(), uid_, gid_) != 0)
                throw std::runtime_error("cannot hand " + dir_ + " to the postgres user");
        }
        {
            std::ofstream(dir_ + "/pwfile") << Password() << "\n";
            if (uid_ != static_cast<uid_t>(-1) &&
                ::chown((dir_ + "/pwfile").c_str(), uid_, gid_) != 0)
                throw std::runtime_error("cannot hand the password file to the postgres user");
        }
        const int rc = Run({bin_ + "/initdb", "-D", dir_ + "/data", "-U", User(),
                            "--pwfile=" + dir_ + "/pwfile", "--auth-local=trust",
                            "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8", "-N"},
                           dir_ + "/initdb.log", false);
        if (rc != 0) {
            std::ifstream in(dir_ + "/initdb.log");
            std::stringstream s;
            s << in.rdbuf();
            throw std::runtime_error("initdb failed: " + s.str());
        }
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = FreePort();
            if (Launch()) return;
        }
        throw std::runtime_error("PostgreSQL did not start: " + Log());
    }

    static std::string FindBinaries() {
        std::vector<std::pair<int, std::string>> found;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
            const std::string bin = e.path().string() + "/bin";
            if (::access((bin + "/postgres").c_str(), X_OK) == 0 &&
                ::access((bin + "/initdb").c_str(), X_OK) == 0)
                found.emplace_back(std::atoi(e.path().filename().c_str()), bin);
        }
        if (found.empty())
            throw std::runtime_error(
                "PostgreSQL server binaries not found under /usr/lib/postgresql/<version>/bin: "
                "run scripts/install-deps.sh, or set KAVAR_TEST_POSTGRESQL=0 to leave the "
                "PostgreSQL cases out");
        std::sort(found.begin(), found.end());
        return found.back().second;
    }

    static int FreePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        int port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
        ::close(fd);
        if (port == 0) throw std::runtime_error("no free port on 127.0.0.1");
        return port;
    }

    // Runs a program as the server's user with its output in logFile; background: returns
    // its pid at once (the server), else waits and returns its exit code.
    int Run(const std::vector<std::string>& args, const std::string& logFile, bool background) {
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            ::setpgid(0, 0);  // a terminal's Ctrl+C reaches the tests, not the server
            if (uid_ != static_cast<uid_t>(-1)) {
                if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0)
                    ::_exit(126);
            }
            // After the change of user, which clears it; an immediate shutdown when the
            // thread that started the server ends (the program exits or crashes).
            ::prctl(PR_SET_PDEATHSIG, background ? SIGQUIT : SIGKILL);
            if (::getppid() != parent) ::_exit(125);
            const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
                ::close(fd);
            }
            const int null = ::open("/dev/null", O_RDONLY);
            if (null >= 0) ::dup2(null, 0);
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (background) return pid;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Starts the server and waits until it takes connections; false when it ended first
    // (its port was taken meanwhile).
    bool Launch() {
        // The tests need no durability against a power cut (fsync off), and the shared
        // machine's disk would make every commit slow; see FlushedLog() for the other way.
        std::vector<std::string> args = {bin_ + "/postgres",
                                         "-D",
                                         dir_ + "/data",
                                         "-p",
                                         std::to_string(port_),
                                         "-k",
                                         dir_,
                                         "-c",
                                         "listen_addresses=127.0.0.1",
                                         "-c",
                                         "max_connections=40"};
        const std::vector<const char*> options =
            FlushedLog() ? std::vector<const char*>{"synchronous_commit=off"}
                         : std::vector<const char*>{"fsync=off", "full_page_writes=off",
                                                    "shared_buffers=16MB"};
        for (const char* option : options) {
            args.push_back("-c");
            args.push_back(option);
        }
        pid_ = Run(args, dir_ + "/server.log", true);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            try {
                db::Connection c;
                c.Open(Settings("postgres"));
                return true;
            } catch (const db::EDatabaseError&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        Stop();
        return false;
    }

    std::string bin_;
    std::string dir_;
    uid_t uid_ = static_cast<uid_t>(-1);
    gid_t gid_ = static_cast<gid_t>(-1);
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace kavar::test
