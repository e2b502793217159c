// KavarSetup: the operator's command-line companion for a program folder: write the
// settings file, create the embedded database, queue messages and look at the outbox.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "outbox/Dispatcher.h"
#include "outbox/Doubts.h"
#include "outbox/Installer.h"
#include "outbox/JournalSql.h"
#include "outbox/Schema.h"
#include "outbox/SenderIdentity.h"
#include "platform/db/db.h"
#include "platform/profile/profile.h"
#include "shared/ServiceStatus.h"
#include "shared/uSmsUtils.h"

namespace {

// Printed to stderr with exit code 2 when no command is given, when enqueue does not get exactly
// three arguments, and when the command is not recognised.
const char* const kUsage =
    "usage: KavarSetup [--dir FOLDER] COMMAND ...\n"
    "  FOLDER is the program folder (default: the folder of KavarSetup itself)\n"
    "commands:\n"
    "  settings KEY=VALUE...   set settings keys in KavarConfig.ini and save it; keys:\n"
    "                          SMS_PanelUser SMS_PanelPass SMS_NormalNumber SMS_ServiceNumber\n"
    "                          SMS_ActiveServerNumber SQL_ServerName SQL_User SQL_Pass\n"
    "                          SQL_DBName AutoSendSMS TimerDelay SVCKAVARSMS ActiveTimeStart\n"
    "                          ActiveTimeEnd, and Provider.EndpointURL Provider.Namespace\n"
    "                          Provider.TimeoutSec DATABASE.SQL_OdbcDriver\n"
    "                          Sending.Parallel Sending.MaxPerSecond Sending.ReuseConnections\n"
    "                          Sending.StopOnAccountRefusal Sending.RefusalPauseSec\n"
    "                          Sending.RefusalPauseMaxSec Sending.MaxTries\n"
    "                          Sending.SettleAfterSec Sending.LeaseSec Delivery.Poll\n"
    "                          Delivery.IntervalSec Delivery.FirstAfterSec Status.MetricsPort\n"
    "                          (Booleans as 1/0)\n"
    "  show                    print the settings (passwords hidden)\n"
    "  initdb                  create the database tables (an embedded database file is\n"
    "                          created when missing)\n"
    "  enqueue ID NUMBER TEXT  put one message into Outbox_High_Auto\n"
    "  outbox                  count pending, invalid and sent messages, accepted ones left\n"
    "                          in the outbox (stranded) and those in doubt\n"
    "  status                  print the running service's status (Velmo.status); exit code\n"
    "                          0 running, 3 not running or no status\n";

// Reads the /proc/self/exe link and keeps everything before the last '/', so
// "/opt/kavar/KavarSetup" gives "/opt/kavar". readlink does not add a terminator, so the string is
// built from the returned length. A failed or empty read falls back to ".".
std::string OwnFolder() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
}

// Only "0" and the empty string count as false; any other text, "1" or "no" alike, counts as true.
bool ParseBool(const std::string& v) { return v != "0" && !v.empty(); }

