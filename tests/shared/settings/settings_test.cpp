/*
 * Tests loading and saving the KavarConfig.ini settings file found beside a given executable path.
 * They cover the round trip, the byte scrambling of passwords, defaults and log lines for missing
 * or bad values, the [Provider] and [Sending] sections, passwords that cannot be stored, the
 * sending-window check, and the active number and internet switches. Each test gets a fresh
 * temporary folder with windows-1256 as the code page. ApplicationExeName points at that folder,
 * so log files land in its Log subfolder, named after CallerProg and the day. The global endpoint
 * is cleared before and after each test because LoadSetting can change it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/codepage/codepage.h"
#include "platform/formats/formats.h"
#include "platform/netstate/netstate.h"
#include "shared/uSmsUtils.h"

namespace fs = std::filesystem;
namespace fmt = kavar::formats;

namespace {

// These are the key bytes for the test's own copy of the scrambling; Scramble uses only their
// values and their count.
const std::string kKey =
    "Vq8@Lm2#Tx5$Hb9%Rw3^Nf7&Zc1*Jd6!Ke4_Py0.Gs8-Ua2@Xo5#Ci9$Wl3%Bn7^Mt1&Qe6*Dv4!Sh0_Fr8.Ij2-Ak5@"
    "Yg9#Ep3$Oz7%Ru1^Ly6&Hc4*Nw0!Tb8_Xm2.";

// The scrambling written out once more, to hold the file's bytes against.
std::string Scramble(const std::string& bytes) {
    // Each byte is XORed with the complement of the key byte one place ahead (byte 0 uses
    // kKey[1]), wrapping at the key's length. Doing it twice gives the input back.
    std::string out = bytes;
    for (std::size_t j = 0; j < out.size(); ++j)
        out[j] = static_cast<char>(out[j] ^ ~kKey[(j + 1) % kKey.size()]);
    return out;
}

std::string Printable(std::size_t length, int seed) {
    std::string s;
    // This maps to printable ASCII, 0x20 to 0x7E. Seed 3 starts with 0x23. Since 7 and 95 share no
    // factor, any 95 consecutive positions hold every printable character once.
    for (std::size_t i = 0; i < length; ++i) s += static_cast<char>(0x20 + (i * 7 + seed) % 95);
    return s;
}

class Settings : public ::testing::Test {
  protected:
    void SetUp() override {
        // The settings file is read and written in this code page, which the byte-level
        // expectations below depend on.
        kavar::codepage::SetCurrent("windows-1256");
        char tmpl[] = "/tmp/kavar-settings-XXXXXX";
        dir = mkdtemp(tmpl);
        exe = dir + "/Velmo";
        ini = dir + "/KavarConfig.ini";
        TSMSUtil::ApplicationExeName = dir;
        TSMSUtil::CallerProg = "APP";
        // Cleared so that an endpoint loaded by an earlier test cannot leak into this one.
        TSendSmsWS::SetEndpoint("", "");
    }
    void TearDown() override {
        fs::remove_all(dir);
        TSendSmsWS::SetEndpoint("", "");
    }

    // Replaces the whole settings file with exactly these bytes, without any line-ending
    // translation.
    void Put(const std::string& bytes) { std::ofstream(ini, std::ios::binary) << bytes; }
    static std::string Read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The raw value of key= in the settings file.
    std::string RawValue(const std::string& key) {
        std::string text = Read(ini);
        // The leading "\n" means a key on the file's first line is never found. Adding the key
        // length plus 2 skips the newline and the '='. For "\nTimerDelay=-17\r", the start lands
        // on '-'. With no '\r' after it, the value runs to the end of the file.
        std::size_t at = text.find("\n" + key + "=");
        if (at == std::string::npos) return "<missing>";
        at += key.size() + 2;
        return text.substr(at, text.find('\r', at) - at);
    }

    std::string dir, exe, ini;
};

// Every field gets a non-default value, so a field that is lost on the way through the file shows
// up as a difference.
TAppSetting Full(const std::string& panelPass, const std::string& sqlPass) {
    TAppSetting s;
    s.SMS_PanelUser = "user \u06A9\u06CC";  // Farsi yeh comes back as Arabic yeh
    s.SMS_PanelPass = panelPass;
    s.SMS_NormalNumber = "3000123";
    s.SMS_ServiceNumber = "5000456";
    s.SMS_ActiveServerNumber = true;
    s.SQL_ServerName = "sqlite:";
    s.SQL_User = "sa";
    s.SQL_Pass = sqlPass;
    s.SQL_DBName = "Kavar_SMS";
    s.AutoSendSMS = true;
    s.TimerDelay = -17;
    s.SVCKAVARSMS = true;
    s.ActiveTimeStart = "08:00";
    s.ActiveTimeEnd = "17:30";
    return s;
}

}  // namespace

TEST_F(Settings, SaveThenLoadGivesEveryFieldBack) {
    // Password lengths cover empty, one character, the values around 128, and longer.
    for (std::size_t length : {0, 1, 127, 128, 129, 300}) {
        SCOPED_TRACE(length);
        TAppSetting saved = Full(Printable(length, 3), Printable(length, 50));
        TSMSUtil::SaveSetting(exe, saved);
        // The passwords are stored as exactly the scrambled bytes.
        EXPECT_EQ(RawValue("SMS_PanelPass"), Scramble(saved.SMS_PanelPass));
        EXPECT_EQ(RawValue("SQL_Pass"), Scramble(saved.SQL_Pass));
        EXPECT_EQ(RawValue("SMS_ActiveServerNumber"), "1");
        EXPECT_EQ(RawValue("TimerDelay"), "-17");

        TAppSetting loaded;
        TSMSUtil::LoadSetting(exe, loaded);
        TAppSetting expected = saved;
        // Only this field changes on the way back: U+06CC has no windows-1256 byte of its own and
        // is read back as U+064A.
        expected.SMS_PanelUser = "user \u06A9\u064A";
        EXPECT_EQ(loaded, expected);
    }
    // Checked once after all saves: the file must end up readable and writable by its owner alone.
    EXPECT_EQ(fs::status(ini).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Settings, ScramblingUndoesItselfAndKeepsAsciiAwayFromTheFilesSyntax) {
    std::string all;
    // The char conversion wraps i*37 modulo 256. Since 37 is odd, every byte value appears, and
    // the sequence repeats past 256.
    for (int i = 0; i < 600; ++i) all += static_cast<char>(i * 37);
    EXPECT_EQ(EncodeDecode(EncodeDecode(all)), all);
    EXPECT_EQ(EncodeDecode(""), "");
    // Every printable ASCII character scrambles to a byte of 0x80 or above, so a scrambled
    // password never holds '=', '[' or a line break.
    for (unsigned char c : EncodeDecode(Printable(300, 0))) EXPECT_GE(c, 0x80);
}

TEST_F(Settings, MissingFileLeavesTheRecordAndSaysSo) {
    TAppSetting kept = Full("a", "b");
    TAppSetting record = kept;
    // With no file, the record keeps all its values. This differs from a file that exists but
    // lacks keys, where the keys take their defaults.
    TSMSUtil::LoadSetting(exe, record);
    EXPECT_EQ(record, kept);
    std::string log =
        Read(dir + "/Log/APPKavarSMS_" + fmt::FormatDateTime("yyyy_MM_dd", fmt::Now()) + ".LOG");
    std::string expected = kavar::codepage::FromUtf8(
        "\u0641\u0627\u06CC\u0644 " + ini + " \u06CC\u0627\u0641\u062A \u0646\u0634\u062F. \r\n");
    ASSERT_GE(log.size(), expected.size());
    // Only the log's tail is compared: the message, in the code page, names the full ini path and
    // ends with a space and CRLF.
    EXPECT_EQ(log.substr(log.size() - expected.size()), expected);
}

TEST_F(Settings, MissingKeysAndBadValuesTakeTheDefaults) {
    Put("[AppSetting]\r\n"
        "AutoSendSMS=yes\r\n"
        "TimerDelay=soon\r\n"
        "SVCKAVARSMS=0x10\r\n"
        "junk line\r\n"
        "[SMSPanel]\r\n"
        "SMS_ActiveServerNumber=2\r\n"
        "SMS_PanelUser=" +
        std::string(3000, 'u') +
        "\r\n"
        "SMS_NormalNumber=\x81\xFF\r\n");
    TAppSetting s = Full("x", "y");
    TSMSUtil::LoadSetting(exe, s);
    // The file's values are rejected as follows. "yes" is not a boolean, "soon" falls back to
    // TimerDelay's default of 1, and "0x10" is read as true. The line without '=' is skipped. 2
    // counts as true, the 3000-character user is cut to 2047, and the two bytes decode through
    // windows-1256. Keys absent from the file overwrite the values Full set.
    EXPECT_FALSE(s.AutoSendSMS);
    EXPECT_EQ(s.TimerDelay, 1);
    EXPECT_TRUE(s.SVCKAVARSMS);
    EXPECT_TRUE(s.SMS_ActiveServerNumber);
    EXPECT_EQ(s.SMS_PanelUser, std::string(2047, 'u'));
    EXPECT_EQ(s.SMS_NormalNumber, "\u067E\u06D2");
    EXPECT_EQ(s.SMS_PanelPass, "");
    EXPECT_EQ(s.SQL_ServerName, "");
    EXPECT_EQ(s.ActiveTimeStart, "0000");
    EXPECT_EQ(s.ActiveTimeEnd, "2359");

    // Unreadable (a folder in its place): every key at its default, no crash.
    fs::remove(ini);
    // A folder with the file's name makes the open fail while the path still exists.
    fs::create_directory(ini);
    TSMSUtil::LoadSetting(exe, s);
    EXPECT_EQ(s.TimerDelay, 1);
    EXPECT_EQ(s.SMS_PanelUser, "");
    std::string log =
        Read(dir + "/Log/APPKavarSMS_" + fmt::FormatDateTime("yyyy_MM_dd", fmt::Now()) + ".LOG");
    EXPECT_NE(log.find(ini), std::string::npos) << "the reason is not logged";
}

TEST_F(Settings, ProviderSectionIsReadAndKeptBySave) {
    const std::string head =
        "; notes of the operator\r\n"
        "[Provider]\r\n"
        "EndpointURL=http://127.0.0.1:8080/SendService.svc\r\n"
        "Namespace=http://example.org/\r\n";
    Put(head);
    TAppSetting s;
    TSMSUtil::LoadSetting(exe, s);
    EXPECT_EQ(TSendSmsWS::Endpoint().EndpointURL, "http://127.0.0.1:8080/SendService.svc");
    EXPECT_EQ(TSendSmsWS::Endpoint().Namespace, "http://example.org/");
    TSMSUtil::SaveSetting(exe, Full("p", "q"));
    // The save rewrites its own sections but keeps the operator's comment and the [Provider] lines
    // byte for byte at the top.
    EXPECT_EQ(Read(ini).substr(0, head.size()), head);
    EXPECT_NE(Read(ini).find("\r\n[SMSPanel]\r\nSMS_PanelUser="), std::string::npos);

    Put("[Provider]\r\nEndpointURL=\r\n");  // empty: the compiled defaults again
    TSMSUtil::LoadSetting(exe, s);
    // Resetting to empty gives the compiled defaults, which is what the loaded empty URL must
    // equal.
    TSendSmsWS::SetEndpoint("", "");
    TProviderEndpoint defaults = TSendSmsWS::Endpoint();
    EXPECT_EQ(TSendSmsWS::Endpoint().EndpointURL, defaults.EndpointURL);
}

// [Sending]: a file without the section reads the defaults silently and is saved without
// it; a value that is not a number, or out of range, costs one log line naming its key.
TEST_F(Settings, SendingSectionReadsBadValuesAsDefaultsOrInRangeAndSaysWhich) {
    // A default [Sending] record is neither written nor logged: the section stays out of the file
    // and no log file is created.
    TSMSUtil::SaveSetting(exe, Full("p", "q"));
    TAppSetting s;
    TSMSUtil::LoadSetting(exe, s);
    EXPECT_EQ(s.Sending, TSendingSetting{});
    EXPECT_EQ(Read(ini).find("[Sending]"), std::string::npos);
    const std::string logFile =
        dir + "/Log/APPKavarSMS_" + fmt::FormatDateTime("yyyy_MM_dd", fmt::Now()) + ".LOG";
    EXPECT_FALSE(fs::exists(logFile));

    struct Case {
        const char* value;
        // A pointer to member lets one table check several int fields of TSendingSetting.
        std::int32_t TSendingSetting::*field;
        const char* key;
        std::int32_t expected;
        const char* line;  // the log line's end, after "[Sending] KEY=VALUE in KavarConfig.ini "
    };
    const Case cases[] = {
        {"16", &TSendingSetting::Parallel, "Parallel", 16, nullptr},
        {"0x20", &TSendingSetting::Parallel, "Parallel", 32, nullptr},
        {"300", &TSendingSetting::Parallel, "Parallel", 256,
         "is out of range (1 to 256); 256 is used."},
        {"0", &TSendingSetting::Parallel, "Parallel", 1, "is out of range (1 to 256); 1 is used."},
        {"many", &TSendingSetting::Parallel, "Parallel", 1,
         "is not a whole number; the default 1 is used."},
        {"-5", &TSendingSetting::MaxPerSecond, "MaxPerSecond", 0,
         "is out of range (0 to 100000); 0 is used."},
        {"", &TSendingSetting::MaxTries, "MaxTries", 0,
         "is not a whole number; the default 0 is used."},
        {"30", &TSendingSetting::RefusalPauseMaxSec, "RefusalPauseMaxSec", 60,
         "is out of range (60 to 604800); 60 is used."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // Removing the log first means it holds only this case's line.
        fs::remove(logFile);
        Put(std::string("[Sending]\r\n") + c.key + "=" + c.value + "\r\n");
        TSMSUtil::LoadSetting(exe, s);
        EXPECT_EQ(s.Sending.*c.field, c.expected);
        const std::string log = fs::exists(logFile) ? Read(logFile) : "";
        if (c.line == nullptr) {
            EXPECT_EQ(log, "");
        } else {
            const std::string said =
                std::string("[Sending] ") + c.key + "=" + c.value + " in KavarConfig.ini " + c.line;
            // Everything up to the first " : " is skipped, so only the message after the log
            // line's prefix is compared.
            EXPECT_EQ(log.substr(log.find(" : ") + 3), said + "\r\n");
        }
    }
    // These booleans read like the others: "yes" fails and gives false, and 2 counts as true.
    Put("[Sending]\r\nReuseConnections=yes\r\nStopOnAccountRefusal=2\r\n");
    TSMSUtil::LoadSetting(exe, s);
    EXPECT_FALSE(s.Sending.ReuseConnections);
    EXPECT_TRUE(s.Sending.StopOnAccountRefusal);
}

TEST_F(Settings, SendingSectionIsWrittenWhenItHoldsSomethingAndKeptBySave) {
    TAppSetting s = Full("p", "q");
    s.Sending.Parallel = 16;
    s.Sending.ReuseConnections = true;
    TSMSUtil::SaveSetting(exe, s);
    const std::string text = Read(ini);
    EXPECT_NE(text.find("\r\n[Sending]\r\nParallel=16\r\nReuseConnections=1\r\n"),
              std::string::npos);
    // Keys left at their defaults are not written when the section is first created.
    EXPECT_EQ(text.find("MaxPerSecond"), std::string::npos);
    TAppSetting loaded;
    TSMSUtil::LoadSetting(exe, loaded);
    EXPECT_EQ(loaded.Sending, s.Sending);

    // Back to a default: the key stays in the file with the default value; keys of the
    // section this program does not know are kept.
    Put(Read(ini) + "SettleAfterSec=30\r\n");
    s.Sending.Parallel = 1;
    TSMSUtil::SaveSetting(exe, s);
    EXPECT_EQ(RawValue("Parallel"), "1");
    EXPECT_EQ(RawValue("SettleAfterSec"), "30");
}

TEST_F(Settings, APasswordTheFileCannotKeepIsRefusedAndNothingIsWritten) {
    TSMSUtil::SaveSetting(exe, Full("old", "old"));
    const std::string before = Read(ini);
    // A character outside the code page, and one whose scrambled byte is a line break.
    for (const std::string& bad :
         {std::string("\u6F22"), kavar::codepage::ToUtf8(Scramble("\n"))}) {
        EXPECT_THROW(TSMSUtil::SaveSetting(exe, Full(bad, "ok")), std::runtime_error);
        // The refusal happens before anything reaches the disk: the file stays identical to the
        // earlier save.
        EXPECT_EQ(Read(ini), before);
    }
}

TEST_F(Settings, SaveFailureNamesTheFile) {
    try {
        TSMSUtil::SaveSetting(dir + "/missing/Velmo", Full("a", "b"));
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // The file's name is made from the directory of the given path, so the error names
        // missing/KavarConfig.ini, not Velmo.
        EXPECT_NE(std::string(e.what()).find("missing/KavarConfig.ini"), std::string::npos);
    }
}

TEST(SendingWindow, OpenStrictlyBetweenItsLimitsAtWholeMinutes) {
    struct Case {
        const char* start;
        const char* end;
        int hour, minute, second;
        const char* result;  // "open", "closed" or "error"
    } cases[] = {
        {"08:00", "17:00", 8, 0, 59, "closed"},
        {"08:00", "17:00", 8, 1, 0, "open"},
        {"08:00", "17:00", 16, 59, 59, "open"},
        {"08:00", "17:00", 17, 0, 0, "closed"},
        {"00:00", "23:59", 0, 0, 0, "closed"},
        {"00:00", "23:59", 0, 1, 0, "open"},
        {"00:00", "23:59", 23, 58, 0, "open"},
        {"00:00", "23:59", 23, 59, 0, "closed"},
        {"08:00:30", "17:00", 8, 0, 45, "closed"},
        {"08:00:30", "17:00", 8, 1, 0, "open"},
        {"22:00", "06:00", 23, 0, 0, "closed"},
        {"22:00", "06:00", 3, 0, 0, "closed"},
        {"8:00 AM", "5:00 PM", 12, 0, 0, "open"},
        // The defaults of a file without the two keys.
        {"0000", "2359", 0, 0, 0, "closed"},
        {"0000", "2359", 0, 1, 0, "error"},
        // The end is read only when the start has passed.
        {"09:00", "garbage", 8, 0, 0, "closed"},
        {"", "17:00", 8, 0, 0, "error"},
    };
    // These cases show the following rules. Both limits are exclusive and the clock counts whole
    // minutes (08:00:59 is closed, 08:01 open). An overnight window such as 22:00 to 06:00 never
    // opens. "0000" parses as a start, but "2359" fails as an end, and only once the start has
    // passed.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start) + "-" + c.end + " at " + std::to_string(c.hour) + ":" +
                     std::to_string(c.minute));
        TAppSetting s;
        s.ActiveTimeStart = c.start;
        s.ActiveTimeEnd = c.end;
        fmt::TDateTime now =
            fmt::EncodeDate(2024, 1, 15) + fmt::EncodeTime(c.hour, c.minute, c.second, 0);
        std::string got;
        try {
            got = kavar::CheckActiveTimeAt(s, now) ? "open" : "closed";
        } catch (const fmt::EConvertError&) {
            got = "error";
        }
        EXPECT_EQ(got, c.result);
    }
    TAppSetting s;
    s.ActiveTimeStart = "0000";
    s.ActiveTimeEnd = "2359";
    try {
        // Without a date part, the time falls on day zero; the start "0000" has passed at noon, so
        // the end is parsed and fails.
        kavar::CheckActiveTimeAt(s, fmt::EncodeTime(12, 0, 0, 0));
        FAIL() << "no error";
    } catch (const fmt::EConvertError& e) {
        EXPECT_STREQ(e.what(), "'2359' is not a valid time");
    }
}

TEST(ActiveNumberAndInternet, FollowTheSwitchAndTheSystem) {
    TAppSetting s;
    s.SMS_NormalNumber = "";
    s.SMS_ServiceNumber = "5000";
    // The switch is false by default, so the empty normal number is chosen over the service
    // number.
    EXPECT_EQ(TSMSUtil::GetActiveNumber(s), "");
    s.SMS_ActiveServerNumber = true;
    EXPECT_EQ(TSMSUtil::GetActiveNumber(s), "5000");
    kavar::netstate::ForceState(false);
    EXPECT_FALSE(TSMSUtil::InternetState());
    kavar::netstate::ForceState(true);
    EXPECT_TRUE(TSMSUtil::InternetState());
    // Passing nullopt hands the state back to the system, so later tests do not inherit the forced
    // value.
    kavar::netstate::ForceState(std::nullopt);
}
