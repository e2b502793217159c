// Velmo end to end: the real program in a temp program folder (beside Net, SC, KavarSetup
// and its KavarConfig.ini), under a private service-manager root, sending through the
// provider simulator into an embedded outbox database.
#include <numeric>

#include "service/VelmoFixture.h"

namespace kavar::scm::testing {
namespace {

INSTANTIATE_TEST_SUITE_P(Backends, VelmoOnEachBackend,
                         ::testing::Values(test::Backend::SQLite, test::Backend::PostgreSQL),
                         test::BackendParamName());

TEST_P(VelmoOnEachBackend, InstallSendsTheOutboxAndTheBatchFileCommandsStopAndRemoveIt) {
    if (NearMidnight()) GTEST_SKIP() << "the sending window is closed around midnight";
    WriteSettings();
    InitDb();
    Enqueue(7, "09120000007", "second");
    Enqueue(3, "09120000003", "first");

    SC_HANDLE svc = Install();
    ASSERT_NE(svc, nullptr);
    DWORD needed = 0;
    QueryServiceConfig(svc, nullptr, 0, &needed);
    std::vector<std::max_align_t> buffer(needed / sizeof(std::max_align_t) + 1);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIG*>(buffer.data());
    ASSERT_TRUE(QueryServiceConfig(svc, config, needed, &needed));
    EXPECT_EQ(config->dwStartType, SERVICE_AUTO_START);
    EXPECT_EQ(std::string(config->lpBinaryPathName), prog_ + "/Velmo");
    EXPECT_STREQ(config->lpDisplayName, "Velmo");
    EXPECT_EQ(Run("SC", {"Config", "Velmo", "Start=", "delayed-auto"}).exitCode, 0);

    ASSERT_TRUE(WaitFor(svc, SERVICE_RUNNING));
    ASSERT_TRUE(WaitUntil([&] { return SentItems() == 2; })) << Joined(Log());
    EXPECT_EQ(Pending(), 0);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Outbox_High_Auto"), 0);
    const auto requests = sim_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].Body.find("09120000003"), std::string::npos);  // lower ID first
    EXPECT_TRUE(InOrder(Log(), kStartLines)) << Joined(Log());
    EXPECT_EQ(Count(Log(), "SMSDataset_High.RecordCount : 2"), 1u) << Joined(Log());