// Loads the current settings first and changes only the keys given, so unnamed keys keep their
// saved values. Arguments are applied in order and a later repeat of a key wins. The first
// malformed, unknown or non-numeric argument returns 2 before anything is written, so a bad
// command line leaves both files as they were.
int Settings(const std::string& folder, const std::vector<std::string>& args) {
    const std::string appPath = folder + "/Velmo";
    const std::string iniPath = folder + "/KavarConfig.ini";
    TAppSetting s;
    TSMSUtil::LoadSetting(appPath, s);
    // Keyed by the part after the dot: "Sending.Parallel=4" becomes extra["Parallel"] =
    // {"Sending", "4"}.
    std::map<std::string, std::pair<std::string, std::string>> extra;  // key -> section, value
    for (const std::string& arg : args) {
        std::size_t eq = arg.find('=');
        if (eq == std::string::npos) {
            std::cerr << "KavarSetup: expected KEY=VALUE, got " << arg << "\n";
            return 2;
        }
        // The split is at the first '=', so "A=b=c" gives key "A" and value "b=c"; "=x" yields an
        // empty key and ends as an unknown key.
        const std::string key = arg.substr(0, eq), v = arg.substr(eq + 1);
        if (key == "SMS_PanelUser")
            s.SMS_PanelUser = v;
        else if (key == "SMS_PanelPass")
            s.SMS_PanelPass = v;
        else if (key == "SMS_NormalNumber")
            s.SMS_NormalNumber = v;
        else if (key == "SMS_ServiceNumber")
            s.SMS_ServiceNumber = v;
        else if (key == "SMS_ActiveServerNumber")
            s.SMS_ActiveServerNumber = ParseBool(v);
        else if (key == "SQL_ServerName")
            s.SQL_ServerName = v;
        else if (key == "SQL_User")
            s.SQL_User = v;
        else if (key == "SQL_Pass")
            s.SQL_Pass = v;
        else if (key == "SQL_DBName")
            s.SQL_DBName = v;
        else if (key == "AutoSendSMS")
            s.AutoSendSMS = ParseBool(v);
        else if (key == "TimerDelay") {
            std::int32_t n = 0;
            // A value that does not parse as a 32-bit integer stops the whole command with exit
            // code 2, before anything is saved.
            if (!kavar::profile::TryParseInteger(v, n)) {
                std::cerr << "KavarSetup: TimerDelay must be a whole number\n";
                return 2;
            }
            s.TimerDelay = n;
        } else if (key == "SVCKAVARSMS")
            s.SVCKAVARSMS = ParseBool(v);
        else if (key == "ActiveTimeStart")
            s.ActiveTimeStart = v;
        else if (key == "ActiveTimeEnd")
            s.ActiveTimeEnd = v;
        else if (key == "Provider.EndpointURL" || key == "Provider.Namespace" ||
                 key == "Provider.TimeoutSec" || key == "DATABASE.SQL_OdbcDriver" ||
                 key == "Sending.SettleAfterSec" || key == "Sending.Parallel" ||
                 key == "Sending.MaxPerSecond" || key == "Sending.ReuseConnections" ||
                 key == "Sending.StopOnAccountRefusal" || key == "Sending.RefusalPauseSec" ||
                 key == "Sending.RefusalPauseMaxSec" || key == "Sending.MaxTries" ||
                 key == "Sending.LeaseSec" || key == "Delivery.Poll" ||
                 key == "Delivery.IntervalSec" || key == "Delivery.FirstAfterSec" ||
                 key == "Status.MetricsPort") {
            // Every key that reaches this branch contains a dot, so the split at the first one
            // always finds a section and a name.
            std::size_t dot = key.find('.');
            extra[key.substr(dot + 1)] = {key.substr(0, dot), v};
        } else {
            std::cerr << "KavarSetup: unknown key " << key << "\n";
            return 2;
        }
    }
    // The typed fields are always saved back. The dotted keys go through IniFile only when at
    // least one was given, and they are written after SaveSetting.
    TSMSUtil::SaveSetting(appPath, s);
    if (!extra.empty()) {
        kavar::profile::IniFile ini(iniPath);
        for (const auto& [key, sv] : extra) ini.WriteString(sv.first, key, sv.second);
        ini.Save();
    }
    std::cout << "saved " << iniPath << "\n";
    return 0;
}

