// The real control panel window on the offscreen platform, driven by object name, with a
// temporary program folder, a real SQLite outbox and the provider simulator.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractTextDocumentLayout>
#include <QTabBar>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>

#include "outbox/OutboxTestSupport.h"
#include "panel/Dialogs.h"
#include "panel/servicemanager/ServicePresence.h"
#include "panel/uMain.h"
#include "panel/uMainTexts.h"
#include "platform/scm/scm.h"
#include "support/ProviderSimProcess.h"

using namespace kavar;
using kavar::panel::TfrmMain;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;
namespace texts = kavar::panel::texts;

namespace {

// The separator the window writes after a report; the tests compare Result() lines with it, so it
// must equal that line character for character.
const std::string kDash = "----------------------------------";

// One application and one simulator for the whole program: both are slow to start.
class QtEnvironment : public ::testing::Environment {
  public:
    // The one simulator shared by every test of the program; it exists only between the
    // environment's SetUp and TearDown, and Window::SetUp resets it and clears its recorded
    // requests so one test's answers and requests do not leak into the next.
    static test::ProviderSimProcess& Sim() { return *sim_; }

    void SetUp() override {
        // Offscreen is chosen only when the variable is unset or empty, so a run can pick another
        // platform; it has to be set before the application object below is built.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        // argc_ and argv_ are members, not locals, so they live as long as the application built
        // from them.
        app_ = std::make_unique<panel::TKavarApplication>(argc_, argv_);
        sim_ = std::make_unique<test::ProviderSimProcess>();
    }
    void TearDown() override {
        // Torn down in the reverse of the order of creation: the simulator first, then the
        // application.
        sim_.reset();
        app_.reset();
    }

  private:
    // A single argument, the program name, in a writable buffer, followed by the null entry that
    // ends argv.
    int argc_ = 1;
    char name_[16] = "window_test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<panel::TKavarApplication> app_;
    // Static so the static Sim() can reach it; the environment is registered once, so there is one
    // simulator per program.
    static inline std::unique_ptr<test::ProviderSimProcess> sim_;
};
// Only the registration's side effect matters, hence the unused name; gtest runs SetUp before the
// first test and TearDown after the last.
[[maybe_unused]] auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Both conversions go through UTF-8, so Persian texts compare equal to the UTF-8 literals in the
// tests.
std::string S(const QString& s) { return s.toStdString(); }
QString Q(const std::string& s) { return QString::fromStdString(s); }

// Every box the window shows, answered without showing it.
struct Boxes {
    // Every message box request, in the order the window raised it; Texts() reduces them to their
    // texts.
    std::vector<panel::TMessageBoxRequest> shown;
    std::vector<panel::TInputBoxRequest> inputs;
    // Replies queued by the test; each input box takes the front one, and once the queue is empty
    // the box answers with no value, the same as the nullopt a test queues to stand for a cancel.
    std::deque<std::optional<QString>> inputAnswers;

    Boxes() {
        // The handlers capture this, so a Boxes must not move after construction; as a fixture
        // member it stays put for the whole test.
        panel::SetMessageBoxHandler([this](const panel::TMessageBoxRequest& r) {
            shown.push_back(r);
            // Every message box is answered OK, so code that branches on the reply always takes
            // the OK path.
            return panel::mbOK;
        });
        panel::SetInputBoxHandler([this](const panel::TInputBoxRequest& r) {
            inputs.push_back(r);
            std::optional<QString> answer;
            if (!inputAnswers.empty()) {
                answer = inputAnswers.front();
                inputAnswers.pop_front();
            }
            return answer;
        });
    }
    ~Boxes() {
        // Empty handlers are installed again so no later test, such as the ErrorReport one that
        // installs its own, calls into a destroyed Boxes.
        panel::SetMessageBoxHandler({});
        panel::SetInputBoxHandler({});
    }
    Lines Texts() const {
        Lines out;
        for (const auto& b : shown) out.push_back(S(b.Text));
        return out;
    }
};

// Each test gets a fresh temporary program folder, its own service-manager root and a new outbox
// database; the window is opened only when a test calls Open, after it has written whatever
// settings it needs.
class Window : public ::testing::Test {
  protected:
    void SetUp() override {
        // Points the scm layer at this test's own folder, so RegisterService and the window's
        // checks for the service see only what this test created; the 1 overwrites any value a
        // previous test left.
        setenv("KAVAR_SCM_ROOT", scmRoot.Path().c_str(), 1);
        Sim().Reset();
        Sim().ClearRequests();
        // The settings file KavarConfig.ini and the Log folder live in the same folder as this
        // program path.
        program = dir.File("KavarSMS");
        dbPath = dir.File("Kavar_SMS.sqlite");
        // The outbox tables exist before any window opens, so a test can insert rows first.
        test::CreateOutboxDatabase(dbPath);
    }
    void TearDown() override {
        // The window goes before the environment variable is removed and before the temporary
        // folders are deleted, so nothing it does while closing finds them gone.
        w.reset();
        unsetenv("KAVAR_SCM_ROOT");
    }

    static test::ProviderSimProcess& Sim() { return QtEnvironment::Sim(); }

    // A complete record that sends from the panel's own timer.
    static TAppSetting Setting() {
        TAppSetting s;
        s.SMS_PanelUser = "kavar";
        s.SMS_PanelPass = "secret";
        s.SMS_NormalNumber = "30001234";
        s.SMS_ServiceNumber = "50009999";
        s.SMS_ActiveServerNumber = true;
        // With this server name and database name, the window opened on this record reports
        // InitializeDatabase instead of a connection failure, as the loading test expects.
        s.SQL_ServerName = "sqlite:";
        s.SQL_User = "sa";
        s.SQL_Pass = "pw";
        s.SQL_DBName = "Kavar_SMS";
        s.AutoSendSMS = true;
        // Stored as 60 here; the loading test changes it to 5 to show a stored value outside the
        // field's range.
        s.TimerDelay = 60;
        // Off, so the panel's own timer does the sending; the service-switch test turns it on
        // through the page.
        s.SVCKAVARSMS = false;
        // Start and end span the whole day, so CheckActiveTime passes at nearly any hour; the
        // send-tick test skips the run when it does not.
        s.ActiveTimeStart = "00:00";
        s.ActiveTimeEnd = "23:59";
        return s;
    }

