// The service's live figures beside its state indicator: read from Velmo.status in the
// program folder every few seconds. One compact line; the tooltip holds the whole status.
#include <QTimer>
#include <ctime>

#include "panel/uMain.h"
#include "shared/ServiceStatus.h"

namespace kavar::panel {

namespace {

constexpr int kStatusIntervalMs = 5000;

QString Num(std::int64_t n) { return n < 0 ? QStringLiteral("?") : QString::number(n); }

}  // namespace

void TfrmMain::StartServiceStatus() {
    // Flush with the indicator below it, whatever the window's direction.
    lblSvcStatus->setAlignment(Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter);
    lblSvcStatus->setAttribute(Qt::WA_AlwaysShowToolTips);
    TimerSvcStatus = new QTimer(this);
    TimerSvcStatus->setObjectName(QStringLiteral("TimerSvcStatus"));
    TimerSvcStatus->setInterval(kStatusIntervalMs);
    connect(TimerSvcStatus, &QTimer::timeout, this, [this] { ShowServiceStatus(); });
    TimerSvcStatus->start();
    ShowServiceStatus();
}

void TfrmMain::ShowServiceStatus() {
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    const status::TStatusReading r = status::ReadStatus(ProgramFolder(), now);
    const status::TServiceStatus& s = r.Status;
    QString line;
    bool warn = false;
    if (!r.Found) {
        line = QString::fromUtf8("گزارش وضعیت سرویس در دسترس نیست");
    } else if (!r.Alive) {
        line = QString::fromUtf8("سرویس در حال اجرا نیست");
        warn = s.State != "stopped";
    } else {
        line = QString::fromUtf8("امروز: ارسال %1، رد %2، نامعتبر %3، در صف %4")
                   .arg(Num(s.SentToday), Num(s.RefusedToday), Num(s.InvalidToday), Num(s.Pending));
        // Something the operator should look at: the tooltip says what.
        warn = r.Stale || !s.Idle.empty() || s.InDoubt > 0 || s.Stranded > 0 ||
               (!s.LastError.empty() && status::LocalDay(s.LastErrorAt) == status::LocalDay(now));
    }
    if (warn) line = QStringLiteral("\u26A0 ") + line;
    lblSvcStatus->setText(line);
    lblSvcStatus->setStyleSheet(warn ? QStringLiteral("color: #b00000;") : QString());
    lblSvcStatus->setToolTip(QString::fromStdString(status::DescribeStatus(r, now)).trimmed());
}

}  // namespace kavar::panel