// Values are read from the saved settings each time, and booleans print as 1 or 0. The provider
// values come from TSendSmsWS::Endpoint() rather than from the loaded settings.
int Show(const std::string& folder) {
    TAppSetting s;
    TSMSUtil::LoadSetting(folder + "/Velmo", s);
    // An empty password prints as empty and any other as eight asterisks, so the operator can tell
    // whether one is set without seeing it.
    auto hidden = [](const std::string& p) { return p.empty() ? "" : "********"; };
    std::cout << "SMS_PanelUser=" << s.SMS_PanelUser << "\n"
              << "SMS_PanelPass=" << hidden(s.SMS_PanelPass) << "\n"
              << "SMS_NormalNumber=" << s.SMS_NormalNumber << "\n"
              << "SMS_ServiceNumber=" << s.SMS_ServiceNumber << "\n"
              << "SMS_ActiveServerNumber=" << s.SMS_ActiveServerNumber << "\n"
              << "SQL_ServerName=" << s.SQL_ServerName << "\n"
              << "SQL_User=" << s.SQL_User << "\n"
              << "SQL_Pass=" << hidden(s.SQL_Pass) << "\n"
              << "SQL_DBName=" << s.SQL_DBName << "\n"
              << "AutoSendSMS=" << s.AutoSendSMS << "\n"
              << "TimerDelay=" << s.TimerDelay << "\n"
              << "SVCKAVARSMS=" << s.SVCKAVARSMS << "\n"
              << "ActiveTimeStart=" << s.ActiveTimeStart << "\n"
              << "ActiveTimeEnd=" << s.ActiveTimeEnd << "\n"
              << "Provider.EndpointURL=" << TSendSmsWS::Endpoint().EndpointURL << "\n"
              << "Provider.Namespace=" << TSendSmsWS::Endpoint().Namespace << "\n"
              << "Sending.Parallel=" << s.Sending.Parallel << "\n"
              << "Sending.MaxPerSecond=" << s.Sending.MaxPerSecond << "\n"
              << "Sending.ReuseConnections=" << s.Sending.ReuseConnections << "\n"
              << "Sending.StopOnAccountRefusal=" << s.Sending.StopOnAccountRefusal << "\n"
              << "Sending.RefusalPauseSec=" << s.Sending.RefusalPauseSec << "\n"
              << "Sending.RefusalPauseMaxSec=" << s.Sending.RefusalPauseMaxSec << "\n"
              << "Sending.MaxTries=" << s.Sending.MaxTries << "\n";
    return 0;
}

// Opens the database the settings of the folder name.
void OpenDatabase(const std::string& folder, kavar::db::Connection& connection,
                  kavar::db::Connection::OpenMode mode) {
    // The settings are reloaded from disk on every call, so a preceding settings command is
    // already in effect.
    TAppSetting s;
    TSMSUtil::LoadSetting(folder + "/Velmo", s);
    connection.Open(kavar::outbox::ConnectionSettingsOf(s), mode);
    // Runs after Open, so the connections used by enqueue and outbox get the same preparation.
    kavar::outbox::PrepareConnection(connection);
}

// The installer's host: it only keeps the reports of the connection step, which tell
// why the database could not be reached.
class InstallHost final : public kavar::outbox::TOutboxHost {
  public:
    // Keeps its own copy of the settings that InitDb loaded and hands it back through
    // GetAppSetting.
    explicit InstallHost(const TAppSetting& setting) : setting_(setting) {}
    const kavar::outbox::TOutboxHostTraits& Traits() const override {
        return kavar::outbox::PanelTraits();
    }
    // The bool argument is ignored. Each report is appended with every CR turned into LF and a
    // newline added, so "a\rb" is stored as "a\nb\n".
    void AddResult(const std::string& msg, bool) override {
        // A report's bare CR would make a terminal overwrite its first line.
        for (char c : msg) reports_ += c == '\r' ? '\n' : c;
        reports_ += '\n';
    }
    TAppSetting GetAppSetting() override { return setting_; }
    // The panel user, password and active number come back empty and flash is off; the installer
    // gets only the settings passed in.
    std::string GetPanelUser() override { return {}; }
    std::string GetPanelPass() override { return {}; }
    std::string GetActiveNumber() override { return {}; }
    bool GetIsFlash() override { return false; }
    // Does nothing, so the installer's calls to it return at once.
    void ProcessMessages() override {}
    const std::string& Reports() const { return reports_; }

  private:
    TAppSetting setting_;
    std::string reports_;
};

// The control panel's installer: creates the database when it is missing (an embedded
// file or a SQL Server database) and brings it up to the schema.
int InitDb(const std::string& folder) {
    TAppSetting s;
    TSMSUtil::LoadSetting(folder + "/Velmo", s);
    InstallHost host(s);
    kavar::outbox::TOutboxDispatcher dispatcher(host);
    kavar::db::Connection master;
    try {
        // On failure the collected reports go to stderr and the exception is rethrown. main then
        // prints its message and returns 1. On success the reports are dropped.
        kavar::outbox::InstallDatabase(s, master, dispatcher);
    } catch (const std::exception&) {
        std::cerr << host.Reports();
        throw;
    }
    // Names the database system of the dispatcher's connection once the installer has finished.
    std::cout << "database ready (" << dispatcher.Connection().DbmsName() << ")\n";
    return 0;
}