    // SVCstop.BAT: stop, then disable; a disabled service does not start.
    RunResult r = Run("SC", {"STOP", "Velmo"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    ASSERT_TRUE(WaitFor(svc, SERVICE_STOPPED));
    std::vector<std::string> log = Log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "VELMO STOPED") << Joined(log);
    EXPECT_EQ(log.back(), kDash);
    EXPECT_EQ(Run("SC", {"Config", "Velmo", "Start=", "disabled"}).exitCode, 0);
    r = Run("SC", {"START", "velmo"});
    EXPECT_NE(r.output.find("FAILED 1058"), std::string::npos) << r.output;

    // SVCuninstall.BAT
    r = Run("Velmo", {"-uninstall"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "Service Velmo uninstalled successfully.\n");
    EXPECT_EQ(OpenService(manager_, "Velmo", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

// Cases in which the service runs but must not send.
TEST_F(VelmoTest, NothingIsSentWithSendingSwitchedOffOutsideTheWindowOrOffline) {
    struct Case {
        const char* name;
        Settings settings;
        const char* setTimerLine;
        bool offline;
        const char* tickLine;  // what each tick logs; null: ticks leave no trace
    };
    const Case cases[] = {
        {"service switch off",
         {{"SVCKAVARSMS", "0"}},
         "SetTimer : ==> TimerIsActived = False",
         false,
         nullptr},
        {"auto send off",
         {{"AutoSendSMS", "0"}},
         "SetTimer : ==> TimerIsActived = False",
         false,
         nullptr},
        {"zero delay never ticks",
         {{"TimerDelay", "0"}},
         "SetTimer : ==> TimerIsActived = True",
         false,
         nullptr},
        // An end not later than the start: the window never opens.
        {"window closed",
         {{"ActiveTimeStart", "23:59"}, {"ActiveTimeEnd", "23:59"}},
         "SetTimer : ==> TimerIsActived = True",
         false,
         nullptr},
        {"offline",
         {},
         "SetTimer : ==> TimerIsActived = True",
         true,
         "(SMSTimer) NO INTERNET CONNECTION"},
    };
    if (NearMidnight()) GTEST_SKIP() << "the sending window is closed around midnight";
    WriteSettings();
    InitDb();
    Enqueue(1, "09120000001", "text");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(prog_ + "/Log");
        WriteSettings(c.settings);
        std::vector<std::string> prefix;
        if (c.offline) {
            // A network namespace with only a loopback that is down: really offline.
            if (CanUnshareNetwork()) {
                prefix = {"/usr/bin/unshare", "-n"};
                ::unsetenv("KAVAR_FORCE_NETSTATE");
            } else {
                ::setenv("KAVAR_FORCE_NETSTATE", "0", 1);
            }
        }
        SC_HANDLE svc = Install(prefix);
        ::setenv("KAVAR_FORCE_NETSTATE", "1", 1);
        ASSERT_NE(svc, nullptr);
        ASSERT_TRUE(WaitFor(svc, SERVICE_RUNNING));
        ASSERT_TRUE(WaitForLog("ServiceExecute")) << Joined(Log());
        if (c.tickLine) {
            EXPECT_TRUE(WaitForLog(c.tickLine, 2)) << Joined(Log());
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // a few periods
        }
        ASSERT_TRUE(StopService(svc));
        const std::vector<std::string> log = Log();
        EXPECT_EQ(Count(log, c.setTimerLine), 1u) << Joined(log);
        // Nothing beyond the six lines of the start, the two of the stop and the ticks'
        // own lines (each with its dash line).
        const size_t ticks = c.tickLine ? Count(log, c.tickLine) : 0;
        EXPECT_EQ(log.size(), 8 + 2 * ticks) << Joined(log);
        EXPECT_EQ(CountPrefix(log, "SMSDataset_High.RecordCount"), 0u) << Joined(log);
        EXPECT_EQ(Sends(), 0u);
        EXPECT_EQ(Pending(), 1);
        ASSERT_EQ(Run("Velmo", {"-uninstall", "SILENT"}).exitCode, 0);
        CloseServiceHandle(svc);
        handles_.erase(std::remove(handles_.begin(), handles_.end(), svc), handles_.end());
    }
}

TEST_P(VelmoOnEachBackend,
       ADatabaseMissingAtStartIsTriedTwiceAndTheServiceRunsAndSendsOnceItAppears) {
    if (NearMidnight()) GTEST_SKIP() << "the sending window is closed around midnight";
    WriteSettings();  // no database file yet
    SC_HANDLE svc = Install();
    ASSERT_NE(svc, nullptr);
    ASSERT_TRUE(WaitForLog("Initialize"));
    // The wait between the attempts keeps the manager informed.
    ASSERT_EQ(Status(svc).dwCurrentState, SERVICE_START_PENDING);
    const DWORD checkPoint = Status(svc).dwCheckPoint;
    EXPECT_TRUE(WaitUntil([&] { return Status(svc).dwCheckPoint > checkPoint + 1; }));
    EXPECT_EQ(Status(svc).dwCurrentState, SERVICE_START_PENDING);

    ASSERT_TRUE(WaitFor(svc, SERVICE_RUNNING, 60));
    std::vector<std::string> log = Log();
    EXPECT_TRUE(InOrder(log, {"Initialize", "Exception in open  ADO Connection.Kavar_SMS : ", kDash,
                              "Exception in open  ADO Connection.Kavar_SMS : ", kDash,
                              "SetTimer : ==> TimerIsActived = True", "VELMO STARTED"}))
        << Joined(log);

    // Every cycle tries the connection again: the database created now is used.
    InitDb();
    Enqueue(1, "09120000001", "late");
    EXPECT_TRUE(WaitUntil([&] { return SentItems() == 1; })) << Joined(Log());
    EXPECT_TRUE(StopService(svc));
}

TEST_F(VelmoTest, AStopDuringTheWaitForTheDatabaseEndsTheStartAtOnce) {
    WriteSettings();  // no database file
    SC_HANDLE svc = Install();
    ASSERT_NE(svc, nullptr);
    ASSERT_TRUE(WaitForLog(kDash));  // the first attempt has failed
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    ASSERT_TRUE(WaitFor(svc, SERVICE_STOPPED));
    const std::vector<std::string> log = Log();
    EXPECT_EQ(CountPrefix(log, "Exception in open"), 1u) << Joined(log);
    EXPECT_EQ(Count(log, "VELMO STARTED"), 0u) << Joined(log);
    EXPECT_EQ(log[log.size() - 2], "VELMO STOPED") << Joined(log);
    EXPECT_EQ(Status(svc).dwWin32ExitCode, 0u);
}

TEST_P(VelmoOnEachBackend, AStopLetsTheRowBeingSentFinishAndLeavesTheRestPending) {
    if (NearMidnight()) GTEST_SKIP() << "the sending window is closed around midnight";
    WriteSettings();
    InitDb();
    for (int id = 1; id <= 5; ++id) Enqueue(id, "0912000000" + std::to_string(id), "text");
    sim_->SetDelay(1500);
    SC_HANDLE svc = Install();
    ASSERT_NE(svc, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return Sends() >= 1; }));  // a provider call is under way
    ASSERT_TRUE(StopService(svc));

    // The row in flight was recorded and moved; the connection was not pulled from under
    // it, and the cycle went no further.
    const size_t sends = Sends();
    EXPECT_LT(sends, 5u);
    EXPECT_EQ(SentItems(), static_cast<int>(sends));
    EXPECT_EQ(Pending(), 5 - static_cast<int>(sends));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Outbox_High_Auto WHERE ResultCode IS NOT NULL"), 0);
    const std::vector<std::string> log = Log();
    EXPECT_EQ(CountPrefix(log, "FinalizedSMS Failed"), 0u) << Joined(log);
    EXPECT_EQ(CountPrefix(log, "SendedSMSMoveToSendItem Failed"), 0u) << Joined(log);
    EXPECT_EQ(log[log.size() - 2], "VELMO STOPED") << Joined(log);
}

// Several rows in flight on kept connections: every row reaches the provider once, and the
// log reads row after row in ID order although the answers come back in another.
TEST_P(VelmoOnEachBackend, ParallelSendingSendsEachRowOnceAndLogsRowsInIdOrder) {
    if (NearMidnight()) GTEST_SKIP() << "the sending window is closed around midnight";
    WriteSettings({{"Sending.Parallel", "8"}, {"Sending.ReuseConnections", "1"}});
    InitDb();
    db::Connection& db = database_->View();
    for (int id = 60; id >= 1; --id)
        db.Execute("INSERT INTO Outbox_High_Auto (ID, Mobile_Number, Message) VALUES (" +
                   std::to_string(id) + ", '0912" + std::to_string(1000000 + id) + "', 'text " +
                   std::to_string(id) + "')");
    sim_->SetState({{"delay-ms", "30"}, {"jitter-ms", "25"}});
    SC_HANDLE svc = Install();
    ASSERT_NE(svc, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return SentItems() == 60; })) << Joined(Log());
    ASSERT_TRUE(StopService(svc));
    EXPECT_EQ(sim_->Duplicates(), 0);
    EXPECT_EQ(Sends(), 60u);
    EXPECT_GT(sim_->StatsValue("max-open"), 1);

