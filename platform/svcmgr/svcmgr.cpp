/*
 * Hosts one or more Service objects in a process that talks to a service control manager through
 * the scm layer. ServiceApplication::Run picks install, uninstall or service mode from
 * command-line switches. In service mode it hands a dispatch table to StartServiceCtrlDispatcher
 * on a separate thread while the message loop runs on the calling thread. The dispatcher's
 * callbacks reach services only through the process-wide application pointer. Each Service's
 * Controller queues control codes under its mutex and reports a pending state at once; its execute
 * loop drains that queue through Handle, which runs the overridable On* hooks and settles the next
 * state.
 */
#include "platform/svcmgr/svcmgr.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace kavar::svcmgr {
namespace {

// Set by the ServiceApplication constructor and cleared by its destructor; ServiceMainEntry and
// DefaultController carry no context and find services only through this pointer.
std::atomic<ServiceApplication*> gApplication{nullptr};

// Only these states make ReportStatus send a rising checkpoint and the wait hint; every other
// state reports both as zero.
bool IsPending(ServiceStatus status) {
    return status == ServiceStatus::StartPending || status == ServiceStatus::StopPending ||
           status == ServiceStatus::ContinuePending || status == ServiceStatus::PausePending;
}

// ASCII letters only; every other byte, including UTF-8 sequences, passes unchanged.
std::string Upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// A command-line switch given as -NAME or /NAME, letters in any case.
bool HasSwitch(int argc, char** argv, const char* name) {
    // argv[0] is skipped and only the first character is stripped, so "-silent" and "/Silent"
    // match "SILENT" but "--silent" does not; name must already be upper case because only the
    // argument is converted.
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg != nullptr && (arg[0] == '-' || arg[0] == '/') && Upper(arg + 1) == name) {
            return true;
        }
    }
    return false;
}

// Returns the service whose name matches ignoring case; a null or unknown name yields the first
// registered service, and null comes back only when there is no application or no service.
Service* FindService(const char* name) {
    ServiceApplication* app = gApplication.load();
    if (app == nullptr || app->Services().empty()) return nullptr;
    if (name != nullptr) {
        for (Service* service : app->Services()) {
            if (Upper(service->Name) == Upper(name)) return service;
        }
    }
    return app->Services().front();
}

void DefaultController(DWORD code) {
    // Every control code goes to the first registered service, whichever service it was sent for.
    if (Service* service = FindService(nullptr)) service->Controller(code);
}

void ServiceMainEntry(DWORD argc, char** argv) {
    // The dispatcher passes the service name as argv[0], which selects the service to run.
    if (Service* service = FindService(argc > 0 ? argv[0] : nullptr)) service->Main(argc, argv);
}

std::string SystemText(DWORD code) {
    // Produces text such as "<message> (5)", so the numeric code stays visible even when the
    // message is empty.
    return scm::SystemErrorMessage(code) + " (" + std::to_string(code) + ")";
}

// Splits on spaces and tabs outside double quotes; the quotes are dropped and toggle quoting.
// Example: a "b c" "" yields ["a", "b c", ""], since a pair of quotes alone still marks a word.
// Runs of blanks give no empty words, and an unclosed quote runs to the end.
std::vector<std::string> SplitParameters(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    bool any = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (any) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) words.push_back(word);
    return words;
}

// access() checks the real user id's execute permission, and the stat check rules out directories,
// which can also pass X_OK.
bool IsExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Tries the name as given and, for a trailing ".EXE" in any case, also without it. A name
// containing '/' is tried only as given; otherwise this executable's folder is searched first,
// then each PATH entry, or a fixed list when PATH is unset. Returns the first hit or empty.
std::string ResolveProgram(const std::string& program) {
    std::vector<std::string> names{program};
    if (program.size() > 4 && Upper(program.substr(program.size() - 4)) == ".EXE") {
        names.push_back(program.substr(0, program.size() - 4));
    }
    std::vector<std::string> folders;
    if (program.find('/') != std::string::npos) {
        folders.push_back("");
    } else {
        const std::string self = ExecutablePath();
        // If ExecutablePath fails and returns empty, rfind gives npos, npos + 1 wraps to 0, and
        // the folder becomes "", so the bare name is tried relative to the working directory.
        folders.push_back(self.substr(0, self.rfind('/') + 1));
        const char* path = std::getenv("PATH");
        std::string list = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
        size_t start = 0;
        // The <= lets a trailing ':' yield a final empty entry, which is skipped: "/bin:" gives
        // "/bin/" only.
        while (start <= list.size()) {
            const size_t end = list.find(':', start);
            std::string dir =
                list.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!dir.empty()) folders.push_back(dir + "/");
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    for (const auto& folder : folders) {
        for (const auto& name : names) {
            if (IsExecutableFile(folder + name)) return folder + name;
        }
    }
    return {};
}

}  // namespace