    // The settings file with the simulator as the provider.
    void WriteSettings(const TAppSetting& s) {
        // SaveSetting writes the record first; the provider section is then appended, not written
        // over, so the record stays and the window talks to the simulator instead of a real
        // provider.
        TSMSUtil::SaveSetting(program, s);
        std::ofstream(dir.File("KavarConfig.ini"), std::ios::app)
            << "[Provider]\r\nEndpointURL=" << Sim().Url() << "\r\nNamespace=" << Sim().Namespace()
            << "\r\n";
    }
    // A key's value as written in the file, blanks included (reading trims them).
    std::string RawValue(const std::string& key) {
        // Read in binary mode so the CRLF endings reach the loop unchanged and the blanks around a
        // value are kept.
        std::ifstream in(dir.File("KavarConfig.ini"), std::ios::binary);
        std::string line;
        // The first line anywhere in the file that starts with "key=" wins, whatever section it is
        // in; a key that only appears inside another line does not match.
        while (std::getline(in, line))
            if (line.rfind(key + "=", 0) == 0) {
                // Strips the CR of a CRLF ending but no blanks, so " 8:30" comes back with its
                // leading blank.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line.substr(key.size() + 1);
            }
        // A marker that no stored value uses, so a test can tell an absent key, for example
        // Parallel when the defaults were saved, from an empty one.
        return "<missing>";
    }
    TAppSetting ReadSettings() {
        TAppSetting s;
        // Goes through the same loader as the window, which trims blanks, so the result can differ
        // from RawValue: "  :  " is read back as ":".
        TSMSUtil::LoadSetting(program, s);
        return s;
    }

    TfrmMain& Open() {
        // Builds a new window and so destroys any earlier one; the constructor reads the settings,
        // which is why every test writes them before calling Open.
        w = std::make_unique<TfrmMain>(Q(program));
        // Shown so the controls get their real geometry and visibility, which the layout and
        // overlap checks rely on.
        w->show();
        return *w;
    }
    template <class T>
    T* Find(const char* name) {
        // findChild searches all descendants, not just direct children, and returns the first
        // match for the name and type.
        T* found = w->findChild<T*>(QString::fromLatin1(name));
        // A missing control is recorded as a non-fatal failure and nullptr is returned to the
        // caller.
        if (!found) ADD_FAILURE() << "no control " << name;
        return found;
    }
    // click() runs the connected handler before it returns, so a test can check the effects on the
    // very next line.
    void Click(const char* name) { Find<QAbstractButton>(name)->click(); }
    void Type(const char* name, const std::string& text) {
        Find<QLineEdit>(name)->setText(Q(text));
    }
    Lines Result() {
        // AddResult writes lines ended by '\n', so splitting on it gives the lines the window
        // wrote.
        QString text = Find<QPlainTextEdit>("memResult")->toPlainText();
        // Splitting an empty text would give one empty line, so an empty box is returned as no
        // lines at all; a trailing break still gives a final empty line, as "a\r\nb\r\n" does.
        if (text.isEmpty()) return {};
        Lines out;
        for (const QString& l : text.split(QLatin1Char('\n'))) out.push_back(S(l));
        return out;
    }
    // Uses the page's own eraser button, so the box is cleared the same way a user would clear it.
    void ClearResult() { Click("btnEraser"); }
    std::vector<test::SimRequest> Requests(const std::string& op = "") {
        std::vector<test::SimRequest> out;
        // Holds every request since the last ClearRequests; an empty op keeps all of them,
        // otherwise only those of that operation.
        for (auto& r : Sim().Requests())
            if (op.empty() || r.Operation == op) out.push_back(r);
        return out;
    }
    // Adds recipients through the add button's input box.
    void AddNumbers(std::initializer_list<const char*> numbers) {
        for (const char* n : numbers) {
            // One answer is queued for each click, and each click raises one input box that takes
            // the front answer, so the numbers are added in the order given.
            boxes.inputAnswers.push_back(QString::fromUtf8(n));
            Click("btnAddNumber");
        }
    }
    db::Connection& Db() {
        // Opens the file again on each call through a connection of its own, so the counts reflect
        // what the window has committed.
        view.OpenSQLite(dbPath);
        return view;
    }
    // A service "Velmo" registered with this test's service manager.
    void RegisterService() {
        scm::SC_HANDLE m = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(m, nullptr) << scm::GetLastError();
        // Registers the service with its executable at Velmo in the program folder, demand start,
        // under this test's scm root.
        scm::SC_HANDLE s = scm::CreateService(
            m, panel::kServiceName, panel::kServiceName, scm::SERVICE_ALL_ACCESS,
            scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_DEMAND_START, scm::SERVICE_ERROR_NORMAL,
            dir.File("Velmo").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        // An ASSERT in a void helper leaves only this helper; the calling test goes on.
        ASSERT_NE(s, nullptr) << scm::GetLastError();
        scm::CloseServiceHandle(s);
        // The service stays registered after both handles are closed; only the handles are given
        // up.
        scm::CloseServiceHandle(m);
    }

    static std::string Check(bool (*check)(const std::string&, std::string&),
                             const std::string& value) {
        std::string log;
        // The check's bool is ignored: only the text it writes is wanted, as the expected output
        // of a page whose check fails.
        check(value, log);
        return log;
    }

    test::TempDir dir;
    test::TempDir scmRoot;
    std::string program;
    std::string dbPath;
    // Declared before w, so it is destroyed after the window and the handlers never outlive this
    // object while the window can still raise a box.
    Boxes boxes;
    // The test's own connection to the outbox, apart from the window's.
    db::Connection view;
    std::unique_ptr<TfrmMain> w;
};

// ---- loading --------------------------------------------------------------------------

TEST_F(Window, WithoutSettingsFileShowsTheDefaultsAndStaysIdle) {
    TfrmMain& f = Open();
    EXPECT_EQ(S(Find<QLineEdit>("edUserName")->text()), "");
    EXPECT_EQ(S(Find<QLineEdit>("edPassword")->text()), "");
    EXPECT_EQ(S(Find<QLineEdit>("edServiceSenderNumber")->text()), "10000100000");
    EXPECT_EQ(S(Find<QLineEdit>("edDBName")->text()), "Kavar_SMS");
    EXPECT_TRUE(Find<QRadioButton>("rdoNormalSender")->isChecked());
    EXPECT_FALSE(Find<QCheckBox>("chkAutoSendSMS")->isChecked());
    EXPECT_EQ(Find<QSpinBox>("SpinEditTimerDelay")->value(), 15);
    EXPECT_FALSE(Find<panel::TToggleSwitch>("ToggleSwitch_SVCKAVARSMS")->IsOn());
    // MaskedText returns the mask's placeholders for an empty field: two blanks, the colon, two
    // blanks.
    EXPECT_EQ(S(TfrmMain::MaskedText(Find<QLineEdit>("ActiveTimeStart"))), "  :  ");
    EXPECT_EQ(S(TfrmMain::MaskedText(Find<QLineEdit>("ActiveTimeEnd"))), "  :  ");
    EXPECT_FALSE(f.SMSTimer->isActive());
    EXPECT_FALSE(f.TimerIsActived());
    // The service-control timer runs even with no settings file, every 30000 ms, while the send
    // timer stays off.
    EXPECT_TRUE(f.TimerSvcCtrl->isActive());
    EXPECT_EQ(f.TimerSvcCtrl->interval(), 30000);
    EXPECT_EQ(f.AppSetting, TAppSetting{});
    // The database is reached with the (empty) record: the failure is reported, not raised.
    ASSERT_FALSE(Result().empty());
    // Opening the database with empty settings fails, and the failure's text is the first line of
    // the result box, not an exception that escapes the constructor.
    EXPECT_EQ(Result()[0].rfind("Exception in open  ADO Connection.", 0), 0u) << Result()[0];
    EXPECT_TRUE(boxes.shown.empty());
    // Logging the missing file went to the program folder's own log.
    EXPECT_TRUE(fs::exists(dir.File("Log")));
}

TEST_F(Window, FullSettingsFileFillsThePageAndArmsTheTimerWithTheStoredDelay) {
    TAppSetting s = Setting();
    // A blank service number, the normal sender chosen, a stored delay of 5 below the field's
    // range, and a start time with a leading blank.
    s.SMS_ServiceNumber = "";
    s.SMS_ActiveServerNumber = false;
    s.TimerDelay = 5;
    s.ActiveTimeStart = " 8:30";
    WriteSettings(s);
    TfrmMain& f = Open();

    EXPECT_EQ(S(Find<QLineEdit>("edUserName")->text()), "kavar");
    EXPECT_EQ(S(Find<QLineEdit>("edPassword")->text()), "secret");
    for (const char* name : {"edPassword", "edSQLPass"}) {
        auto* edit = Find<QLineEdit>(name);
        EXPECT_EQ(edit->echoMode(), QLineEdit::Password) << name;
        EXPECT_EQ(edit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, edit),
                  '*')
            << name;
    }
    EXPECT_EQ(S(Find<QLineEdit>("edNormalSenderNumber")->text()), "30001234");
    // The blank stored service number is shown as 10000100000, the same value as with no file at
    // all.
    EXPECT_EQ(S(Find<QLineEdit>("edServiceSenderNumber")->text()), "10000100000");
    EXPECT_TRUE(Find<QRadioButton>("rdoNormalSender")->isChecked());
    EXPECT_EQ(S(Find<QLineEdit>("edServerName")->text()), "sqlite:");
    EXPECT_EQ(S(Find<QLineEdit>("edSQLUser")->text()), "sa");
    EXPECT_EQ(S(Find<QLineEdit>("edSQLPass")->text()), "pw");
    EXPECT_TRUE(Find<QCheckBox>("chkAutoSendSMS")->isChecked());
    EXPECT_EQ(S(TfrmMain::MaskedText(Find<QLineEdit>("ActiveTimeStart"))), " 8:30");
    EXPECT_EQ(S(TfrmMain::MaskedText(Find<QLineEdit>("ActiveTimeEnd"))), "23:59");
    // With a working database, opening writes only this one line.
    EXPECT_EQ(Result(), (Lines{"InitializeDatabase"}));