    std::map<std::string, int> idOf;  // SmsID -> the outbox row's ID, from its text
    auto rs = database_->View().Query("SELECT SmsID, Message FROM Sent_Item");
    for (rs.First(); !rs.Eof(); rs.Next())
        idOf[rs.FieldAt(0).AsString()] = std::stoi(rs.FieldAt(1).AsString().substr(5));
    const std::vector<std::string> log = Log();
    std::vector<int> order;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].rfind("SmsId = ", 0) != 0) continue;
        order.push_back(idOf[log[i].substr(8)]);
        ASSERT_LT(i + 1, log.size());
        EXPECT_EQ(log[i + 1], kDash) << Joined(log);
    }
    std::vector<int> ids(60);
    std::iota(ids.begin(), ids.end(), 1);
    EXPECT_EQ(order, ids) << Joined(log);
}

TEST_P(VelmoOnEachBackend, AServiceKilledMidCycleReadsStoppedAndARestartFinishesTheWork) {
    if (NearMidnight()) GTEST_SKIP() << "the sending window is closed around midnight";
    // A row whose claim the kill left behind without its request going out is sent again
    // a second after the restart, not after the default half minute.
    WriteSettings({{"Sending.SettleAfterSec", "1"}});
    InitDb();
    const int rows = 8;
    for (int id = 1; id <= rows; ++id) Enqueue(id, "0912000000" + std::to_string(id), "text");
    sim_->SetDelay(300);
    SC_HANDLE svc = Install();
    ASSERT_NE(svc, nullptr);
    ASSERT_TRUE(WaitFor(svc, SERVICE_RUNNING));
    ASSERT_TRUE(WaitUntil([&] { return Sends() >= 3; }));
    ASSERT_EQ(::kill(static_cast<pid_t>(Pid(svc)), SIGKILL), 0);
    ASSERT_TRUE(WaitFor(svc, SERVICE_STOPPED));
    EXPECT_EQ(Status(svc).dwWin32ExitCode, ERROR_PROCESS_ABORTED);

    // Every row is whole: in the outbox or in the sent items, never both or neither.
    const auto consistent = [&] {
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Outbox_High_Auto") + SentItems(), rows);
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Outbox_High_Auto o JOIN Sent_Item s ON "
                         "s.Mobile_Number = o.Mobile_Number"),
                  0);
    };
    consistent();

    sim_->SetDelay(0);
    ASSERT_TRUE(StartService(svc, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitUntil([&] { return SentItems() == rows; })) << Joined(Log());
    ASSERT_TRUE(StopService(svc));
    consistent();
    // Nothing sent twice: the row whose answer the kill cut off was settled with the
    // provider's list instead.
    EXPECT_EQ(Scalar("SELECT COUNT(DISTINCT Mobile_Number) FROM Sent_Item"), rows);
    EXPECT_EQ(sim_->Duplicates(), 0);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Send_Journal"), 0);
}