// Gives what() for std::exception, "Unknown exception" for any other thrown type, and an empty
// string for a null pointer.
std::string ExceptionText(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown exception";
    }
    return {};
}

std::string ExecutablePath() {
    char buffer[PATH_MAX];
    // readlink does not NUL-terminate, so the length comes from n; failure returns an empty
    // string.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<size_t>(n));
}

// Starts program detached with stdio on /dev/null. True means the intermediate child was forked
// and reaped, not that execv succeeded; an exec failure ends in _exit(127), which this process
// never sees.
bool ShellOpenHidden(const std::string& program, const std::string& parameters) {
    const std::string path = ResolveProgram(program);
    if (path.empty()) return false;
    std::vector<std::string> args{path};
    for (auto& word : SplitParameters(parameters)) args.push_back(std::move(word));
    std::vector<char*> argv;
    // The pointers refer into args, which stays alive until execv in the forked copy.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // O_CLOEXEC keeps the original descriptor out of the exec'd program; the dup2 copies onto 0-2
    // do not carry the flag.
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(devNull);
        return false;
    }
    if (child == 0) {
        // Detached: own session, reparented to init, nothing of ours left open.
        ::setsid();
        // The first child exits at once so the waitpid below returns quickly; the grandchild is
        // orphaned, leaves no zombie here, and is no session leader, so it cannot gain a
        // controlling terminal.
        if (::fork() != 0) ::_exit(0);
        // The signal mask survives fork and exec, so it is cleared before the program starts.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(devNull);
    int status = 0;
    // Reaps only the intermediate child, retrying when a signal interrupts the wait.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

// ---- Service ---------------------------------------------------------------------------

Service::Service(std::string name) : Name(std::move(name)) {}
Service::~Service() = default;

void Service::OnStart(bool&) {}
// By default the execute phase just blocks handling queued control requests until a stop or
// shutdown terminates it.
void Service::OnExecute() { ProcessRequests(true); }
void Service::OnStop(bool&) {}
void Service::OnPause(bool&) {}
void Service::OnContinue(bool&) {}
void Service::OnShutdown() {}
void Service::OnCustomControl(DWORD) {}
void Service::OnProcessDied(const std::string&) {}
void Service::BeforeInstall() {}
void Service::AfterInstall() {}
void Service::BeforeUninstall() {}
void Service::AfterUninstall() {}

// Returned handler is registered in Main; override it to route control codes to a service other
// than the first.
scm::LPHANDLER_FUNCTION Service::GetServiceController() { return &DefaultController; }

// While starting, only stop is offered, and only with AllowStopWhileStarting; nothing is offered
// while stopping or stopped; other states offer stop and pause per the flags, plus shutdown
// always.
DWORD Service::AcceptedControls(ServiceStatus status) const {
    switch (status) {
        case ServiceStatus::StartPending:
            return AllowStopWhileStarting ? scm::SERVICE_ACCEPT_STOP : 0;
        case ServiceStatus::StopPending:
        case ServiceStatus::Stopped:
            return 0;
        default:
            return (AllowStop ? scm::SERVICE_ACCEPT_STOP : 0) |
                   (AllowPause ? scm::SERVICE_ACCEPT_PAUSE_CONTINUE : 0) |
                   scm::SERVICE_ACCEPT_SHUTDOWN;
    }
}

// The lock is released before ReportStatus, which takes it again.
void Service::SetStatus(ServiceStatus status) {
    {
        std::lock_guard lock(mutex_);
        status_ = status;
    }
    ReportStatus();
}

ServiceStatus Service::Status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void Service::SetExitCodes(DWORD win32ExitCode, DWORD serviceSpecificExitCode) {
    std::lock_guard lock(mutex_);
    win32ExitCode_ = win32ExitCode;
    specificExitCode_ = serviceSpecificExitCode;
}

// The checkpoint restarts with each new state and rises with every report while pending: three
// StartPending reports send 1, 2, 3, Running sends 0, and a following StopPending starts again at
// 1.
void Service::ReportStatus() {
    std::lock_guard lock(mutex_);
    // Before Main registers the handler nothing is sent, though SetStatus still records the state.
    if (statusHandle_ == nullptr) return;
    if (status_ != reportedStatus_) {
        checkPoint_ = 0;
        reportedStatus_ = status_;
    }
    scm::SERVICE_STATUS status{};
    status.dwServiceType = ServiceType;
    status.dwCurrentState = static_cast<DWORD>(status_);
    status.dwControlsAccepted = AcceptedControls(status_);
    status.dwWin32ExitCode = win32ExitCode_;
    status.dwServiceSpecificExitCode = specificExitCode_;
    // A nonzero service-specific code replaces the Win32 code with ERROR_SERVICE_SPECIFIC_ERROR,
    // which tells the manager to read the specific code.
    if (specificExitCode_ != 0) status.dwWin32ExitCode = scm::ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwCheckPoint = IsPending(status_) ? ++checkPoint_ : 0;
    status.dwWaitHint = IsPending(status_) ? WaitHint : 0;
    // The manager call is made while mutex_ is held, so status fields cannot change mid-report.
    if (!scm::SetServiceStatus(statusHandle_, &status)) {
        // Nobody else can be told; keep a trace where the operator looks.
        scm::ReportEvent(Name.c_str(), scm::EVENTLOG_ERROR_TYPE,
                         "Status report failed: " + SystemText(scm::GetLastError()));
    }
}

void Service::LogMessage(const std::string& message, DWORD type) {
    // Falls back to stderr when the event log call fails; error messages then also reach the
    // OnErrorLogged hook.
    if (!scm::ReportEvent(Name.c_str(), type, message)) {
        std::fprintf(stderr, "%s: %s\n", Name.c_str(), message.c_str());
    }
    if (type == scm::EVENTLOG_ERROR_TYPE) OnErrorLogged(message);
}

void Service::OnErrorLogged(const std::string&) {}

void Service::Controller(DWORD code) {
    // Interrogate only re-sends the current status and is never queued.
    if (code == scm::SERVICE_CONTROL_INTERROGATE) {
        ReportStatus();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Stop and shutdown always move to StopPending; pause and continue change state only from
        // Running and Paused, yet every code is queued, and Handle ignores those that changed
        // nothing.
        if (code == scm::SERVICE_CONTROL_STOP || code == scm::SERVICE_CONTROL_SHUTDOWN) {
            stopRequested_ = true;
            status_ = ServiceStatus::StopPending;
        } else if (code == scm::SERVICE_CONTROL_PAUSE && status_ == ServiceStatus::Running) {
            status_ = ServiceStatus::PausePending;
        } else if (code == scm::SERVICE_CONTROL_CONTINUE && status_ == ServiceStatus::Paused) {
            status_ = ServiceStatus::ContinuePending;
        }
        requests_.push_back(code);
    }
    // The manager sees the pending state as soon as the request is accepted.
    ReportStatus();
    // Wakes any PopRequest blocked waiting for a request.
    requestArrived_.notify_all();
}

bool Service::Terminated() const {
    std::lock_guard lock(mutex_);
    return terminated_;
}

bool Service::StopRequested() const {
    std::lock_guard lock(mutex_);
    return stopRequested_;
}

// With wait the call blocks until the queue is non-empty and so returns true; without it an empty
// queue returns false at once.
bool Service::PopRequest(DWORD& code, bool wait) {
    std::unique_lock lock(mutex_);
    if (wait) requestArrived_.wait(lock, [this] { return !requests_.empty(); });
    if (requests_.empty()) return false;
    code = requests_.front();
    requests_.pop_front();
    return true;
}

// With waitForMessage false the loop returns as soon as the queue is empty, letting an overriding
// OnExecute poll between its own work.
void Service::ProcessRequests(bool waitForMessage) {
    DWORD code = 0;
    while (!Terminated()) {
        if (!PopRequest(code, waitForMessage)) return;
        Handle(code);
    }
}

void Service::Handle(DWORD code) {
    // Runs one hook, logs any exception it throws and reports false instead of letting it escape
    // the request loop.
    const auto guarded = [this](const char* step, auto&& hook) {
        try {
            hook();
            return true;
        } catch (...) {
            LogMessage(std::string("Service failed on ") + step + ": " +
                       ExceptionText(std::current_exception()));
            return false;
        }
    };
    switch (code) {
        case scm::SERVICE_CONTROL_STOP: {
            bool stopped = true;
            // A throwing OnStop still counts as stopped; only a hook that clears the flag keeps
            // the service, which then clears the stop request and returns to Running.
            if (!guarded("stop", [&] { OnStop(stopped); })) stopped = true;
            if (stopped) {
                std::lock_guard lock(mutex_);
                // Ends ProcessRequests; Main reports Stopped once OnExecute returns.
                terminated_ = true;
            } else {
                {
                    std::lock_guard lock(mutex_);
                    stopRequested_ = false;
                }
                SetStatus(ServiceStatus::Running);
            }
            break;
        }
        case scm::SERVICE_CONTROL_SHUTDOWN:
            // Shutdown cannot be refused: the service terminates even when the hook throws.
            guarded("shutdown", [&] { OnShutdown(); });
            {
                std::lock_guard lock(mutex_);
                terminated_ = true;
            }
            break;
        case scm::SERVICE_CONTROL_PAUSE: {
            if (Status() != ServiceStatus::PausePending) break;  // not running: nothing to pause
            bool paused = true;
            // A throwing OnPause counts as refused, so the state goes back to Running.
            if (!guarded("pause", [&] { OnPause(paused); })) paused = false;
            SetStatus(paused ? ServiceStatus::Paused : ServiceStatus::Running);
            // The handling thread then stays in a nested request loop, so OnExecute does not
            // resume until continue or stop.
            if (paused && SuspendWhilePaused) SuspendUntilContinued();
            break;
        }
        case scm::SERVICE_CONTROL_CONTINUE: {
            if (Status() != ServiceStatus::ContinuePending) break;
            bool continued = true;
            if (!guarded("continue", [&] { OnContinue(continued); })) continued = false;
            SetStatus(continued ? ServiceStatus::Running : ServiceStatus::Paused);
            break;
        }
        default:
            // Only codes 128 to 255 reach OnCustomControl; any other unknown code is dropped.
            if (code >= 128 && code <= 255) guarded("control", [&] { OnCustomControl(code); });
            break;
    }
}

void Service::SuspendUntilContinued() {
    // Paused by default handling: wait here for the request that ends the pause. A stop
    // must still work while paused.
    DWORD code = 0;
    while (Status() == ServiceStatus::Paused || Status() == ServiceStatus::ContinuePending) {
        if (!PopRequest(code, true)) continue;
        Handle(code);
        // A stop still queued shows as StopPending; returning leaves it for the outer loop. A
        // refused stop restores Running, which also ends this loop.
        if (Terminated() || Status() == ServiceStatus::StopPending) return;
    }
}

// Runs on the dispatcher's call for this service: register the handler, report StartPending,
// OnStart, Running, OnExecute, then Stopped. params_ excludes argv[0], the service name.
void Service::Main(DWORD argc, char** argv) {
    params_.clear();
    for (DWORD i = 1; i < argc; ++i) params_.emplace_back(argv[i]);
    statusHandle_ = scm::RegisterServiceCtrlHandler(Name.c_str(), GetServiceController());
    // Without a status handle nothing can be reported to the manager, so the failure is only
    // logged.
    if (statusHandle_ == nullptr) {
        LogMessage("Service failed on start: " + SystemText(scm::GetLastError()));
        return;
    }
    SetStatus(ServiceStatus::StartPending);
    bool started = true;
    try {
        OnStart(started);
    } catch (...) {
        LogMessage("Service failed on start: " + ExceptionText(std::current_exception()));
        started = false;
        SetExitCodes(scm::ERROR_EXCEPTION_IN_SERVICE);
    }
    // When OnStart clears started or throws, the service goes straight to Stopped with whatever
    // exit codes were set.
    if (started) {
        {
            std::lock_guard lock(mutex_);
            // A stop that arrived during the start keeps the service stop-pending; the
            // execute loop handles it first thing.
            if (!stopRequested_) status_ = ServiceStatus::Running;
        }
        ReportStatus();
        try {
            OnExecute();
        } catch (...) {
            LogMessage("Service failed on execute: " + ExceptionText(std::current_exception()));
            SetExitCodes(scm::ERROR_EXCEPTION_IN_SERVICE);
        }
    }
    // Reached on every path after registration succeeds, so the manager always sees a final
    // Stopped.
    SetStatus(ServiceStatus::Stopped);
}

// ---- ServiceApplication ----------------------------------------------------------------

ServiceApplication::ServiceApplication() : mainLoop_(msgloop::Loop::Current()) {
    // Only the first instance is registered; a second constructor throws, its destructor never
    // runs, and the first stays registered.
    ServiceApplication* expected = nullptr;
    if (!gApplication.compare_exchange_strong(expected, this)) {
        throw std::logic_error("only one service application per process");
    }
}

ServiceApplication::~ServiceApplication() { gApplication.store(nullptr); }

ServiceApplication* ServiceApplication::Instance() { return gApplication.load(); }

// Only the pointer is kept, so the service must outlive the application; the order of calls fixes
// the dispatch table order and which service counts as first.
void ServiceApplication::AddService(Service& service) { services_.push_back(&service); }

// Errors from the message loop are logged under the first service's name, or "Service" when none
// is registered.
void ServiceApplication::HandleException(std::exception_ptr error) {
    const std::string text = ExceptionText(error);
    const std::string source = services_.empty() ? "Service" : services_.front()->Name;
    if (!scm::ReportEvent(source.c_str(), scm::EVENTLOG_ERROR_TYPE, text)) {
        std::fprintf(stderr, "%s: %s\n", source.c_str(), text.c_str());
    }
    if (!services_.empty()) services_.front()->OnErrorLogged(text);
}

int ServiceApplication::Run(int argc, char** argv) {
    // INSTALL is checked before UNINSTALL, so giving both installs; SILENT only hides the success
    // lines.
    const bool silent = HasSwitch(argc, argv, "SILENT");
    if (HasSwitch(argc, argv, "INSTALL")) return Install(silent);
    if (HasSwitch(argc, argv, "UNINSTALL")) return Uninstall(silent);
    return RunAsService();
}

// One failing service does not stop the others: result keeps the last manager error code, and an
// exception sets 1 only when no code is stored yet.
int ServiceApplication::Install(bool silent) {
    const scm::SC_HANDLE manager = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        const DWORD code = scm::GetLastError();
        std::fprintf(stderr, "Service installation failed: %s\n", SystemText(code).c_str());
        return static_cast<int>(code);
    }
    std::string path = ExecutablePath();
    // Quoted so the manager does not split a path containing spaces into program and arguments.
    if (path.find(' ') != std::string::npos) path = "\"" + path + "\"";
    int result = 0;
    for (Service* service : services_) {
        try {
            service->BeforeInstall();
            std::string dependencies;
            // Builds the double-NUL-terminated list: {"a", "b"} becomes "a\0b\0\0", and no
            // dependencies give a single NUL before the string's own terminator.
            for (const auto& dependency : service->Dependencies) {
                dependencies += dependency;
                dependencies += '\0';
            }
            dependencies += '\0';
            const DWORD type = service->ServiceType |
                               (service->Interactive ? scm::SERVICE_INTERACTIVE_PROCESS : 0);
            const std::string display =
                service->DisplayName.empty() ? service->Name : service->DisplayName;
            const scm::SC_HANDLE handle = scm::CreateService(
                manager, service->Name.c_str(), display.c_str(), scm::SERVICE_ALL_ACCESS, type,
                service->StartType, service->ErrorSeverity, path.c_str(), nullptr, nullptr,
                dependencies.c_str(),
                service->ServiceStartName.empty() ? nullptr : service->ServiceStartName.c_str(),
                service->Password.empty() ? nullptr : service->Password.c_str());
            if (handle == nullptr) {
                const DWORD code = scm::GetLastError();
                std::fprintf(stderr, "Service %s failed on install: %s\n", service->Name.c_str(),
                             SystemText(code).c_str());
                result = static_cast<int>(code);
                continue;
            }
            scm::CloseServiceHandle(handle);
            service->AfterInstall();
            if (!silent) std::printf("Service %s installed successfully.\n", service->Name.c_str());
        } catch (...) {
            std::fprintf(stderr, "Service %s failed on install: %s\n", service->Name.c_str(),
                         ExceptionText(std::current_exception()).c_str());
            result = result != 0 ? result : 1;
        }
    }
    scm::CloseServiceHandle(manager);
    std::fflush(stdout);
    return result;
}