    // Shown brought into range, but in force as stored until saved.
    EXPECT_EQ(Find<QSpinBox>("SpinEditTimerDelay")->value(), 15);
    EXPECT_TRUE(f.SMSTimer->isActive());
    // The stored 5 seconds is in force as 5 × 1000 = 5000 ms, although the field shows 15.
    EXPECT_EQ(f.SMSTimer->interval(), 5000);
    EXPECT_TRUE(f.TimerIsActived());

    Click("btnSaveSetting");
    EXPECT_EQ(boxes.Texts(), (Lines{texts::kSettingsSaved}));
    // After saving, the shown 15 is in force: 15 × 1000 = 15000 ms.
    EXPECT_EQ(f.SMSTimer->interval(), 15000);
    TAppSetting stored = ReadSettings();
    EXPECT_EQ(stored.TimerDelay, 15);
    // The blank service number is saved as the default the page showed.
    EXPECT_EQ(stored.SMS_ServiceNumber, "10000100000");
    EXPECT_FALSE(stored.SMS_ActiveServerNumber);
    // The raw file keeps the leading blank of " 8:30", because saving writes the text as it
    // stands.
    EXPECT_EQ(RawValue("ActiveTimeStart"), " 8:30");
}

// ---- saving ---------------------------------------------------------------------------

TEST_F(Window, SaveStoresThePageAsTypedAndOnlyThen) {
    TfrmMain& f = Open();
    Type("edUserName", " user ");
    Type("edPassword", "p@ss=word");
    Type("edNormalSenderNumber", "3000");
    Type("edServiceSenderNumber", "");
    Find<QRadioButton>("rdoNormalSender")->setChecked(true);
    Type("edServerName", "db.example");
    Type("edSQLUser", "sqluser");
    Type("edSQLPass", "sqlpass");
    Type("edDBName", "Other");
    Find<QCheckBox>("chkAutoSendSMS")->setChecked(true);
    // Text that is not a number typed into the spin box's own edit; it is saved as 15.
    Find<panel::TSpinEdit>("SpinEditTimerDelay")->LineEdit()->setText("abc");
    Type("ActiveTimeEnd", "17:05");
    // One hour digit typed into the second place.
    auto* end = Find<QLineEdit>("ActiveTimeEnd");
    // The two lines below trace the mask: with the field emptied and the cursor after the first
    // hour place, "705" fills the second hour place, skips the colon and fills the minutes, giving
    // " 7:05" with a blank first place.
    end->clear();
    end->setFocus();
    end->setCursorPosition(1);
    QTest::keyClicks(end, "705");

    // Typed but not saved: the record in force is untouched.
    EXPECT_EQ(f.AppSetting, TAppSetting{});
    Click("btnSaveSetting");

    TAppSetting expected;
    expected.SMS_PanelUser = " user ";
    expected.SMS_PanelPass = "p@ss=word";
    expected.SMS_NormalNumber = "3000";
    expected.SMS_ServiceNumber = "";
    expected.SMS_ActiveServerNumber = false;
    expected.SQL_ServerName = "db.example";
    expected.SQL_User = "sqluser";
    expected.SQL_Pass = "sqlpass";
    expected.SQL_DBName = "Other";
    expected.AutoSendSMS = true;
    expected.TimerDelay = 15;  // not a number
    expected.SVCKAVARSMS = false;
    // The untouched masked field is saved as its placeholders, "  :  ".
    expected.ActiveTimeStart = "  :  ";  // untouched
    expected.ActiveTimeEnd = " 7:05";
    EXPECT_EQ(f.AppSetting, expected);
    // The raw file holds the blanks around the user name exactly as typed.
    EXPECT_EQ(RawValue("SMS_PanelUser"), " user ");
    EXPECT_EQ(RawValue("ActiveTimeStart"), "  :  ");
    // Reading the file trims blanks around values.
    expected.SMS_PanelUser = "user";
    expected.ActiveTimeStart = ":";
    expected.ActiveTimeEnd = "7:05";
    // The loader trims both ends, so " user " becomes "user", "  :  " becomes ":" and " 7:05"
    // becomes "7:05".
    EXPECT_EQ(ReadSettings(), expected);
    EXPECT_EQ(boxes.Texts(), (Lines{texts::kSettingsSaved}));
    // Auto-send is checked and the service switch is off, so the panel's timer is armed with the
    // saved 15 s.
    EXPECT_TRUE(f.SMSTimer->isActive());
    EXPECT_EQ(f.SMSTimer->interval(), 15000);
    EXPECT_TRUE(f.TimerIsActived());
}

// The advanced group shows [Sending] and saves what it shows; the pauses, which it does not
// show, stay as the file has them, and a page left at the defaults adds no section.
TEST_F(Window, AdvancedGroupShowsAndSavesTheSendingSettings) {
    TAppSetting s = Setting();
    WriteSettings(s);
    Open();
    Click("btnSaveSetting");
    // Saving a record whose sending values are all defaults writes no Parallel key at all.
    EXPECT_EQ(RawValue("Parallel"), "<missing>");

    s.Sending.Parallel = 16;
    s.Sending.MaxPerSecond = 50;
    s.Sending.ReuseConnections = true;
    s.Sending.StopOnAccountRefusal = true;
    s.Sending.MaxTries = 5;
    // The pause has no control on the page; the expected record below keeps this 10 because it is
    // copied from s.Sending, showing that saving leaves it as the file had it.
    s.Sending.RefusalPauseSec = 10;
    WriteSettings(s);
    TfrmMain& f = Open();
    EXPECT_EQ(Find<QSpinBox>("SpinEditParallel")->value(), 16);
    EXPECT_EQ(Find<QSpinBox>("SpinEditMaxPerSecond")->value(), 50);
    EXPECT_EQ(Find<QSpinBox>("SpinEditMaxTries")->value(), 5);
    EXPECT_TRUE(Find<QCheckBox>("chkReuseConnections")->isChecked());
    EXPECT_TRUE(Find<QCheckBox>("chkStopOnAccountRefusal")->isChecked());

    Find<QSpinBox>("SpinEditParallel")->setValue(32);
    // Zero tries is accepted by the field and stored as 0.
    Find<QSpinBox>("SpinEditMaxTries")->setValue(0);
    Find<QCheckBox>("chkReuseConnections")->setChecked(false);
    Click("btnSaveSetting");
    TSendingSetting expected = s.Sending;
    expected.Parallel = 32;
    expected.MaxTries = 0;
    expected.ReuseConnections = false;
    EXPECT_EQ(f.AppSetting.Sending, expected);
    EXPECT_EQ(ReadSettings().Sending, expected);

    // Room found on the fixed page: the group covers none of the page's other controls.
    const QRect group = Find<QGroupBox>("grpSending")->geometry();
    // The group lies wholly inside the settings page's rectangle.
    EXPECT_TRUE(f.tsSetting->rect().contains(group));
    for (QWidget* other :
         f.tsSetting->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (other->objectName() != "grpSending") {
            EXPECT_FALSE(other->geometry().intersects(group)) << S(other->objectName());
        }
    }
}

TEST_F(Window, DelayFieldSavesItsNumberInAPersianLocale) {
    TfrmMain& f = Open();
    auto* delay = Find<panel::TSpinEdit>("SpinEditTimerDelay");
    // Only this field is switched to the Persian locale, so it shows Persian digits while the rest
    // of the page does not.
    delay->setLocale(QLocale(QLocale::Persian, QLocale::Iran));
    delay->setValue(120);
    ASSERT_NE(S(delay->text()), "120");  // shown in Persian digits
    Click("btnSaveSetting");
    // Saving reads the field's value, not its shown digits, so 120 is stored.
    EXPECT_EQ(f.AppSetting.TimerDelay, 120);
    delay->LineEdit()->setText(QStringLiteral("300"));  // ASCII digits typed
    // ASCII digits typed into the Persian field are still read as 300.
    EXPECT_EQ(delay->Value(), 300);
}

TEST_F(Window, ServiceSwitchIsSavedOnlyForAnInstalledServiceAndKeepsThePanelTimerOff) {
    WriteSettings(Setting());
    TfrmMain& f = Open();
    auto* sw = Find<panel::TToggleSwitch>("ToggleSwitch_SVCKAVARSMS");
    // The setting has auto-send on and the switch off, so the panel's timer starts armed.
    ASSERT_TRUE(f.SMSTimer->isActive());

    // Not installed: the message, and the switch is saved off.
    sw->click();
    // A click alone turns the switch on; whether the service is installed is only checked on save.
    EXPECT_TRUE(sw->IsOn());
    Click("btnSaveSetting");
    // The not-installed message comes first, then the saved message, and the switch is turned back
    // off and stored off.
    EXPECT_EQ(boxes.Texts(), (Lines{texts::kServiceNotInstalled, texts::kSettingsSaved}));
    EXPECT_FALSE(sw->IsOn());
    EXPECT_FALSE(ReadSettings().SVCKAVARSMS);
    EXPECT_TRUE(f.SMSTimer->isActive());

    // Installed: saved on, and the panel's timer stands down although auto-send is on.
    RegisterService();
    boxes.shown.clear();
    sw->click();
    Click("btnSaveSetting");
    EXPECT_EQ(boxes.Texts(), (Lines{texts::kSettingsSaved}));
    EXPECT_TRUE(ReadSettings().SVCKAVARSMS);
    // With the service switch saved on, the send timer is stopped although auto-send is still
    // checked.
    EXPECT_FALSE(f.SMSTimer->isActive());
    // Disarming leaves the cycle flag as it was.
    EXPECT_TRUE(f.TimerIsActived());
}

TEST_F(Window, SwitchClickOnlyRecolours) {
    Open();
    auto* sw = Find<panel::TToggleSwitch>("ToggleSwitch_SVCKAVARSMS");
    sw->click();
    // The colours after the first click, when the switch is on: grey frame, green thumb.
    EXPECT_EQ(sw->FrameColor(), QColor(128, 128, 128));
    EXPECT_EQ(sw->ThumbColor(), QColor(0, 213, 0));
    sw->click();
    // The second click turns it off again and the thumb turns red.
    EXPECT_EQ(sw->ThumbColor(), QColor(255, 43, 43));
    // No settings file and no message: the click neither saves nor reports anything.
    EXPECT_FALSE(fs::exists(dir.File("KavarConfig.ini")));
    EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(Window, AFailedSaveIsReportedAndChangesNothing) {
    WriteSettings(Setting());
    TfrmMain& f = Open();
    TAppSetting before = f.AppSetting;
    // The settings file cannot be written where a folder of its name stands.
    fs::remove(dir.File("KavarConfig.ini"));
    // A folder under the settings file's name makes the save fail.
    fs::create_directory(dir.File("KavarConfig.ini"));
    Find<QCheckBox>("chkAutoSendSMS")->setChecked(false);
    Click("btnSaveSetting");

    ASSERT_EQ(boxes.shown.size(), 1u);
    // Exactly one box, an error whose text names the settings file.
    EXPECT_EQ(boxes.shown[0].Type, panel::TMsgDlgType::mtError);
    EXPECT_NE(S(boxes.shown[0].Text).find("KavarConfig.ini"), std::string::npos)
        << S(boxes.shown[0].Text);
    // The record in force and the timer are unchanged although auto-send was unchecked on the
    // page.
    EXPECT_EQ(f.AppSetting, before);
    EXPECT_TRUE(f.SMSTimer->isActive());

    // The window goes on working.
    fs::remove(dir.File("KavarConfig.ini"));
    // With the folder gone the next save succeeds, and the unchecked auto-send now stops the
    // timer.
    Click("btnSaveSetting");
    EXPECT_EQ(S(boxes.shown.back().Text), texts::kSettingsSaved);
    EXPECT_FALSE(f.SMSTimer->isActive());
}

TEST_F(Window, DatabaseInstallerCreatesTheDatabaseAndSaysSo) {
    // The database file is removed so the installer has to create it.
    fs::remove(dbPath);
    WriteSettings(Setting());
    TfrmMain& f = Open();
    f.pmSetupDB->trigger();
    EXPECT_EQ(boxes.Texts(), (Lines{texts::kDatabaseInstalled}));
    // The confirmation offers only the OK button.
    EXPECT_EQ(boxes.shown[0].Buttons, panel::mbOK);
    // Both tables exist after installing, each with 0 rows.
    EXPECT_EQ(test::Count(Db(), "Outbox_High_Auto"), 0);
    EXPECT_EQ(test::Count(Db(), "Sent_Item"), 0);

    // A failure goes to the general error report.
    boxes.shown.clear();
    // An ODBC data source name that does not exist.
    f.AppSetting.SQL_ServerName = "odbc:DSN=kavar-no-such-dsn";
    // Closed so the installer has to connect again with the changed server name instead of reusing
    // the open connection.
    f.ACMaster.Close();
    f.pmSetupDB->trigger();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].Type, panel::TMsgDlgType::mtError);
}