TEST_F(VelmoTest, PausedItSendsOnAndAShutdownEndsItWithoutTheStopLines) {
    if (NearMidnight()) GTEST_SKIP() << "the sending window is closed around midnight";
    WriteSettings();
    InitDb();
    SC_HANDLE svc = Install();
    ASSERT_NE(svc, nullptr);
    ASSERT_TRUE(WaitFor(svc, SERVICE_RUNNING));
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_PAUSE, &status));
    ASSERT_TRUE(WaitFor(svc, SERVICE_PAUSED));
    Enqueue(1, "09120000001", "while paused");
    EXPECT_TRUE(WaitUntil([&] { return SentItems() == 1; })) << Joined(Log());
    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_CONTINUE, &status));
    ASSERT_TRUE(WaitFor(svc, SERVICE_RUNNING));

    ASSERT_TRUE(StopService(svc, SERVICE_CONTROL_SHUTDOWN));
    EXPECT_EQ(Count(Log(), "VELMO STOPED"), 0u) << Joined(Log());
}

TEST_F(VelmoTest, AnErrorEscapingATickGoesToTheEventLogAndTheServiceRunsOn) {
    if (NearMidnight()) GTEST_SKIP() << "the sending window is closed around midnight";
    WriteSettings({{"ActiveTimeEnd", "2359"}});  // not a time: every tick raises
    InitDb();
    SC_HANDLE svc = Install();
    ASSERT_NE(svc, nullptr);
    ASSERT_TRUE(WaitFor(svc, SERVICE_RUNNING));
    const auto entries = [&] {
        const std::string events = ReadFile(root_ + "/EventLog.log");
        size_t n = 0;
        for (size_t at = events.find("\tError\tVelmo\t"); at != std::string::npos;
             at = events.find("\tError\tVelmo\t", at + 1))
            ++n;
        return std::make_pair(n, events);
    };
    EXPECT_TRUE(WaitUntil([&] { return entries().first >= 2; })) << entries().second;
    EXPECT_NE(entries().second.find("2359"), std::string::npos) << entries().second;
    EXPECT_EQ(Status(svc).dwCurrentState, SERVICE_RUNNING);
    EXPECT_TRUE(StopService(svc));
}

// A restart of the server while a cycle sends: the service runs on and says what failed,
// the next cycles reconnect, and every row ends in Sent_Item once.
TEST_F(VelmoOnPostgreSql, AServerRestartMidCycleIsReportedAndTheServiceReconnects) {
    if (NearMidnight()) GTEST_SKIP() << "the sending window is closed around midnight";
    const int rows = 8;
    WriteSettings();
    InitDb();
    for (int id = 1; id <= rows; ++id) Enqueue(id, "0912000000" + std::to_string(id), "text");
    sim_->SetDelay(400);
    SC_HANDLE svc = Install();
    ASSERT_NE(svc, nullptr);
    ASSERT_TRUE(WaitFor(svc, SERVICE_RUNNING));
    ASSERT_TRUE(WaitUntil([&] { return Sends() >= 2; }));
    Pg().Restart();
    sim_->SetDelay(0);

    ASSERT_TRUE(WaitUntil([&] { return SentItems() == rows; }, 90)) << Joined(Log());
    EXPECT_EQ(Status(svc).dwCurrentState, SERVICE_RUNNING);
    const std::vector<std::string> log = Log();
    // The restart cut the cycle in hand: its statements failed and said so.
    EXPECT_GE(CountPrefix(log, "FinalizedSMS Failed") + CountPrefix(log, "SetSMStoIsNotValid") +
                  CountPrefix(log, "SendedSMSMoveToSendItem Failed") +
                  CountPrefix(log, "(InitializeDatabase)") + CountPrefix(log, "Exception in open"),
              1u)
        << Joined(log);
    // No row lost, none twice in the sent items.
    EXPECT_EQ(Pending(), 0);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Outbox_High_Auto"), 0);
    EXPECT_EQ(Scalar("SELECT COUNT(DISTINCT Mobile_Number) FROM Sent_Item"), rows);
    EXPECT_EQ(Sends(), static_cast<size_t>(rows));
    EXPECT_TRUE(StopService(svc));
}

