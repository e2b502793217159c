// The messages in doubt as the operator sees them: reached from the tools menu, rows of the
// send journal with their state, and the two decisions, each confirmed first.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <memory>

#include "outbox/OutboxTestSupport.h"
#include "outbox/SenderIdentity.h"
#include "panel/Dialogs.h"
#include "panel/uDoubts.h"
#include "panel/uMain.h"

using namespace kavar;
using Table = std::vector<std::vector<std::string>>;

namespace {

// One application for the program, ended before the program ends (what it caches goes with
// it).
class QtEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { app_ = std::make_unique<QApplication>(argc_, argv_); }
    void TearDown() override { app_.reset(); }

  private:
    int argc_ = 1;
    char name_[16] = "doubts_test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};
[[maybe_unused]] auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

class Doubts : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("KAVAR_SCM_ROOT", scmRoot.Path().c_str(), 1);
        program = dir.File("KavarSMS");
        dbPath = dir.File("Kavar_SMS.sqlite");
        test::CreateOutboxDatabase(dbPath);
        TAppSetting s;
        s.SQL_ServerName = "sqlite:";
        s.SQL_DBName = "Kavar_SMS";
        TSMSUtil::SaveSetting(program, s);
        // A sender of this machine that has ended.
        const pid_t gone = fork();
        if (gone == 0) _exit(0);
        waitpid(gone, nullptr, 0);
        outbox::TSenderIdentity id = outbox::ThisSender("SVC", dir.Path());
        running = id.Text();
        id.Pid = gone;
        dead = id.Text();
        panel::SetMessageBoxHandler([this](const panel::TMessageBoxRequest& r) {
            asked.push_back(r.Text.toStdString());
            return answer;
        });
        w = std::make_unique<panel::TfrmMain>(QString::fromStdString(program));
        w->Initialize();
    }
    void TearDown() override {
        w.reset();
        panel::SetMessageBoxHandler({});
        unsetenv("KAVAR_SCM_ROOT");
    }

    db::Connection& Db() {
        view.OpenSQLite(dbPath);
        return view;
    }
    // An outbox row with a journal row of `owner` in `state`.
    void Journaled(int id, const std::string& owner, int state) {
        Db().Execute(
            "INSERT INTO Outbox_High_Auto (ID, Mobile_Number, Message, Send_Number_Try, "
            "ResultCode) VALUES (" +
            std::to_string(id) + ", '0912000000" + std::to_string(id) + "', 'text', 1, -1)");
        const std::string rowId = test::Rows(
            Db(), "SELECT RowID FROM Outbox_High_Auto WHERE ID = " + std::to_string(id))[0][0];
        Db().Execute(
            "INSERT INTO Send_Journal (RowID, ID, Mobile_Number, Message, Sender, Began, "
            "SettleAfter, Tries, Owner, LeaseUntil, State) VALUES (" +
            rowId + ", " + std::to_string(id) + ", '0912000000" + std::to_string(id) +
            "', 'text', '30001234', 1700000000, 1700000000, 1, " + outbox::QuotedStr(owner) +
            ", 1700000000, " + std::to_string(state) + ")");
    }
    panel::TfrmDoubts* Open() {
        w->pmDoubts->trigger();
        auto* window = w->findChild<panel::TfrmDoubts*>(QStringLiteral("frmDoubts"));
        EXPECT_NE(window, nullptr);
        return window;
    }
    std::string Cell(panel::TfrmDoubts* window, int row, int column) {
        return window->grdDoubts->item(row, column)->text().toStdString();
    }

    test::TempDir dir, scmRoot;
    std::string program, dbPath, running, dead;
    db::Connection view;
    std::unique_ptr<panel::TfrmMain> w;
    std::vector<std::string> asked;
    panel::TMsgDlgBtn answer = panel::mbYes;
};

TEST_F(Doubts, ListsTheJournalAndLetsTheOperatorDecideOnlyForRowsInDoubt) {
    Journaled(1, dead, 2);     // in doubt
    Journaled(2, running, 1);  // being sent by a sender that runs
    Journaled(3, dead, 1);     // its sender died while sending it
    panel::TfrmDoubts* window = Open();
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(window->grdDoubts->rowCount(), 3);
    EXPECT_EQ(Cell(window, 0, 0), "1");
    EXPECT_EQ(Cell(window, 0, 1), "09120000001");
    EXPECT_EQ(Cell(window, 0, 4), "نامعلوم");
    EXPECT_EQ(Cell(window, 1, 4), "در حال ارسال");
    EXPECT_EQ(Cell(window, 2, 4), "نامعلوم");
    for (int row : {0, 1, 2}) {
        window->grdDoubts->setCurrentCell(row, 0);
        EXPECT_EQ(window->btnSendAgain->isEnabled(), row != 1) << row;
        EXPECT_EQ(window->btnMarkSent->isEnabled(), row != 1) << row;
    }

    // Each decision is asked first; "no" changes nothing.
    window->grdDoubts->setCurrentCell(0, 0);
    answer = panel::mbNo;
    window->btnSendAgain->click();
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(test::Count(Db(), "Send_Journal"), 3);

    answer = panel::mbYes;
    window->btnSendAgain->click();
    EXPECT_EQ(test::Rows(Db(), "SELECT ID FROM Send_Journal ORDER BY ID"), (Table{{"2"}, {"3"}}));
    EXPECT_EQ(test::Count(Db(), "Outbox_High_Auto"), 3);  // the next cycle sends it

    ASSERT_EQ(window->grdDoubts->rowCount(), 2);
    window->grdDoubts->setCurrentCell(1, 0);
    window->btnMarkSent->click();
    EXPECT_EQ(asked.size(), 3u);
    EXPECT_EQ(test::Rows(Db(), "SELECT ID FROM Send_Journal"), (Table{{"2"}}));
    // No identifier of the provider's: the row's own RowID, negative, keys it in Sent_Item.
    EXPECT_EQ(test::Rows(Db(), "SELECT o.RowID FROM Outbox_High_Auto o WHERE o.ID = 3"), Table{});
    const Table sent =
        test::Rows(Db(), "SELECT ID, SmsID, ResultCode, Mobile_Number FROM Sent_Item");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_LT(std::stoi(sent[0][0]), 0);
    EXPECT_EQ(sent[0][1], sent[0][0]);
    EXPECT_EQ(sent[0][2], "0");
    EXPECT_EQ(sent[0][3], "09120000003");
    EXPECT_EQ(window->grdDoubts->rowCount(), 1);
}

}  // namespace