// Removes each service in turn under the same failure rules as Install.
int ServiceApplication::Uninstall(bool silent) {
    const scm::SC_HANDLE manager = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        const DWORD code = scm::GetLastError();
        std::fprintf(stderr, "Service removal failed: %s\n", SystemText(code).c_str());
        return static_cast<int>(code);
    }
    int result = 0;
    for (Service* service : services_) {
        try {
            service->BeforeUninstall();
            const scm::SC_HANDLE handle =
                scm::OpenService(manager, service->Name.c_str(), scm::DELETE);
            const bool deleted = handle != nullptr && scm::DeleteService(handle);
            // The error code is read before CloseServiceHandle, which could otherwise replace the
            // last error.
            const DWORD code = deleted ? 0 : scm::GetLastError();
            if (handle != nullptr) scm::CloseServiceHandle(handle);
            if (!deleted) {
                std::fprintf(stderr, "Service %s failed on uninstall: %s\n", service->Name.c_str(),
                             SystemText(code).c_str());
                result = static_cast<int>(code);
                continue;
            }
            service->AfterUninstall();
            if (!silent)
                std::printf("Service %s uninstalled successfully.\n", service->Name.c_str());
        } catch (...) {
            std::fprintf(stderr, "Service %s failed on uninstall: %s\n", service->Name.c_str(),
                         ExceptionText(std::current_exception()).c_str());
            result = result != 0 ? result : 1;
        }
    }
    scm::CloseServiceHandle(manager);
    std::fflush(stdout);
    return result;
}

