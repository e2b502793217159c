#include "service/SVCMain.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <thread>

#include "outbox/Doubts.h"
#include "outbox/Schema.h"
#include "platform/profile/profile.h"

namespace kavar::service {

const char* const kServiceName = "Velmo";

namespace {

const char* const kDashLine = "----------------------------------";

std::atomic<TVelmo*> gVelmo{nullptr};

// The control callback the manager calls on the framework's dispatcher thread.
void ServiceController(scm::DWORD CtrlCode) {
    if (TVelmo* velmo = gVelmo.load()) velmo->Controller(CtrlCode);
}

// Reports the pending status once a second while a start or a stop is under way, so the
// manager (and Net, and the panel's wait) sees the check point move instead of a service
// that looks hung. Every step it covers is bounded by a time-out of its own.
class TStatusProgress {
  public:
    explicit TStatusProgress(svcmgr::Service& service)
        : thread_([this, &service] {
              std::unique_lock lock(mutex_);
              while (!done_.wait_for(lock, std::chrono::seconds(1), [this] { return finished_; })) {
                  lock.unlock();
                  service.ReportStatus();
                  lock.lock();
              }
          }) {}
    ~TStatusProgress() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }
    TStatusProgress(const TStatusProgress&) = delete;
    TStatusProgress& operator=(const TStatusProgress&) = delete;

