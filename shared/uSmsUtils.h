// uSmsUtils: the utilities both programs share: the settings record and file, the daily
// log, the sending window, the connectivity probe, input checks and result texts.
#pragma once

#include <cstdint>
#include <string>

#include "shared/uSendSmsWS.h"

// [Sending] of KavarConfig.ini: how fast and how stubbornly the outbox is sent. With every
// value at its default a cycle sends one row at a time, each on a new connection, without
// limit of rate or of tries, as the system always did.
struct TSendingSetting {
    std::int32_t Parallel = 1;               // rows in flight at once, 1 to 256
    std::int32_t MaxPerSecond = 0;           // requests started in any second; 0: no limit
    bool ReuseConnections = false;           // keep connections open within a cycle
    bool StopOnAccountRefusal = false;       // end a cycle at a refusal of the whole account
    std::int32_t RefusalPauseSec = 60;       // the first pause after such an end (0: none)
    std::int32_t RefusalPauseMaxSec = 3600;  // the pause doubles up to this
    std::int32_t MaxTries = 0;               // a row failed this often is set aside; 0: never

    bool operator==(const TSendingSetting&) const = default;
};

struct TAppSetting {
    std::string SMS_PanelUser;
    std::string SMS_PanelPass;
    std::string SMS_NormalNumber;
    std::string SMS_ServiceNumber;
    bool SMS_ActiveServerNumber = false;
    std::string SQL_ServerName;
    std::string SQL_User;
    std::string SQL_Pass;
    std::string SQL_DBName;
    bool AutoSendSMS = false;
    std::int32_t TimerDelay = 0;
    bool SVCKAVARSMS = false;
    std::string ActiveTimeStart;
    std::string ActiveTimeEnd;
    TSendingSetting Sending;  // optional, a section of its own

    bool operator==(const TAppSetting&) const = default;
};

// Scrambles or unscrambles one byte string (the same call does both).
std::string EncodeDecode(const std::string& Str);

class TSMSUtil {
  public:
    // "SVC" or "APP": the prefix of the day's log file name.
    static std::string CallerProg;
    // The folder of the running executable, absolute, without trailing separator.
    static std::string ApplicationExeName;

    // One log entry. Throws std::runtime_error when the day's file cannot be written.
    static void Logger(const std::string& MSG);
    static void SaveLog(const std::string& MSG);

    // AppPath is the executable's full file name; the file is KavarConfig.ini beside it.
    static void LoadSetting(const std::string& AppPath, TAppSetting& AppSetting);
    static void SaveSetting(const std::string& AppPath, const TAppSetting& AppSetting);
    static std::string GetActiveNumber(const TAppSetting& AppSetting);
    // Throws kavar::formats::EConvertError for a window limit that is not a time.
    static bool CheckActiveTime(const TAppSetting& AppSetting);
    static bool InternetState();

    static bool ValidateMessage(const std::string& MSG, std::string& log);
    static bool ValidateNumbers(const std::string& Numbers, std::string& log);
    static bool ValidateSenderNumber(const std::string& SenderNumber, std::string& log);
    static bool ValidateSMSID(std::int32_t SMSID, std::string& log);
    static bool ValidateUser(const std::string& Username, const std::string& Password,
                             std::string& log);

    static std::string GetMessageStatusText(std::int32_t StatusCode);
    static std::string GetDeliveryStateText(std::int32_t DeliveryStatus);
    static std::string GetCreditStateTextByStr(const std::string& Credit);
    static std::string GetCreditStateText(double Credit);
    static std::string GetInboxCountText(std::int32_t InboxCount);

    static std::string GetMessagesText(const TMessageInfoRec& AMessageInfo);
};

namespace kavar {
// Leading and trailing bytes <= 0x20 removed (exact on UTF-8).
std::string Trim(const std::string& s);

// TSMSUtil::CheckActiveTime for a given local date-time instead of the clock.
bool CheckActiveTimeAt(const TAppSetting& AppSetting, formats::TDateTime now);

// Takes the log entries of one thread instead of the day's file while it is installed
// there: a caller that must keep its entries in an order of its own (the dispatcher keeps
// each outbox row's lines together) writes them later. Installed ones are asked from the
// last installed back; an entry none takes goes to the file.
class TLogDivert {
  public:
    virtual ~TLogDivert() = default;
    // True when the entry was taken; false lets it go to the file.
    virtual bool TakeLogEntry(const std::string& text) = 0;
};
// Installs `divert` on the calling thread for the scope's life (null: none).
class TLogDivertScope {
  public:
    explicit TLogDivertScope(TLogDivert* divert);
    ~TLogDivertScope();
    TLogDivertScope(const TLogDivertScope&) = delete;
    TLogDivertScope& operator=(const TLogDivertScope&) = delete;

    TLogDivert* Divert() const { return divert_; }
    const TLogDivertScope* Previous() const { return previous_; }

  private:
    TLogDivert* divert_;
    const TLogDivertScope* previous_;
};
}  // namespace kavar