TEST(ErrorReport, ARepeatIsNotStackedOnAnOpenReportOfTheSameText) {
    std::vector<std::string> shown;
    panel::SetMessageBoxHandler([&](const panel::TMessageBoxRequest& r) {
        // This handler is installed for this test alone, in place of the fixture's Boxes.
        shown.push_back(S(r.Text));
        // The next tick of a failing timer arrives while this box is open.
        if (shown.size() == 1) {
            // The same text as the box now open is not shown a second time; "other" is a new text
            // and opens a box at once.
            panel::ShowException(nullptr, std::runtime_error("tick failed"));
            panel::ShowException(nullptr, std::runtime_error("other"));
        }
        return panel::mbOK;
    });
    // Guarded catches the exception and reports it through ShowException; the exception does not
    // reach the test.
    panel::Guarded(nullptr, [] { throw std::runtime_error("tick failed"); });
    // The first box is closed by now, so the same text is shown again: the result is "tick
    // failed", "other", "tick failed".
    panel::Guarded(nullptr, [] { throw std::runtime_error("tick failed"); });
    // Reset before the check, so the handler that captures the local vector does not outlive it.
    panel::SetMessageBoxHandler({});
    EXPECT_EQ(shown, (Lines{"tick failed", "other", "tick failed"}));
}