  private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

// TimerDelay seconds as a timer interval. A negative delay never ticks, like a zero one;
// a delay beyond the longest interval a timer can hold gets that longest interval.
unsigned IntervalOf(std::int32_t TimerDelay) {
    if (TimerDelay <= 0) return 0;
    const long long ms = static_cast<long long>(TimerDelay) * 1000;
    return ms > INT_MAX ? static_cast<unsigned>(INT_MAX) : static_cast<unsigned>(ms);
}

// Reports of the cycle that tell of a failure: the status's last error shows them.
bool IsErrorReport(const std::string& msg) {
    static const std::vector<std::string> prefixes = [] {
        std::vector<std::string> p = {"Exception in open",
                                      "(InitializeDatabase)",
                                      "SetSMStoIsNotValid Failed",
                                      "FinalizedSMS Failed",
                                      "SendedSMSMoveToSendItem Failed",
                                      "Delivery reports: ",
                                      outbox::ServiceTraits().InvalidAccountText,
                                      outbox::ServiceTraits().InvalidSenderText};
        // The provider's refusals and the failed call.
        for (int code = -1; code <= 11; ++code)
            if (code != 0) p.push_back(TSMSUtil::GetMessageStatusText(code));
        return p;
    }();
    for (const std::string& prefix : prefixes)
        if (!prefix.empty() && msg.rfind(prefix, 0) == 0) return true;
    // The send journal's lines about a row it cannot record or move.
    return msg.find(" cannot ") != std::string::npos ||
           msg.find(" was not sent") != std::string::npos;
}

std::int64_t SteadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

TVelmo::TVelmo(msgloop::Loop mainLoop)
    : Service(kServiceName),
      mainLoop_(mainLoop),
      SMSTimer(mainLoop),
      dispatcher_(*this),
      DeliveryTimer(mainLoop) {
    DisplayName = kServiceName;
    // The start may wait for the database; a stop must be able to cut that wait short.
    AllowStopWhileStarting = true;
    // A fault that kills the process (a database file that turns unwritable under a
    // mapping of it raises SIGBUS) must not end sending for good, nor without a word.
    RestartAfterCrash = true;
    SMSTimer.SetEnabled(false);
    SMSTimer.SetOnTimer([this] { SMSTimerTimer(); });
    DeliveryTimer.SetEnabled(false);
    DeliveryTimer.SetOnTimer([this] { DeliveryTimerTimer(); });
    gVelmo.store(this);
}

TVelmo::~TVelmo() {
    TVelmo* self = this;
    gVelmo.compare_exchange_strong(self, nullptr);
}

scm::LPHANDLER_FUNCTION TVelmo::GetServiceController() { return &ServiceController; }

const outbox::TOutboxHostTraits& TVelmo::Traits() const { return outbox::ServiceTraits(); }

void TVelmo::ProcessMessages() { mainLoop_.ProcessMessages(); }

void TVelmo::AddResult(const std::string& msg, bool AddLine) {
    if (IsErrorReport(msg)) status_.Error(msg, false);
    TSMSUtil::Logger(msg);
    if (AddLine) TSMSUtil::Logger(kDashLine);
}

void TVelmo::RowDone(TRowOutcome outcome, double answerMs) {
    if (outcome == TRowOutcome::Invalid)
        status_.RowInvalid();
    else
        status_.RowSent(outcome == TRowOutcome::Sent, answerMs);
}

void TVelmo::OnErrorLogged(const std::string& text) { status_.Error(text, true); }

void TVelmo::OnPause(bool& paused) {
    Service::OnPause(paused);
    if (paused) status_.SetState("paused");
}

void TVelmo::OnContinue(bool& continued) {
    Service::OnContinue(continued);
    if (continued) status_.SetState("running");
}

void TVelmo::StartExtras() {
    const std::string folder = TSMSUtil::ApplicationExeName;
    const std::string ini = folder + "/KavarConfig.ini";
    status_.Open(folder, static_cast<std::int64_t>(::getpid()));
    status_.SetIdle(IdleReasons(ini, AppSetting));
    const outbox::TDeliverySettings delivery = outbox::ReadDeliverySettings(ini);
    status_.SetDeliveryPoll(delivery.Poll);
    if (delivery.Poll)
        poller_ = std::make_unique<outbox::TDeliveryPoller>(
            delivery, [this](const std::string& line) { AddResult(line, true); }, deliveryGate_);
    const int port = profile::ReadInteger(ini, "Status", "MetricsPort", 0);
    if (port > 0) {
        std::string error;
        if (!metrics_.Start(
                port, [this] { return status::MetricsText(status_.Snapshot()); }, error))
            AddResult("Metrics: cannot listen on " + error, true);
    }
}

std::string TVelmo::GetActiveNumber() {
    return AppSetting.SMS_ActiveServerNumber ? AppSetting.SMS_ServiceNumber
                                             : AppSetting.SMS_NormalNumber;
}

void TVelmo::Initialize() {
    const std::string exe = svcmgr::ExecutablePath();
    TSMSUtil::CallerProg = "SVC";
    TSMSUtil::ApplicationExeName = FolderOf(exe);
    TSMSUtil::LoadSetting(exe, AppSetting);
    TSMSUtil::Logger("Initialize");
}

bool TVelmo::InitializeDatabase() { return dispatcher_.InitializeDatabase(); }

void TVelmo::Sleep_Func(std::int32_t SleepSec) {
    const msgloop::Loop loop = msgloop::Loop::Current();
    for (long long i = 0; i < static_cast<long long>(SleepSec) * 10; ++i) {
        // The only caller is the start; a stop that arrives meanwhile ends the wait.
        if (StopRequested()) return;
        loop.ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        loop.ProcessMessages();
    }
}

void TVelmo::SetTimer() {
    SMSTimer.SetInterval(IntervalOf(AppSetting.TimerDelay));
    SMSTimer.SetEnabled(AppSetting.SVCKAVARSMS ? AppSetting.AutoSendSMS : false);
    if (SMSTimer.Enabled()) dispatcher_.SetTimerIsActived(true);
    TSMSUtil::Logger(dispatcher_.TimerIsActived() ? "SetTimer : ==> TimerIsActived = True"
                                                  : "SetTimer : ==> TimerIsActived = False");
}

void TVelmo::ServiceStart(bool& Started) {
    TStatusProgress progress(*this);
    Initialize();
    StartExtras();
    if (!InitializeDatabase()) {
        Sleep_Func(kSecondAttemptDelaySec);
        // The second attempt's outcome does not matter: every cycle opens the connection
        // again when it is closed.
        if (!StopRequested()) InitializeDatabase();
    }
    Started = true;
    // Stopped before it ever ran: nothing to arm, the stop follows at once.
    if (StopRequested()) return;
    SetTimer();
    TSMSUtil::Logger("VELMO STARTED");
    status_.SetState("running");
    // Delivery reports are asked by the sender only, between its cycles.
    if (poller_ && SMSTimer.Enabled()) {
        DeliveryTimer.SetInterval(1000);
        DeliveryTimer.SetEnabled(true);
    }
}

void TVelmo::ServiceExecute() {
    AddResult("ServiceExecute", true);
    while (!Terminated()) {
        status_.Heartbeat();
        ProcessRequests(false);
        if (!Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
}

void TVelmo::EndSending() {
    {
        std::lock_guard lock(cycleMutex_);
        stopping_ = true;
    }
    SMSTimer.SetEnabled(false);
    DeliveryTimer.SetEnabled(false);
    sideAbandon_.AbandonAfter(outbox::TOutboxDispatcher::kStopGrace);
    // A running cycle ends after its current row; the connection is closed only then.
    // A tick that had claimed a cycle just before stopping_ was set may open the
    // connection once more after a close, hence the loop and the final close.
    for (;;) {
        dispatcher_.CloseConnection();
        std::unique_lock lock(cycleMutex_);
        if (cycleEnded_.wait_for(lock, std::chrono::milliseconds(100),
                                 [this] { return !cycleInProgress_ && !deliveryInProgress_; }))
            break;
    }
    dispatcher_.CloseConnection();
    sideDb_.Close();
    metrics_.Stop();
}

void TVelmo::ServiceStop(bool& Stopped) {
    TStatusProgress progress(*this);
    status_.SetState("stopping");
    EndSending();
    AddResult("VELMO STOPED", true);
    status_.SetState("stopped");
    Stopped = true;
}

void TVelmo::OnShutdown() {
    // No stop handler and no log line at shutdown; only no send cycle may go on in a
    // process the manager already counts as stopped.
    TStatusProgress progress(*this);
    status_.SetState("stopping");
    EndSending();
    status_.SetState("stopped");
}

void TVelmo::OnProcessDied(const std::string& text) {
    // This process never ran Initialize: the log's identity is set here.
    TSMSUtil::CallerProg = "SVC";
    TSMSUtil::ApplicationExeName = FolderOf(svcmgr::ExecutablePath());
    try {
        AddResult(text, true);
    } catch (const std::exception&) {
        // The event log has it already.
    }
    RecordProcessDied(TSMSUtil::ApplicationExeName, text);
}

void TVelmo::ServiceAfterInstall() { svcmgr::ShellOpenHidden("Net", "Start " + DisplayName); }

void TVelmo::ServiceAfterUninstall() { svcmgr::ShellOpenHidden("Net", "Stop " + DisplayName); }

void TVelmo::SMSTimerTimer() {
    {
        std::lock_guard lock(cycleMutex_);
        if (stopping_) return;
    }
    if (!TSMSUtil::CheckActiveTime(AppSetting)) return;
    if (!TSMSUtil::InternetState()) {
        AddResult("(SMSTimer) NO INTERNET CONNECTION", true);
        return;
    }
    {
        std::lock_guard lock(cycleMutex_);
        // A tick during a running cycle (handled inside its message processing) is ignored.
        if (stopping_ || !dispatcher_.TimerIsActived() || dispatcher_.CycleRunning()) return;
        dispatcher_.SetTimerIsActived(false);
        cycleInProgress_ = true;
    }
    struct TCycleEnd {
        TVelmo& velmo;
        ~TCycleEnd() {
            {
                std::lock_guard lock(velmo.cycleMutex_);
                velmo.cycleInProgress_ = false;
            }
            velmo.cycleEnded_.notify_all();
        }
    } end{*this};
    status_.CycleStarted();
    dispatcher_.MultiSendSMS();
    std::int64_t inDoubt = -2, stranded = -1;
    CountLeftovers(inDoubt, stranded);
    status_.CycleEnded(inDoubt, stranded);
}

void TVelmo::ReleaseSideConnection() {
    // SQLite shares one shared-memory index among a process's connections to a file: kept
    // open, this one could keep an index that was opened read-only (its file unwritable for
    // a while) alive under the dispatcher's connection, whose writes would fail from then
    // on. Opening the embedded database costs little.
    if (sideDb_.Connected() && sideDb_.GetDialect() == db::Dialect::SQLite) sideDb_.Close();
}

bool TVelmo::SideConnection() {
    if (sideDb_.Connected()) return true;
    try {
        sideDb_.Open(outbox::ConnectionSettingsOf(AppSetting), db::Connection::OpenMode::Existing);
        outbox::PrepareConnection(sideDb_);
        sideOpenFailedSaid_ = false;
        return true;
    } catch (const std::exception& e) {
        sideDb_.Close();
        // The cycle reports the database's failures; this says once why the counts and the
        // delivery reports wait.
        if (!sideOpenFailedSaid_ && poller_)
            AddResult(std::string("Delivery reports: ") + e.what(), true);
        sideOpenFailedSaid_ = true;
        return false;
    }
}

void TVelmo::CountLeftovers(std::int64_t& inDoubt, std::int64_t& stranded) {
    // Two small queries; not after every cycle of a busy outbox.
    if (lastCount_ != 0 && SteadySeconds() - lastCount_ < 5) return;
    if (!SideConnection()) return;
    lastCount_ = SteadySeconds();
    try {
        const outbox::TLeftovers left = outbox::CountLeftovers(sideDb_);
        inDoubt = left.InDoubt;
        stranded = left.Stranded;
    } catch (const std::exception&) {
        // A database that fails here fails the next cycle too, which reports it.
        sideDb_.Close();
    }
    ReleaseSideConnection();
}

void TVelmo::DeliveryTimerTimer() {
    {
        std::lock_guard lock(cycleMutex_);
        // Never inside a cycle, whose message processing lets this tick through.
        if (stopping_ || cycleInProgress_ || dispatcher_.CycleRunning()) return;
        deliveryInProgress_ = true;
    }
    struct TStepEnd {
        TVelmo& velmo;
        ~TStepEnd() {
            {
                std::lock_guard lock(velmo.cycleMutex_);
                velmo.deliveryInProgress_ = false;
            }
            velmo.cycleEnded_.notify_all();
        }
    } end{*this};
    if (!TSMSUtil::InternetState() || !SideConnection()) return;
    const outbox::TDeliveryStep step =
        poller_->Step(sideDb_, AppSetting.SMS_PanelUser, AppSetting.SMS_PanelPass,
                      static_cast<std::int64_t>(std::time(nullptr)), &sideAbandon_);
    ReleaseSideConnection();
    if (step.Asked) status_.DeliveryAsked(step.Final, step.CallMs);
    // One call per tick: a send tick waits at most for one call.
    DeliveryTimer.SetInterval(
        poller_->Busy() ? static_cast<unsigned>(poller_->Settings().CallSpacingMs) : 1000u);
}

}  // namespace kavar::service
