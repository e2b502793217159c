// The dispatcher tests' program around the dispatcher: a host whose reports become lines,
// a temp program folder with a real outbox database of either backend, and the provider
// simulator.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "outbox/Dispatcher.h"
#include "outbox/OutboxTestSupport.h"
#include "support/ProviderSimProcess.h"

namespace kavar::test {

using Table = std::vector<std::vector<std::string>>;
using Lines = std::vector<std::string>;

const std::string kDash = "----------------------------------";
const std::string kProviderFailed = "خطا در ارتباط با سرويس دهنده - ";
const std::string kInitQueryFailed =
    "(InitializeDatabase) خطا در برقراری ارتباط با بانک اطلاعاتی - ";
const std::string kPanelInvalidAccount = "نام کاربری یا کلمه عبور نادرست است.";
const std::string kPanelInvalidMessage = " ) متن پیام نامعتبر است.";

// A program around the dispatcher: reports become lines (the dash line on its own, as
// in the log), and ProcessMessages runs whatever the test wants to happen mid-cycle.
class TestHost : public outbox::TOutboxHost {
  public:
    const outbox::TOutboxHostTraits* traits = &outbox::ServiceTraits();
    TAppSetting setting;
    Lines reports;
    std::function<void(int call)> onProcessMessages;
    bool flash = false;
    bool raiseInSend = false;
    int processCalls = 0;

    const outbox::TOutboxHostTraits& Traits() const override { return *traits; }
    std::string failOn;  // a report that cannot be written (a log file that cannot be)
    void AddResult(const std::string& msg, bool AddLine) override {
        if (!failOn.empty() && msg == failOn) throw std::runtime_error("Cannot write to file");
        reports.push_back(msg);
        if (AddLine) reports.push_back(kDash);
    }
    TAppSetting GetAppSetting() override { return setting; }
    std::string GetPanelUser() override { return setting.SMS_PanelUser; }
    std::string GetPanelPass() override { return setting.SMS_PanelPass; }
    std::string GetActiveNumber() override { return TSMSUtil::GetActiveNumber(setting); }
    // Read only while the provider call's arguments are put together.
    bool GetIsFlash() override {
        if (raiseInSend) throw std::runtime_error("connection reset");
        return flash;
    }
    void ProcessMessages() override {
        ++processCalls;
        if (onProcessMessages) onProcessMessages(processCalls);
    }
};

// The cycle over a real database of one backend.
class DispatcherBase : public ::testing::Test {
  protected:
    virtual test::Backend GetBackend() const = 0;

    void SetUp() override {
        if (GetBackend() == test::Backend::PostgreSQL && !test::PostgresCluster::Wanted())
            GTEST_SKIP() << "KAVAR_TEST_POSTGRESQL=0";
        TSMSUtil::ApplicationExeName = dir.Path();
        TSMSUtil::CallerProg = "SVC";
        TSendSmsWS::SetEndpoint(sim.Url(), sim.Namespace());
        database = std::make_unique<test::TestDatabase>(GetBackend(), dir.Path());
        database->Create();
        dbPath = database->Path();
        host.setting.SMS_PanelUser = "kavar";
        host.setting.SMS_PanelPass = "secret";
        host.setting.SMS_NormalNumber = "30001234";
        database->ApplyTo(host.setting);
        dispatcher = std::make_unique<outbox::TOutboxDispatcher>(host);
    }
    void TearDown() override {
        dispatcher.reset();
        database.reset();
    }

    bool SQLite() const { return GetBackend() == test::Backend::SQLite; }
    // The test's own view of the database.
    db::Connection& Db() { return database->View(); }
    void Insert(int id, const std::string& mobile, const std::string& message,
                const std::string& extraColumns = "", const std::string& extraValues = "") {
        Db().Execute("INSERT INTO Outbox_High_Auto (ID, Mobile_Number, Message" + extraColumns +
                     ") VALUES (" + std::to_string(id) + ", " + mobile + ", " + message +
                     extraValues + ")");
    }
    // One tick of an armed timer.
    void Cycle() {
        host.reports.clear();
        dispatcher->SetTimerIsActived(true);
        ASSERT_TRUE(dispatcher->RunCycleIfActive());
        EXPECT_TRUE(dispatcher->TimerIsActived());
    }
    std::vector<test::SimRequest> Sends() {
        std::vector<test::SimRequest> sends;
        for (auto& r : sim.Requests())
            if (r.Operation == "SendBatchSms") sends.push_back(r);
        return sends;
    }
    static std::string Text(int code) { return TSMSUtil::GetMessageStatusText(code); }
    static std::string Accepted(int smsId) {
        return Text(0) + "\r\nSmsId = " + std::to_string(smsId);
    }

    test::TempDir dir;
    test::ProviderSimProcess sim;
    TestHost host;
    std::unique_ptr<test::TestDatabase> database;
    std::unique_ptr<outbox::TOutboxDispatcher> dispatcher;
    std::string dbPath;
};

// The cases every backend must pass alike.
class Dispatcher : public DispatcherBase, public ::testing::WithParamInterface<test::Backend> {
  protected:
    test::Backend GetBackend() const override { return GetParam(); }
};

// What only the embedded database shows: loose column types, a file moved away under an
// open connection, the SQLite ODBC driver.
class SQLiteDispatcher : public DispatcherBase {
  protected:
    test::Backend GetBackend() const override { return test::Backend::SQLite; }
};

// What only a server shows: another session's row lock.
class PostgreSqlDispatcher : public DispatcherBase {
  protected:
    test::Backend GetBackend() const override { return test::Backend::PostgreSQL; }
};

}  // namespace kavar::test