// ---- the panel's own sending ----------------------------------------------------------

TEST_F(Window, SendTickStandsBackUnlessThePanelSends) {
    WriteSettings(Setting());
    // One waiting message, enough to show whether a tick sent anything.
    Db().Execute(
        "INSERT INTO Outbox_High_Auto (ID, Mobile_Number, Message) VALUES (1, '0912', 'x')");
    TfrmMain& f = Open();
    // A real service process would make the panel stand back, so the test cannot run with one
    // present.
    if (panel::IsProcessRunning(panel::kServiceExeName))
        GTEST_SKIP() << "a Velmo process runs on this machine";
    // Every tick in this test needs the current time inside the active window.
    if (!TSMSUtil::CheckActiveTime(f.AppSetting)) GTEST_SKIP() << "outside 00:01-23:58";

    // First tick: the service switch is on, so the panel must not send.
    f.AppSetting.SVCKAVARSMS = true;
    f.SMSTimerTimer();
    f.AppSetting.SVCKAVARSMS = false;
    // Second tick: the switch is off but the cycle flag is cleared, so again nothing is sent.
    f.Dispatcher().SetTimerIsActived(false);
    f.SMSTimerTimer();
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(test::Count(Db(), "Outbox_High_Auto"), 1);

    // Armed, inside the window, the panel's switch: the tick runs a cycle.
    f.Dispatcher().SetTimerIsActived(true);
    // Flag set, switch off, inside the window: one batch goes out and the waiting row leaves the
    // outbox.
    f.SMSTimerTimer();
    EXPECT_EQ(Requests("SendBatchSms").size(), 1u);
    EXPECT_EQ(test::Count(Db(), "Outbox_High_Auto"), 0);
    EXPECT_TRUE(f.TimerIsActived());

    // A window limit that is not a time of day is an error of the tick.
    Sim().ClearRequests();
    Db().Execute(
        "INSERT INTO Outbox_High_Auto (ID, Mobile_Number, Message) VALUES (2, '0912', 'x')");
    // The start limit is the mask's placeholders, not a time of day.
    f.AppSetting.ActiveTimeStart = "  :  ";
    // Called directly, not through Guarded, so the tick's exception reaches the test.
    EXPECT_ANY_THROW(f.SMSTimerTimer());
    EXPECT_TRUE(Requests().empty());
}