int Enqueue(const std::string& folder, const std::vector<std::string>& args) {
    // Expects exactly ID, NUMBER and TEXT, so a text containing spaces must reach the program as
    // one quoted shell argument.
    if (args.size() != 3) {
        std::cerr << kUsage;
        return 2;
    }
    std::int32_t id = 0;
    // The ID must parse as a 32-bit integer. It is then written back with std::to_string, so it
    // enters the SQL as a bare number, while the number and text go through QuotedStr.
    if (!kavar::profile::TryParseInteger(args[0], id)) {
        std::cerr << "KavarSetup: ID must be a whole number\n";
        return 2;
    }
    kavar::db::Connection connection;
    // Opened in Existing mode rather than through the installer. On success nothing is printed and
    // the exit code is 0.
    OpenDatabase(folder, connection, kavar::db::Connection::OpenMode::Existing);
    using kavar::outbox::QuotedStr;
    connection.Execute("INSERT INTO Outbox_High_Auto (ID, Mobile_Number, Message) VALUES (" +
                       std::to_string(id) + ", " + QuotedStr(args[1]) + ", " + QuotedStr(args[2]) +
                       ")");
    return 0;
}

int Outbox(const std::string& folder) {
    kavar::db::Connection connection;
    OpenDatabase(folder, connection, kavar::db::Connection::OpenMode::Existing);
    // Reads the first field of the result as an integer, so each query must return a single count
    // as its first column.
    auto count = [&](const std::string& sql) {
        kavar::db::Recordset rs = connection.Query(sql);
        return rs.FieldAt(0).AsInteger();
    };
    // A row is pending when ResultCode is NULL or not 0 and IsNotValid is NULL or 0. A row with
    // IsNotValid = 1 counts only as invalid, so the two counts never overlap. Since C++17 the <<
    // operands run left to right, so the queries run in printed order.
    std::cout << "pending: "
              << count(
                     "SELECT COUNT(*) FROM Outbox_High_Auto WHERE IsNull(ResultCode,-1) <> 0 "
                     "AND ISNULL(IsNotValid,0) = 0")
              << "\ninvalid: "
              << count("SELECT COUNT(*) FROM Outbox_High_Auto WHERE IsNotValid = 1")
              << "\nsent: " << count("SELECT COUNT(*) FROM Sent_Item") << "\n";
    const kavar::outbox::TLeftovers left = kavar::outbox::CountLeftovers(connection);
    // Stranded is always printed. A negative InDoubt leaves the in-doubt line out entirely.
    std::cout << "stranded: " << left.Stranded << "\n";
    // Rows the send journal holds that no running sender is sending now.
    if (left.InDoubt >= 0) std::cout << "in doubt: " << left.InDoubt << "\n";
    return 0;
}

int Status(const std::string& folder) {
    // One timestamp is taken and given to both ReadStatus and DescribeStatus, so the reading and
    // its description are judged against the same moment.
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    const kavar::status::TStatusReading reading = kavar::status::ReadStatus(folder, now);
    std::cout << kavar::status::DescribeStatus(reading, now);
    // Exit code 0 only when the reading says Alive; otherwise 3, whether the status is stale or
    // missing.
    return reading.Alive ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string folder = OwnFolder();
    // --dir is honoured only as the first two arguments. "KavarSetup --dir /srv/k outbox" uses
    // /srv/k, while a lone "--dir" is taken as the command and ends in the usage text.
    if (args.size() >= 2 && args[0] == "--dir") {
        folder = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    // Set before any command runs, with ApplicationExeName given the chosen folder.
    TSMSUtil::CallerProg = "APP";
    TSMSUtil::ApplicationExeName = folder;
    const std::string command = args[0];
    args.erase(args.begin());
    // Any std::exception thrown by a command is reported on stderr and turned into exit code 1.
    try {
        if (command == "settings") return Settings(folder, args);
        if (command == "show") return Show(folder);
        if (command == "initdb") return InitDb(folder);
        if (command == "enqueue") return Enqueue(folder, args);
        if (command == "outbox") return Outbox(folder);
        if (command == "status") return Status(folder);
    } catch (const std::exception& e) {
        std::cerr << "KavarSetup: " << e.what() << "\n";
        return 1;
    }
    // Reached only when the command matched none of the six names.
    std::cerr << kUsage;
    return 2;
}