int ServiceApplication::RunAsService() {
    if (services_.empty()) return 0;
    // The supervision callback logs the text through every service and calls each one's
    // OnProcessDied hook.
    if (std::any_of(services_.begin(), services_.end(),
                    [](const Service* s) { return s->RestartAfterCrash; }))
        scm::SuperviseServiceProcess([this](const std::string& text) {
            for (Service* service : services_) {
                service->LogMessage(text);
                service->OnProcessDied(text);
            }
        });
    mainLoop_.SetErrorHandler([this](std::exception_ptr error) { HandleException(error); });
    // The table stores c_str pointers, so the names live in this local vector, unchanged until the
    // dispatcher returns; a null entry ends the table.
    std::vector<std::string> names;
    for (Service* service : services_) names.push_back(service->Name);
    std::vector<scm::SERVICE_TABLE_ENTRY> table;
    for (const auto& name : names) table.push_back({name.c_str(), &ServiceMainEntry});
    table.push_back({nullptr, nullptr});

    std::atomic<DWORD> failure{0};
    msgloop::Loop loop = mainLoop_;
    // StartServiceCtrlDispatcher blocks until its services stop, so it runs on its own thread and
    // quits the loop afterwards, letting Run return and join succeed.
    std::thread dispatcher([&table, &failure, loop] {
        if (!scm::StartServiceCtrlDispatcher(table.data())) failure = scm::GetLastError();
        loop.Quit(0);
    });
    loop.Run();
    dispatcher.join();
    // The dispatcher's error code also becomes the process exit code.
    if (failure != 0) {
        std::fprintf(stderr, "%s: %s\n", services_.front()->Name.c_str(),
                     SystemText(failure).c_str());
        return static_cast<int>(failure.load());
    }
    return 0;
}

}  // namespace kavar::svcmgr