TEST_F(Window, SendCycleUsesTheAccountNumberAndFlashOnThePage) {
    WriteSettings(Setting());
    // Three rows in the order 7, 3, 5; row 5 has no number.
    Db().Execute(
        "INSERT INTO Outbox_High_Auto (ID, Mobile_Number, Message) VALUES (7, '09120000007', "
        "'seven'), (3, '09120000003', 'three'), (5, '', 'no number')");
    // The simulator numbers the batches from 900, so the first send gets 900 and the second 901.
    Sim().SetNextBatchId(900);
    TfrmMain& f = Open();
    ClearResult();
    // Typed, not saved: the cycle uses them at once.
    Type("edUserName", "typed-user");
    Find<QRadioButton>("rdoNormalSender")->setChecked(true);
    Find<QCheckBox>("chkFlash")->setChecked(true);

    ASSERT_TRUE(f.TimerIsActived());
    // The cycle flag is set, so the cycle runs and returns true.
    ASSERT_TRUE(f.Dispatcher().RunCycleIfActive());
    EXPECT_TRUE(f.TimerIsActived());

    std::string accepted = TSMSUtil::GetMessageStatusText(0);
    // Rows go by ID: 3 is sent as batch 900, 5 is rejected for its empty number, 7 is sent as
    // batch 901; each report ends with the separator.
    EXPECT_EQ(Result(), (Lines{"InitializeDatabase", accepted, "SmsId = 900", kDash,
                               "ID : (5 ) شماره موبایل نامعتبر است.", kDash, accepted,
                               "SmsId = 901", kDash}));
    auto sends = Requests("SendBatchSms");
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_NE(sends[0].Body.find("09120000003"), std::string::npos);  // lowest ID first
    EXPECT_NE(sends[0].Body.find("typed-user"), std::string::npos);
    EXPECT_NE(sends[0].Body.find("30001234"), std::string::npos);
    // The flash box checked on the page appears in the request as a true element.
    EXPECT_NE(sends[0].Body.find(">true<"), std::string::npos) << sends[0].Body;
    EXPECT_EQ(test::Count(Db(), "Sent_Item"), 2);
    // The sent rows leave the outbox for Sent_Item; the invalid one stays, marked with IsNotValid
    // 1.
    EXPECT_EQ(test::Rows(Db(), "SELECT ID, IsNotValid FROM Outbox_High_Auto"),
              (std::vector<Lines>{{"5", "1"}}));
}

// ---- the send page --------------------------------------------------------------------

TEST_F(Window, FailedChecksWriteTheirTextAndSendNothing) {
    WriteSettings(Setting());
    Open();
    std::string log;
    auto userText = [&](const std::string& u, const std::string& p) {
        // The expected text of a failed account check comes from the same validator the window
        // uses.
        TSMSUtil::ValidateUser(u, p, log);
        return log;
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* button;
        std::string expected;
    } cases[] = {
        {"no account",
         [&] {
             Type("edUserName", "");
             Type("edPassword", "");
         },
         "btnSendSMS", userText("", "")},
        {"no password", [&] { Type("edPassword", ""); }, "btnGetCredit", userText("u", "")},
        {"no password", [&] { Type("edPassword", ""); }, "btnGetInboxCount", userText("u", "")},
        {"no sender", [&] { Type("edServiceSenderNumber", ""); }, "btnSendSMS",
         Check(TSMSUtil::ValidateSenderNumber, "")},
        {"no sender", [&] { Type("edServiceSenderNumber", ""); }, "btnGetMessages",
         Check(TSMSUtil::ValidateSenderNumber, "")},
        {"blank message", [&] { Find<QPlainTextEdit>("memMessage")->setPlainText("  "); },
         "btnSendSMS", Check(TSMSUtil::ValidateMessage, "  ")},
        {"no recipients", [&] { Find<QPlainTextEdit>("memMessage")->setPlainText("hi"); },
         "btnSendSMS", Check(TSMSUtil::ValidateNumbers, "")},
        {"SmsId 0", [&] { Type("edSmsId", "0"); }, "btnGetDelivery", ""},
        {"SmsId -5", [&] { Type("edSmsId", "-5"); }, "btnGetDelivery", ""},
        {"SmsId text", [&] { Type("edSmsId", "12a"); }, "btnGetDelivery", ""},
    };
    std::string smsIdText;
    TSMSUtil::ValidateSMSID(0, smsIdText);
    for (Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.button);
        // Settings are written again and the window reopened for each case, so one case's typing
        // never reaches the next.
        WriteSettings(Setting());
        w.reset();
        Open();
        ClearResult();
        c.arrange();
        Click(c.button);
        std::string expected = c.expected.empty() ? smsIdText : c.expected;
        // A check that wrote no text would make the comparison below meaningless, so an empty
        // expected text is itself a failure.
        EXPECT_FALSE(expected.empty());
        // A failed check writes its text and the separator, and the simulator receives no request.
        EXPECT_EQ(Result(), (Lines{expected, kDash}));
        EXPECT_TRUE(Requests().empty());
    }
}

TEST_F(Window, SendGoesToTheListedNumbersFromTheActiveSender) {
    WriteSettings(Setting());
    Sim().SetNextBatchId(4711);
    Open();
    ClearResult();
    Find<QPlainTextEdit>("memMessage")->setPlainText("line one\nline two");
    // The blank answer is added to the list as well; the check below looks only for the real
    // number.
    AddNumbers({"09121111111", "   "});
    Click("btnSendSMS");
    EXPECT_EQ(Result(), (Lines{TSMSUtil::GetMessageStatusText(0), "SmsId = 4711", kDash}));
    auto sends = Requests("SendBatchSms");
    ASSERT_EQ(sends.size(), 1u);
    const std::string& body = sends[0].Body;
    EXPECT_NE(body.find("09121111111"), std::string::npos);
    // The service sender is active in the stored record, so its number is used.
    EXPECT_NE(body.find("50009999"), std::string::npos);  // the service number's radio
    // The line break of the message reaches the provider as CRLF.
    EXPECT_NE(body.find("line one\r\nline two"), std::string::npos) << body;

    // Switching the radio without saving changes the sender at once.
    Sim().ClearRequests();
    Find<QRadioButton>("rdoNormalSender")->setChecked(true);
    // The next send is refused with code 8.
    Sim().Refuse(8);
    Click("btnSendSMS");
    sends = Requests("SendBatchSms");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_NE(sends[0].Body.find("30001234"), std::string::npos);
    // The second to last line is the refusal's text; the last one is the separator.
    EXPECT_EQ(Result().end()[-2], TSMSUtil::GetMessageStatusText(8));
}

TEST_F(Window, QueriesWriteTheProvidersAnswers) {
    WriteSettings(Setting());
    Open();

    ClearResult();
    Sim().SetCredit("-2");
    Click("btnGetCredit");
    // The credit answer "-2" becomes its stored text.
    EXPECT_EQ(Result(), (Lines{TSMSUtil::GetCreditStateTextByStr("-2"), kDash}));
    EXPECT_EQ(Result()[0], "کاربر شما فعال نمیباشد");

    ClearResult();
    Sim().SetInboxCount("12");
    Click("btnGetInboxCount");
    EXPECT_EQ(Result(), (Lines{TSMSUtil::GetInboxCountText(12), kDash}));

    // Delivery: a refusal gives its text alone; a report lists each recipient.
    ClearResult();
    Type("edSmsId", "77");
    // The delivery query is refused with code -3.
    Sim().Refuse(-3, "GetBatchDelivery", 1);
    Click("btnGetDelivery");
    EXPECT_EQ(Result(), (Lines{TSMSUtil::GetDeliveryStateText(-3), kDash}));

    ClearResult();
    // Two recipients with the states "1" and "x".
    Sim().SetDelivery(77, {"0912", "0935"}, {"1", "x"});
    Click("btnGetDelivery");
    // A state that is not a number leaves the recipient's line ending with the state label and no
    // text after it, and the report ends with an empty line before the separator.
    EXPECT_EQ(Result(), (Lines{TSMSUtil::GetDeliveryStateText(0), kDash,
                               std::string(texts::kDeliveryNumber) + "0912" +
                                   texts::kDeliveryState + TSMSUtil::GetDeliveryStateText(1),
                               std::string(texts::kDeliveryNumber) + "0935" + texts::kDeliveryState,
                               "", kDash}));
}