// The same restart without a single message sent twice: a row the provider accepted while
// the server went away keeps its outcome (the send journal, else Journal/outcomes) instead of
// being sent again by the next cycle.
TEST_F(VelmoOnPostgreSql, AServerRestartMidCycleSendsNoMessageTwice) {
    if (NearMidnight()) GTEST_SKIP() << "the sending window is closed around midnight";
    const int rows = 8;
    WriteSettings();
    InitDb();
    for (int id = 1; id <= rows; ++id) Enqueue(id, "0912000000" + std::to_string(id), "text");
    sim_->SetDelay(400);
    SC_HANDLE svc = Install();
    ASSERT_NE(svc, nullptr);
    ASSERT_TRUE(WaitFor(svc, SERVICE_RUNNING));
    ASSERT_TRUE(WaitUntil([&] { return Sends() >= 2; }));
    Pg().Restart();
    sim_->SetDelay(0);
    ASSERT_TRUE(WaitUntil([&] { return SentItems() == rows; }, 90)) << Joined(Log());
    EXPECT_EQ(Sends(), static_cast<size_t>(rows));
    EXPECT_TRUE(StopService(svc));
}

// The server is down when the service starts: the two attempts, the service running all
// the same, and the outbox sent once the server is back.
TEST_F(VelmoOnPostgreSql, AServerDownAtStartIsTriedTwiceAndTheServiceSendsOnceItIsUp) {
    if (NearMidnight()) GTEST_SKIP() << "the sending window is closed around midnight";
    WriteSettings();
    InitDb();
    Enqueue(1, "09120000001", "after the server's start");
    Pg().Stop();
    SC_HANDLE svc = Install();
    ASSERT_NE(svc, nullptr);
    ASSERT_TRUE(WaitFor(svc, SERVICE_RUNNING, 60));
    std::vector<std::string> log = Log();
    EXPECT_TRUE(InOrder(log, {"Initialize", "Exception in open  ADO Connection.Kavar_SMS : ", kDash,
                              "Exception in open  ADO Connection.Kavar_SMS : ", kDash,
                              "SetTimer : ==> TimerIsActived = True", "VELMO STARTED"}))
        << Joined(log);
    EXPECT_EQ(Sends(), 0u);

    Pg().Start();
    EXPECT_TRUE(WaitUntil([&] { return SentItems() == 1; }, 60)) << Joined(Log());
    EXPECT_EQ(Sends(), 1u);
    EXPECT_TRUE(StopService(svc));
}

// A login the server refuses: one report per cycle, the service running on.
TEST_F(VelmoOnPostgreSql, ARefusedLoginIsReportedOncePerCycleAndTheServiceRunsOn) {
    if (NearMidnight()) GTEST_SKIP() << "the sending window is closed around midnight";
    WriteSettings();
    InitDb();
    Enqueue(1, "09120000001", "waits for a login");
    WriteSettings({{"SQL_Pass", "not the password"}});
    SC_HANDLE svc = Install();
    ASSERT_NE(svc, nullptr);
    ASSERT_TRUE(WaitFor(svc, SERVICE_RUNNING, 60));
    const std::string open = "Exception in open  ADO Connection.Kavar_SMS : ";
    // Two at the start, then one per tick.
    ASSERT_TRUE(WaitForLog(open, 5, 60)) << Joined(Log());
    ASSERT_TRUE(StopService(svc));
    const std::vector<std::string> log = Log();
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i] != open) continue;
        ASSERT_LT(i + 2, log.size());
        EXPECT_NE(log[i + 1].find("password authentication failed"), std::string::npos)
            << log[i + 1];
        EXPECT_EQ(log[i + 2], kDash);
    }
    // Nothing else per tick: no row count, no send.
    EXPECT_EQ(CountPrefix(log, "SMSDataset_High.RecordCount"), 0u) << Joined(log);
    EXPECT_EQ(Sends(), 0u);
    EXPECT_EQ(Count(log, "VELMO STOPED"), 1u);
}

}  // namespace
}  // namespace kavar::scm::testing