TEST_F(Window, MessageTextHoldsAtMost500CharactersAndKeepsWhatIsThere) {
    Open();
    auto* message = Find<QPlainTextEdit>("memMessage");
    message->setPlainText(QString(450, QLatin1Char('a')) + QString(100, QLatin1Char('b')));
    // Only the first 500 characters are kept: 450 a and 50 of the 100 b.
    EXPECT_EQ(S(message->toPlainText()), std::string(450, 'a') + std::string(50, 'b'));

    // Typing into a full text is refused; the text already there stays whole.
    QTextCursor cursor = message->textCursor();
    cursor.setPosition(10);
    message->setTextCursor(cursor);
    // Two keys typed at position 10 into a text of 500 characters change nothing.
    QTest::keyClicks(message, "XY");
    EXPECT_EQ(S(message->toPlainText()), std::string(450, 'a') + std::string(50, 'b'));

    // A paste in the middle keeps only what fits, and the end of the text.
    message->setPlainText(QString(495, QLatin1Char('a')) + QStringLiteral("END"));
    cursor = message->textCursor();
    cursor.setPosition(3);
    // Of the ten inserted characters only "01" fits: 3 + 2 + 492 + 3 = 500, and "END" is still at
    // the end.
    cursor.insertText(QStringLiteral("0123456789"));
    EXPECT_EQ(S(message->toPlainText()), "aaa01" + std::string(492, 'a') + "END");
}

TEST_F(Window, MessageListWritesOnePrintoutPerMessage) {
    WriteSettings(Setting());
    Open();
    Find<QPlainTextEdit>("memMessage")->setPlainText("hello");
    AddNumbers({"09121111111"});
    // Three sends of the same message, so the provider's list has three messages.
    for (int i = 0; i < 3; ++i) Click("btnSendSMS");
    ClearResult();
    Click("btnGetMessages");
    Lines lines = Result();
    // Each printout: 19 lines, the empty line of its final break, the separator.
    ASSERT_EQ(lines.size(), 3u * 21u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i * 21 + 19], "");
        EXPECT_EQ(lines[i * 21 + 20], kDash);
    }
    auto list = Requests("GetMessages");
    ASSERT_EQ(list.size(), 1u);
    // The list is requested for the active service sender's number.
    EXPECT_NE(list[0].Body.find("50009999"), std::string::npos);
}

TEST_F(Window, RecipientListAddDeleteAndEraser) {
    Open();
    auto* list = Find<QListWidget>("lbxToNumbers");
    // Five answers: cancel, empty, two blanks, then the same number twice.
    boxes.inputAnswers = {std::nullopt, QString(), QStringLiteral("  "), QStringLiteral("0912"),
                          QStringLiteral("0912")};
    for (int i = 0; i < 5; ++i) Click("btnAddNumber");
    ASSERT_EQ(boxes.inputs.size(), 5u);
    EXPECT_EQ(S(boxes.inputs[0].Caption), texts::kAddNumberCaption);
    EXPECT_EQ(S(boxes.inputs[0].Prompt), texts::kAddNumberPrompt);
    EXPECT_TRUE(boxes.inputs[0].Default.isEmpty());
    // Three items: the blank entry and both copies of 0912.
    ASSERT_EQ(list->count(), 3);  // cancel and empty add nothing; blanks and duplicates do
    EXPECT_EQ(S(list->item(0)->text()), "  ");

    // With no row selected, delete removes nothing.
    Click("btnDeleteNumber");  // nothing selected
    EXPECT_EQ(list->count(), 3);
    list->setCurrentRow(0);
    Click("btnDeleteNumber");
    EXPECT_EQ(list->count(), 2);
    EXPECT_EQ(S(list->item(0)->text()), "0912");
    // The removal leaves no row selected, so this delete does nothing either.
    Click("btnDeleteNumber");  // nothing selected after a removal
    EXPECT_EQ(list->count(), 2);

    // Puts a line in the result box so the eraser has something to clear.
    w->AddResult("x", true);
    Click("btnEraser");
    EXPECT_TRUE(Result().empty());
}

// ---- reports, guide, version, look ----------------------------------------------------

TEST_F(Window, AddResultAppendsLinesAndTheSeparator) {
    Open();
    ClearResult();
    w->AddResult("one", false);
    // Only the true flag adds the separator after its report.
    w->AddResult("two", true);
    // CRLF breaks the lines, and the final break leaves an empty line before the separator.
    w->AddResult("a\r\nb\r\n", true);
    // A lone CR also breaks a line.
    w->AddResult("c\rd", false);
    EXPECT_EQ(Result(), (Lines{"one", "two", kDash, "a", "b", "", kDash, "c", "d"}));

    // An empty report into an empty box is still a line of its own (a result code
    // without a text right after the eraser).
    ClearResult();
    // Right after the eraser an empty report still becomes an empty line of its own, followed by
    // the separator; the next empty report adds another empty line.
    w->AddResult("", true);
    w->AddResult("", false);
    w->AddResult("x", false);
    EXPECT_EQ(Result(), (Lines{"", kDash, "", "x"}));
}

TEST_F(Window, GuidePageListsEveryCode) {
    Open();
    QString text = Find<QPlainTextEdit>("memHelp")->toPlainText();
    QStringList lines = text.split(QLatin1Char('\n'));
    // 32 lines: a header, 13 result codes from -1 to 11, an empty line, a header and 16 delivery
    // codes from -5 to 10.
    ASSERT_EQ(lines.size(), 32);
    EXPECT_EQ(S(lines[0]), "ResultCode :");
    // Single-character codes are padded with a leading blank and followed by two blanks after "=";
    // the two-character code "10" has one.
    EXPECT_EQ(S(lines[1]), "-1 =  '" + TSMSUtil::GetMessageStatusText(-1) + "'");
    EXPECT_EQ(S(lines[2]), " 0 =  '" + TSMSUtil::GetMessageStatusText(0) + "'");
    EXPECT_EQ(S(lines[11]), " 9 =  '" + TSMSUtil::GetMessageStatusText(9) + "'");
    EXPECT_EQ(S(lines[12]), "10 = '" + TSMSUtil::GetMessageStatusText(10) + "'");
    EXPECT_EQ(S(lines[13]), "11 = '" + TSMSUtil::GetMessageStatusText(11) + "'");
    EXPECT_EQ(S(lines[14]), "");
    EXPECT_EQ(S(lines[15]), "DeliveryCode :");
    EXPECT_EQ(S(lines[16]), "-5 = '" + TSMSUtil::GetDeliveryStateText(-5) + "'");
    EXPECT_EQ(S(lines[31]), "10 = '" + TSMSUtil::GetDeliveryStateText(10) + "'");
    // The guide cannot be edited.
    EXPECT_TRUE(Find<QPlainTextEdit>("memHelp")->isReadOnly());
}

// The guide and the result box read left to right line by line, also where a line's first
// strong letter is Persian: every line starts at the box's left edge, a line that starts
// with a code has the code there, and "-1" keeps its sign before the digit. Only the
// layout does this; the texts are as stored.
TEST_F(Window, GuideAndResultBoxLayEveryLineLeftToRight) {
    Open();
    // The result box gets Persian texts as well as lines that start with a code.
    w->AddResult(TSMSUtil::GetMessageStatusText(-1), true);
    w->AddResult(TSMSUtil::GetDeliveryStateText(-3) + "\r\n-1 = x", false);
    for (const char* name : {"memHelp", "memResult"}) {
        auto* box = Find<QPlainTextEdit>(name);
        int checked = 0;
        for (QTextBlock b = box->document()->firstBlock(); b.isValid(); b = b.next()) {
            if (b.text().isEmpty()) continue;
            // Asking for the bounding rectangle lays the block out, so its layout has lines to
            // read.
            box->document()->documentLayout()->blockBoundingRect(b);  // lays the block out
            ASSERT_GT(b.layout()->lineCount(), 0) << name;
            QTextLine line = b.layout()->lineAt(0);
            // Each line's text begins within 10 px of the box's left edge.
            EXPECT_LT(line.naturalTextRect().left(), 10.0) << name << ": " << S(b.text());
            // For a line whose first character is ASCII, its first character is at the left.
            if (b.text()[0].unicode() < 0x80) {
                EXPECT_LT(line.cursorToX(0), 10.0) << name << ": " << S(b.text());
            }
            if (b.text().startsWith(QStringLiteral("-1"))) {
                // The minus of "-1" stands left of the digit.
                EXPECT_LT(line.cursorToX(0), line.cursorToX(1)) << name << ": " << S(b.text());
            }
            ++checked;
        }
        // More than 3 non-empty lines were checked in each box, so an empty box cannot pass.
        EXPECT_GT(checked, 3) << name;
    }
    // The layout changes no text: the guide holds exactly GuideLines joined by line breaks.
    EXPECT_EQ(S(Find<QPlainTextEdit>("memHelp")->toPlainText()),
              S(TfrmMain::GuideLines().join(QLatin1Char('\n'))));
}

TEST_F(Window, CaptionCarriesTheProgramsVersion) {
    // The built program carries version 1.0.0.0.
    EXPECT_EQ(S(TfrmMain::GetAppVersion(QStringLiteral(KAVAR_BIN_DIR "/KavarSMS"))), "1.0.0.0");
    Open();
    // The temporary program file has no version record.
    std::string caption = S(w->windowTitle());
    // The caption is the fixed text, 59 blanks and the version brackets with nothing between them.
    EXPECT_EQ(caption, std::string(texts::kCaption) + std::string(59, ' ') + texts::kVersionOpen +
                           texts::kVersionClose);
}

TEST_F(Window, RightToLeftFixedWindowWithNamedControls) {
    Open();
    EXPECT_EQ(w->layoutDirection(), Qt::RightToLeft);
    // A fixed window: 701 × 415, with equal minimum and maximum sizes.
    EXPECT_EQ(w->size(), QSize(701, 415));
    EXPECT_EQ(w->minimumSize(), w->maximumSize());
    auto* tabs = Find<QTabWidget>("PageControl");
    ASSERT_EQ(tabs->count(), 3);
    EXPECT_EQ(tabs->currentIndex(), 0);
    // The first tab's text is padded with 20 blanks before it and 22 after it.
    EXPECT_EQ(S(tabs->tabText(0)), std::string(20, ' ') + "تـنـظـیـمـات" + std::string(22, ' '));
    // The first tab reads first: at the right.
    EXPECT_GT(tabs->tabBar()->tabRect(0).x(), tabs->tabBar()->tabRect(1).x());
    // Labels stand to the right of their fields.
    auto* label = Find<QLabel>("lblUserName");
    auto* edit = Find<QLineEdit>("edUserName");
    EXPECT_GT(label->mapTo(w.get(), QPoint()).x(), edit->mapTo(w.get(), QPoint()).x());

    // Searched as QObject because timers, menus and actions are not widgets.
    for (const char* name : {"pmTools", "SMSTimer", "TimerSvcCtrl", "pmSetupDB", "pmSetupVELMO",
                             "pmVELMOLog", "pmReport", "SvcStateShape", "btnSaveSetting",
                             "memResult", "lbxToNumbers", "memMessage", "chkFlash", "edSmsId"})
        EXPECT_NE(w->findChild<QObject*>(QString::fromLatin1(name)), nullptr) << name;
    auto* menu = Find<QMenu>("pmTools");
    // The system's four items, then the messages in doubt.
    ASSERT_EQ(menu->actions().size(), 5);
    EXPECT_EQ(S(menu->actions()[4]->objectName()), "pmDoubts");
    EXPECT_EQ(S(menu->actions()[2]->text()).front(), ' ');
    // U+200E takes three bytes in UTF-8, so the last three bytes of the item's text are compared
    // with it.
    EXPECT_EQ(S(menu->actions()[3]->text()).substr(S(menu->actions()[3]->text()).size() - 3),
              "\u200E");
    auto* shape = Find<panel::TShape>("SvcStateShape");
    // Red fill with a white pen before any state is shown.
    EXPECT_EQ(shape->BrushColor(), QColor(255, 0, 0));
    EXPECT_EQ(shape->PenColor(), QColor(255, 255, 255));
    w->ShowServiceRunning();
    // Running turns the fill green with the tooltip "Running"; stopped turns it red again.
    EXPECT_EQ(shape->BrushColor(), QColor(0, 255, 0));
    EXPECT_EQ(S(shape->toolTip()), "Running");
    w->ShowServiceStopped();
    EXPECT_EQ(shape->BrushColor(), QColor(255, 0, 0));
    EXPECT_EQ(S(shape->toolTip()), "Stoped");
}

}  // namespace
