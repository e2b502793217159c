/*
 * Builds the control panel's fixed-size, right-to-left window with three tabs, loads the stored
 * settings into its controls on the first show, and writes them back on save. It also hosts the
 * outbox send cycle: the dispatcher gets this window as its host and reads the account, sender
 * number, flash flag and settings through the override methods at the end. Construction only
 * builds widgets and connects handlers, each of which runs inside Guarded; the first
 * non-spontaneous show then runs FormShow, which calls Initialize, InitializeDatabase and SetTimer
 * in that order. AppSetting is the shared record: Initialize copies it into the controls, the save
 * handler copies the controls back into it, and SetTimer and SMSTimerTimer decide from it.
 */
#include "panel/uMain.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QTabBar>
#include <algorithm>
#include <climits>
#include <cstdint>

#include "outbox/Installer.h"
#include "panel/frmLogView.h"
#include "panel/frmReport.h"
#include "panel/servicemanager/ServicePresence.h"
#include "panel/uMainTexts.h"
#include "platform/svcmgr/svcmgr.h"
#include "platform/version/version.h"

namespace kavar::panel {

namespace {

// Both overloads read UTF-8, so Persian text from the texts tables and from settings keeps its
// characters; S writes UTF-8 back.
QString Q(const char* text) { return QString::fromUtf8(text); }
QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toStdString(); }

// The client size is also the size of the tab widget, and the guide box is sized from it.
constexpr int kClientWidth = 701;
constexpr int kClientHeight = 415;
// The send delay in seconds, from 15 up to one day; the spin edit's range and Initialize's clamp
// both use these bounds.
constexpr int kDelayMin = 15;
constexpr int kDelayMax = 86400;
// These defaults fill their fields at build time and whenever the loaded settings hold an empty
// value.
constexpr char kDefaultServiceNumber[] = "10000100000";
constexpr char kDefaultDBName[] = "Kavar_SMS";
// AddResult appends this line after a report when it is asked to close the entry.
constexpr char kSeparator[] = "----------------------------------";

// Qt's form of the time mask: an optional first hour digit, a required second one, a fixed
// colon and two required minute digits; unfilled places show as "_".
constexpr char kTimeMask[] = "09:99;_";

// Tahoma first; the others carry Persian glyphs where Tahoma is missing.
QFont WindowFont() {
    QFont font(QStringLiteral("Tahoma"), 9);
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Noto Sans Arabic"),
                      QStringLiteral("Noto Naskh Arabic"), QStringLiteral("DejaVu Sans")});
    return font;
}

// Creates a child of parent, so Qt's parent ownership deletes it with the window; objectName
// carries the name, and the geometry is absolute, in parent coordinates.
template <class W>
W* Make(QWidget* parent, const char* name, int x, int y, int w, int h) {
    auto* widget = new W(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(x, y, w, h);
    return widget;
}

// Right alignment suits the right-to-left window; the default height of 21 is the height of most
// labels on the settings page.
QLabel* MakeLabel(QWidget* parent, const char* name, const char* text, int x, int y, int w,
                  int h = 21) {
    auto* label = Make<QLabel>(parent, name, x, y, w, h);
    label->setText(Q(text));
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

// Fields default to left to right, so numbers, user names and server names read naturally inside
// the right-to-left window; every field is 23 high.
QLineEdit* MakeEdit(QWidget* parent, const char* name, int x, int y, int w, bool password = false,
                    bool ltr = true) {
    auto* edit = Make<QLineEdit>(parent, name, x, y, w, 23);
    if (password) {
        edit->setEchoMode(QLineEdit::Password);
        // Each character shows as "*", not the style's own dot.
        edit->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
    }
    if (ltr) edit->setLayoutDirection(Qt::LeftToRight);
    return edit;
}

// Used for the result box and the guide: text is read-only, lines are never wrapped, and the
// vertical scroll bar always shows.
QPlainTextEdit* MakeResultBox(QWidget* parent, const char* name, int x, int y, int w, int h) {
    auto* box = Make<QPlainTextEdit>(parent, name, x, y, w, h);
    box->setReadOnly(true);
    box->setLayoutDirection(Qt::LeftToRight);
    box->setLineWrapMode(QPlainTextEdit::NoWrap);
    box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Every line left to right, also one that starts with Persian text.
    QTextOption option = box->document()->defaultTextOption();
    option.setTextDirection(Qt::LeftToRight);
    box->document()->setDefaultTextOption(option);
    return box;
}

// Pads to a width of two on the left: 5 gives " 5", -1 gives "-1", and 10 gives "10".
QString RightAligned2(int code) { return QStringLiteral("%1").arg(code, 2); }

// The frame and thumb colours of the service switch for its state.
void PaintSwitch(TToggleSwitch* sw) {
    // The thumb colour depends only on IsOn, so callers repaint after every SetOn and after every
    // click.
    sw->SetFrameColor(ColorFromBgr(8421504));
    sw->SetThumbColor(ColorFromBgr(sw->IsOn() ? 0x0000D500u : 0x002B2BFFu));
}

}  // namespace

// ---- TSpinEdit ---------------------------------------------------------------------------

TSpinEdit::TSpinEdit(QWidget* parent) : QSpinBox(parent) {}

// Reads the text rather than value(), so a number that has been typed but not yet committed
// counts. For example, "abc" gives 15 with this window's range, and "90000" is clamped to 86400.
int TSpinEdit::Value() const {
    bool ok = false;
    // The field writes its number in the widget's locale (Persian digits in a Persian one);
    // that locale's reading also takes ASCII digits.
    int value = locale().toInt(text().trimmed(), &ok);
    if (!ok) return minimum();
    return std::clamp(value, minimum(), maximum());
}

// With a limit of 4, typing a fifth digit into "1000" gives "10000", which differs from the
// committed text, so it is refused. Stepping up with the arrows to 10000 shows exactly
// textFromValue(value()), so it passes.
QValidator::State TSpinEdit::validate(QString& input, int& pos) const {
    // Typing is limited; what the arrows put there is not.
    if (maxLength_ > 0 && input.size() > maxLength_ && input != textFromValue(value()))
        return QValidator::Invalid;
    return QSpinBox::validate(input, pos);
}

// ---- the window --------------------------------------------------------------------------

TfrmMain::TfrmMain(const QString& programFile, QWidget* parent)
    : QWidget(parent),
      programFile_(programFile.isEmpty() ? svcmgr::ExecutablePath() : S(programFile)),
      dispatcher_(*this) {
    BuildWindow();
    ConnectHandlers();
}

// The service manager is released while the rest of the window still exists.
TfrmMain::~TfrmMain() { FormDestroy(); }

// For example, "/a/b/panel" gives "/a/b"; cleanPath removes any trailing separator and any "." or
// ".." parts.
std::string TfrmMain::ProgramFolder() const {
    return S(QDir::cleanPath(QFileInfo(Q(programFile_)).absolutePath()));
}

void TfrmMain::BuildWindow() {
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(Q(texts::kCaption));
    setLayoutDirection(Qt::RightToLeft);
    setFont(WindowFont());
    // A fixed dialog-style frame: no resizing, no maximising.
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(kClientWidth, kClientHeight);

    // SMSTimer gets its interval and its start or stop only in SetTimer.
    SMSTimer = new QTimer(this);
    SMSTimer->setObjectName(QStringLiteral("SMSTimer"));
    TimerSvcCtrl = new QTimer(this);
    TimerSvcCtrl->setObjectName(QStringLiteral("TimerSvcCtrl"));
    // The service-watch timer starts here, every 30 seconds. It cannot fire before the event loop
    // runs, and by then ConnectHandlers has connected it.
    TimerSvcCtrl->setInterval(30000);
    TimerSvcCtrl->start();

    PageControl = Make<QTabWidget>(this, "PageControl", 0, 0, kClientWidth, kClientHeight);
    // Tab captions are shown whole, never shortened with an ellipsis.
    PageControl->tabBar()->setElideMode(Qt::ElideNone);
    // The pages are created without a parent; addTab reparents them to the tab widget, which then
    // owns them.
    tsSetting = new QWidget;
    tsSetting->setObjectName(QStringLiteral("tsSetting"));
    tsSendSMS = new QWidget;
    tsSendSMS->setObjectName(QStringLiteral("tsSendSMS"));
    tsHelp = new QWidget;
    tsHelp->setObjectName(QStringLiteral("tsHelp"));
    PageControl->addTab(tsSetting, Q(texts::kTabSetting));
    PageControl->addTab(tsSendSMS, Q(texts::kTabSend));
    PageControl->addTab(tsHelp, Q(texts::kTabHelp));
    PageControl->setCurrentIndex(0);

    BuildSettingsPage();
    BuildSendPage();
    BuildHelpPage();
}

void TfrmMain::BuildSettingsPage() {
    QWidget* page = tsSetting;

    // Right: the provider account and the two sender numbers.
    grpSMSPanel = Make<QGroupBox>(page, "grpSMSPanel", 356, 6, 332, 170);
    grpSMSPanel->setTitle(Q(texts::kGrpSMSPanel));
    lblUserName = MakeLabel(grpSMSPanel, "lblUserName", texts::kUserName, 182, 26, 140);
    edUserName = MakeEdit(grpSMSPanel, "edUserName", 12, 26, 166);
    lblPassword = MakeLabel(grpSMSPanel, "lblPassword", texts::kPassword, 182, 60, 140);
    edPassword = MakeEdit(grpSMSPanel, "edPassword", 12, 60, 166, true);
    rdoNormalSender = Make<QRadioButton>(grpSMSPanel, "rdoNormalSender", 182, 94, 140, 23);
    rdoNormalSender->setText(Q(texts::kNormalSender));
    edNormalSenderNumber = MakeEdit(grpSMSPanel, "edNormalSenderNumber", 12, 94, 166);
    rdoServiceSender = Make<QRadioButton>(grpSMSPanel, "rdoServiceSender", 182, 128, 140, 23);
    rdoServiceSender->setText(Q(texts::kServiceSender));
    edServiceSenderNumber = MakeEdit(grpSMSPanel, "edServiceSenderNumber", 12, 128, 166);
    // These values are placeholders until Initialize replaces them from the settings.
    edServiceSenderNumber->setText(Q(kDefaultServiceNumber));
    rdoServiceSender->setChecked(true);

    // Left: the database connection.
    grpDatabase = Make<QGroupBox>(page, "grpDatabase", 10, 6, 332, 170);
    grpDatabase->setTitle(Q(texts::kGrpDatabase));
    lblServerName = MakeLabel(grpDatabase, "lblServerName", "Server Name", 222, 26, 100);
    edServerName = MakeEdit(grpDatabase, "edServerName", 12, 26, 206);
    lblSQLUser = MakeLabel(grpDatabase, "lblSQLUser", "Username", 222, 60, 100);
    edSQLUser = MakeEdit(grpDatabase, "edSQLUser", 12, 60, 206);
    lblSQLPass = MakeLabel(grpDatabase, "lblSQLPass", "Password", 222, 94, 100);
    edSQLPass = MakeEdit(grpDatabase, "edSQLPass", 12, 94, 206, true);
    lblDBName = MakeLabel(grpDatabase, "lblDBName", "Database", 222, 128, 100);
    edDBName = MakeEdit(grpDatabase, "edDBName", 12, 128, 206);
    edDBName->setText(Q(kDefaultDBName));

    // Below on the right: automatic sending, its interval, the switch, the window.
    chkAutoSendSMS = Make<QCheckBox>(page, "chkAutoSendSMS", 380, 186, 308, 23);
    chkAutoSendSMS->setText(Q(texts::kAutoSendSMS));

    lblTimerDelay = MakeLabel(page, "lblTimerDelay", texts::kTimerDelay, 520, 218, 168, 24);
    // The range is 15 to 86400 seconds. Typing is limited to four characters (at most 9999), while
    // the arrows can still reach the maximum.
    SpinEditTimerDelay = Make<TSpinEdit>(page, "SpinEditTimerDelay", 434, 218, 82, 24);
    SpinEditTimerDelay->setRange(kDelayMin, kDelayMax);
    SpinEditTimerDelay->setValue(60);
    SpinEditTimerDelay->SetMaxLength(4);
    SpinEditTimerDelay->setLayoutDirection(Qt::LeftToRight);
    QFont bold = SpinEditTimerDelay->font();
    bold.setBold(true);
    SpinEditTimerDelay->setFont(bold);
    lblSeconds = MakeLabel(page, "lblSeconds", texts::kSeconds, 380, 218, 50, 24);

    lblServiceSwitch =
        MakeLabel(page, "lblServiceSwitch", texts::kServiceSwitch, 520, 252, 168, 26);
    ToggleSwitch_SVCKAVARSMS =
        Make<TToggleSwitch>(page, "ToggleSwitch_SVCKAVARSMS", 400, 252, 116, 26);
    ToggleSwitch_SVCKAVARSMS->SetStateCaptions(Q(texts::kSwitchOn), Q(texts::kSwitchOff));
    PaintSwitch(ToggleSwitch_SVCKAVARSMS);

    lblActiveTimeStart =
        MakeLabel(page, "lblActiveTimeStart", texts::kActiveTimeFrom, 454, 290, 234, 24);
    ActiveTimeStart = MakeEdit(page, "ActiveTimeStart", 394, 290, 56);
    lblActiveTimeEnd = MakeLabel(page, "lblActiveTimeEnd", texts::kActiveTimeTo, 364, 290, 26, 24);
    ActiveTimeEnd = MakeEdit(page, "ActiveTimeEnd", 304, 290, 56);
    // A length of 5 matches the five places of the "09:99" mask.
    for (QLineEdit* edit : {ActiveTimeStart, ActiveTimeEnd}) {
        edit->setInputMask(QString::fromLatin1(kTimeMask));
        edit->setMaxLength(5);
        edit->setAlignment(Qt::AlignCenter);
    }

    BuildSendingGroup();

    // Left: the tools button with its menu, also as its context menu.
    sbTools = Make<QToolButton>(page, "sbTools", 10, 186, 130, 44);
    sbTools->setText(Q(texts::kTools));
    sbTools->setIcon(style()->standardIcon(QStyle::SP_FileDialogDetailedView));
    sbTools->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // With a custom policy, a right-click emits customContextMenuRequested, which ConnectHandlers
    // connects to pmTools.
    sbTools->setContextMenuPolicy(Qt::CustomContextMenu);

    // The menu is parented to the window, so it is deleted with it.
    pmTools = new QMenu(this);
    pmTools->setObjectName(QStringLiteral("pmTools"));
    pmTools->setLayoutDirection(Qt::RightToLeft);
    pmSetupDB = pmTools->addAction(Q(texts::kSetupDB));
    pmSetupDB->setObjectName(QStringLiteral("pmSetupDB"));
    pmSetupVELMO = pmTools->addAction(Q(texts::kSetupVELMO));
    pmSetupVELMO->setObjectName(QStringLiteral("pmSetupVELMO"));
    pmVELMOLog = pmTools->addAction(Q(texts::kVELMOLog));
    pmVELMOLog->setObjectName(QStringLiteral("pmVELMOLog"));
    pmReport = pmTools->addAction(Q(texts::kReport));
    pmReport->setObjectName(QStringLiteral("pmReport"));
    pmDoubts = pmTools->addAction(QString::fromUtf8("پیامک‌های نامعلوم"));
    pmDoubts->setObjectName(QStringLiteral("pmDoubts"));

    // Middle: save.
    btnSaveSetting = Make<QPushButton>(page, "btnSaveSetting", 270, 330, 160, 34);
    btnSaveSetting->setText(Q(texts::kSaveSetting));

    // Bottom left: the service state indicator.
    SvcStateShape = Make<TShape>(page, "SvcStateShape", 12, 346, 16, 16);
    // The indicator starts in the same colour that ShowServiceStopped sets.
    SvcStateShape->SetBrushColor(ColorFromBgr(255));
    SvcStateShape->SetPenColor(Qt::white);
    // The tooltip shows even while the window is not active.
    SvcStateShape->setAttribute(Qt::WA_AlwaysShowToolTips);
    lblServiceState = Make<QLabel>(page, "lblServiceState", 32, 343, 120, 22);
    lblServiceState->setText(Q(texts::kServiceState));
    lblServiceState->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    lblSvcStatus = Make<QLabel>(page, "lblSvcStatus", 12, 322, 254, 20);
    // This runs last, after lblSvcStatus and SvcStateShape exist.
    StartServiceStatus();
}

void TfrmMain::BuildSendPage() {
    QWidget* page = tsSendSMS;

    lblToNumbers = MakeLabel(page, "lblToNumbers", texts::kToNumbers, 560, 4, 128);
    // Phone numbers read left to right even though the page is right to left.
    lbxToNumbers = Make<QListWidget>(page, "lbxToNumbers", 560, 26, 128, 136);
    lbxToNumbers->setLayoutDirection(Qt::LeftToRight);
    btnAddNumber = Make<QPushButton>(page, "btnAddNumber", 530, 26, 26, 26);
    btnAddNumber->setText(QStringLiteral("+"));
    btnDeleteNumber = Make<QPushButton>(page, "btnDeleteNumber", 530, 56, 26, 26);
    btnDeleteNumber->setText(QStringLiteral("-"));
    for (QPushButton* b : {btnAddNumber, btnDeleteNumber}) {
        QFont f = b->font();
        f.setBold(true);
        b->setFont(f);
    }

    lblMessage = MakeLabel(page, "lblMessage", texts::kMessage, 230, 4, 290);
    memMessage = Make<QPlainTextEdit>(page, "memMessage", 230, 26, 290, 106);
    memMessage->setLayoutDirection(Qt::RightToLeft);
    // At most 500 characters: what arrives beyond them is refused, and the text already
    // there stays whole.
    connect(memMessage->document(), &QTextDocument::contentsChange, this,
            [this](int position, int, int added) {
                constexpr int kMax = 500;
                int excess = memMessage->toPlainText().size() - kMax;
                if (excess <= 0) return;
                QTextDocument* doc = memMessage->document();
                const int end = std::min(position + added, doc->characterCount() - 1);
                QTextCursor cursor(doc);
                cursor.setPosition(std::max(position, end - excess));
                cursor.setPosition(end, QTextCursor::KeepAnchor);
                cursor.removeSelectedText();
            });
    chkFlash = Make<QCheckBox>(page, "chkFlash", 370, 138, 150, 22);
    chkFlash->setText(Q(texts::kFlash));

    lblSmsId = MakeLabel(page, "lblSmsId", "SmsId", 10, 4, 200);
    edSmsId = MakeEdit(page, "edSmsId", 10, 26, 200);

    // Each entry pairs the member to fill with its object name and caption, so the loop below
    // creates and stacks all five buttons.
    struct Op {
        QPushButton** button;
        const char* name;
        const char* caption;
    } ops[] = {
        {&btnSendSMS, "btnSendSMS", texts::kBtnSendSMS},
        {&btnGetCredit, "btnGetCredit", texts::kBtnGetCredit},
        {&btnGetDelivery, "btnGetDelivery", texts::kBtnGetDelivery},
        {&btnGetInboxCount, "btnGetInboxCount", texts::kBtnGetInboxCount},
        {&btnGetMessages, "btnGetMessages", texts::kBtnGetMessages},
    };
    // The buttons sit at y = 174, 212, 250, 288 and 326: 32 high with a 6-pixel gap.
    int y = 174;
    for (const Op& op : ops) {
        *op.button = Make<QPushButton>(page, op.name, 412, y, 276, 32);
        (*op.button)->setText(Q(op.caption));
        y += 38;
    }

    btnEraser = Make<QPushButton>(page, "btnEraser", 10, 170, 56, 22);
    btnEraser->setText(Q(texts::kEraser));
    QFont f = btnEraser->font();
    f.setBold(true);
    btnEraser->setFont(f);
    lblResult = MakeLabel(page, "lblResult", texts::kResult, 284, 170, 116, 22);
    memResult = MakeResultBox(page, "memResult", 10, 196, 390, 176);
    // The grey base marks the box as output only.
    QPalette muted = memResult->palette();
    muted.setColor(QPalette::Base, QColor(0xF0, 0xF0, 0xF0));
    memResult->setPalette(muted);
}

void TfrmMain::BuildHelpPage() {
    // 687 by 375 pixels, which leaves room for the tab bar and the page margins.
    memHelp = MakeResultBox(tsHelp, "memHelp", 4, 4, kClientWidth - 14, kClientHeight - 40);
    memHelp->setPlainText(GuideLines().join(QLatin1Char('\n')));
}

// handler is a pointer to member captured by value. The lambda takes no arguments, so the checked
// flag of clicked or triggered is dropped, and every handler body runs inside Guarded.
template <class Sender, class Signal, class Handler>
void TfrmMain::Bind(Sender* sender, Signal signal, Handler handler) {
    connect(sender, signal, this, [this, handler] { Guarded(this, [&] { (this->*handler)(); }); });
}

void TfrmMain::ConnectHandlers() {
    Bind(btnSaveSetting, &QPushButton::clicked, &TfrmMain::btnSaveSettingClick);
    Bind(sbTools, &QToolButton::clicked, &TfrmMain::sbToolsClick);
    // The menu opens where the right-click happened; this connection is not made through Bind.
    connect(sbTools, &QToolButton::customContextMenuRequested, this,
            [this](const QPoint& pos) { pmTools->popup(sbTools->mapToGlobal(pos)); });
    Bind(pmSetupDB, &QAction::triggered, &TfrmMain::pmSetupDBClick);
    Bind(pmSetupVELMO, &QAction::triggered, &TfrmMain::pmSetupVELMOClick);
    Bind(pmVELMOLog, &QAction::triggered, &TfrmMain::pmVELMOLogClick);
    Bind(pmReport, &QAction::triggered, &TfrmMain::pmReportClick);
    Bind(pmDoubts, &QAction::triggered, &TfrmMain::pmDoubtsClick);
    Bind(ToggleSwitch_SVCKAVARSMS, &TToggleSwitch::clicked,
         &TfrmMain::ToggleSwitch_SVCKAVARSMSClick);
    Bind(SMSTimer, &QTimer::timeout, &TfrmMain::SMSTimerTimer);
    Bind(TimerSvcCtrl, &QTimer::timeout, &TfrmMain::TimerSvcCtrlTimer);

    Bind(btnSendSMS, &QPushButton::clicked, &TfrmMain::btnSendSMSClick);
    Bind(btnGetCredit, &QPushButton::clicked, &TfrmMain::btnGetCreditClick);
    Bind(btnGetDelivery, &QPushButton::clicked, &TfrmMain::btnGetDeliveryClick);
    Bind(btnGetInboxCount, &QPushButton::clicked, &TfrmMain::btnGetInboxCountClick);
    Bind(btnGetMessages, &QPushButton::clicked, &TfrmMain::btnGetMessagesClick);
    Bind(btnAddNumber, &QPushButton::clicked, &TfrmMain::btnAddNumberClick);
    Bind(btnDeleteNumber, &QPushButton::clicked, &TfrmMain::btnDeleteNumberClick);
    Bind(btnEraser, &QPushButton::clicked, &TfrmMain::btnEraserClick);
}

// ---- life cycle --------------------------------------------------------------------------

void TfrmMain::showEvent(QShowEvent* event) {
    // The base class runs first. shown_ keeps the setup to the first show, and spontaneous shows
    // (those the window system sends, such as a restore) never trigger it.
    QWidget::showEvent(event);
    if (shown_ || event->spontaneous()) return;
    shown_ = true;
    // The window is centred on the available area of its screen, which excludes task bars.
    if (QScreen* screen = this->screen()) {
        QRect area = screen->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
    // Loading runs inside Guarded, so a failure while reading settings or opening the database is
    // reported instead of escaping showEvent.
    Guarded(this, [this] { FormShow(); });
}

void TfrmMain::FormShow() {
    // The caption is padded with 59 spaces and followed by the file version between the two texts;
    // when the file has no version record, only the texts follow.
    setWindowTitle(windowTitle() + QString(59, QLatin1Char(' ')) + Q(texts::kVersionOpen) +
                   GetAppVersion(Q(programFile_)) + Q(texts::kVersionClose));
    // Initialize must come first: it fills AppSetting, which SetTimer reads.
    Initialize();
    InitializeDatabase(false);
    SetTimer();
}

void TfrmMain::FormDestroy() {
    // The borrowed pointer is cleared before the manager it came from is destroyed.
    svcInfo = nullptr;
    ServiceManager.reset();
}

void TfrmMain::Initialize() {
    // The shared utility's static fields are set before LoadSetting runs.
    TSMSUtil::CallerProg = "APP";
    TSMSUtil::ApplicationExeName = ProgramFolder();
    TSMSUtil::LoadSetting(programFile_, AppSetting);

    edUserName->setText(Q(AppSetting.SMS_PanelUser));
    edPassword->setText(Q(AppSetting.SMS_PanelPass));
    edNormalSenderNumber->setText(Q(AppSetting.SMS_NormalNumber));
    // An empty stored service number or database name falls back to its build-time default rather
    // than leaving the field blank.
    edServiceSenderNumber->setText(AppSetting.SMS_ServiceNumber.empty()
                                       ? Q(kDefaultServiceNumber)
                                       : Q(AppSetting.SMS_ServiceNumber));
    if (AppSetting.SMS_ActiveServerNumber)
        rdoServiceSender->setChecked(true);
    else
        rdoNormalSender->setChecked(true);
    edServerName->setText(Q(AppSetting.SQL_ServerName));
    edSQLUser->setText(Q(AppSetting.SQL_User));
    edSQLPass->setText(Q(AppSetting.SQL_Pass));
    edDBName->setText(AppSetting.SQL_DBName.empty() ? Q(kDefaultDBName) : Q(AppSetting.SQL_DBName));
    chkAutoSendSMS->setChecked(AppSetting.AutoSendSMS);
    // Only the displayed value is clamped: a stored 5 shows as 15 and 100000 shows as 86400.
    // AppSetting.TimerDelay itself is unchanged until the next save.
    SpinEditTimerDelay->setValue(
        std::clamp<std::int32_t>(AppSetting.TimerDelay, kDelayMin, kDelayMax));
    ToggleSwitch_SVCKAVARSMS->SetOn(AppSetting.SVCKAVARSMS);
    PaintSwitch(ToggleSwitch_SVCKAVARSMS);
    SetMaskedText(ActiveTimeStart, Q(AppSetting.ActiveTimeStart));
    SetMaskedText(ActiveTimeEnd, Q(AppSetting.ActiveTimeEnd));
    ShowSendingSetting(AppSetting.Sending);

    // Each Initialize builds a fresh manager; svcInfo is set again by IsServiceInstalled.
    ServiceManager = std::make_unique<TServiceManager>();
    svcInfo = nullptr;
}

bool TfrmMain::InitializeDatabase(bool ConnectOnly) {
    return dispatcher_.InitializeDatabase(ConnectOnly);
}

void TfrmMain::SetTimer() {
    // A timer of no (or a negative) interval never fires; QTimer would fire at once, so such
    // a delay gets the longest interval Qt has. Large delays must not overflow either.
    std::int64_t ms = static_cast<std::int64_t>(AppSetting.TimerDelay) * 1000;
    SMSTimer->setInterval(ms <= 0 || ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    // The panel's own timer runs only while auto-send is on and the service switch is off, so the
    // panel and the service never both run the send cycle on the panel's timer.
    if (AppSetting.AutoSendSMS && !AppSetting.SVCKAVARSMS)
        SMSTimer->start();
    else
        SMSTimer->stop();
    // The dispatcher's flag is only ever set to true here.
    if (SMSTimer->isActive()) dispatcher_.SetTimerIsActived(true);
    // The watch timer is started again if anything has stopped it.
    if (!TimerSvcCtrl->isActive()) TimerSvcCtrl->start();
}

// ---- reports and values ------------------------------------------------------------------

void TfrmMain::AddResult(const std::string& msg, bool AddLine) {
    // Line breaks are normalised to "\n", so "a\r\nb" becomes two lines, not three.
    QString text = Q(msg);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    // A box holding one empty line looks empty to Qt, which would then put the next text
    // on that line instead of after it.
    if (resultHasLines_ && memResult->document()->isEmpty()) text.prepend(QLatin1Char('\n'));
    // The separator becomes the entry's last line.
    if (AddLine) text += QLatin1Char('\n') + QString::fromLatin1(kSeparator);
    memResult->appendPlainText(text);
    // appendPlainText starts a new paragraph, so every call adds at least one line.
    resultHasLines_ = true;
}

std::string TfrmMain::GetActiveNumber() {
    // The radio buttons decide which field applies, even when that field is empty.
    return S(rdoServiceSender->isChecked() ? edServiceSenderNumber->text()
                                           : edNormalSenderNumber->text());
}

QString TfrmMain::GetAppVersion(const QString& fileName) {
    auto info = version::ReadFileVersion(S(fileName));
    if (!info) return QString();
    return QStringLiteral("%1.%2.%3.%4")
        .arg(info->FileVersionMS >> 16)
        .arg(info->FileVersionMS & 0xFFFF)
        .arg(info->FileVersionLS >> 16)
        .arg(info->FileVersionLS & 0xFFFF);
}

QStringList TfrmMain::GuideLines() {
    // That makes 1 heading, 13 result codes (-1 to 11), 1 blank line, 1 heading and 16 delivery
    // codes (-5 to 10), which is 32 lines.
    QStringList lines;
    lines << QStringLiteral("ResultCode :");
    for (int code = -1; code <= 11; ++code)
        lines << RightAligned2(code) +
                     (code >= 10 ? QStringLiteral(" = '") : QStringLiteral(" =  '")) +
                     Q(TSMSUtil::GetMessageStatusText(code)) + QStringLiteral("'");
    lines << QString();
    lines << QStringLiteral("DeliveryCode :");
    for (int code = -5; code <= 10; ++code)
        lines << RightAligned2(code) + QStringLiteral(" = '") +
                     Q(TSMSUtil::GetDeliveryStateText(code)) + QStringLiteral("'");
    return lines;
}

QString TfrmMain::MaskedText(const QLineEdit* edit) {
    // displayText shows "_" for unfilled places of the mask; a field with no mask is returned
    // unchanged.
    QString text = edit->displayText();
    if (edit->inputMask().isEmpty()) return text;
    text.replace(QLatin1Char('_'), QLatin1Char(' '));
    // An hour of one digit reads with a leading blank (" 8:30"), wherever it was typed.
    if (text.size() >= 2 && text[0] != QLatin1Char(' ') && text[1] == QLatin1Char(' '))
        std::swap(text[0], text[1]);
    return text;
}

void TfrmMain::SetMaskedText(QLineEdit* edit, const QString& text) {
    // Example: a stored " 8:30" is put in as "_8:30", so the 8 keeps the second place.
    QString masked = text;
    // Qt drops a blank it is given; its own blank character keeps the place unfilled.
    if (!edit->inputMask().isEmpty()) masked.replace(QLatin1Char(' '), QLatin1Char('_'));
    edit->setText(masked);
}

// ---- settings page and tools menu --------------------------------------------------------

void TfrmMain::btnSaveSettingClick() {
    // The manager is created here if it does not exist yet, so the service check can run at any
    // time.
    if (!ServiceManager) ServiceManager = std::make_unique<TServiceManager>();
    // The switch is forced off before the fields are read, so a service that is not installed is
    // saved as switched off.
    if (ToggleSwitch_SVCKAVARSMS->IsOn() && !IsServiceInstalled(*ServiceManager, svcInfo)) {
        ShowMessage(this, Q(texts::kServiceNotInstalled));
        ToggleSwitch_SVCKAVARSMS->SetOn(false);
        PaintSwitch(ToggleSwitch_SVCKAVARSMS);
    }

    // saved is a copy of the record currently in force, kept for the rollback below; its Sending
    // part also goes to SendingSettingShown.
    TAppSetting saved = AppSetting;
    AppSetting.SMS_PanelUser = S(edUserName->text());
    AppSetting.SMS_PanelPass = S(edPassword->text());
    AppSetting.SMS_NormalNumber = S(edNormalSenderNumber->text());
    AppSetting.SMS_ServiceNumber = S(edServiceSenderNumber->text());
    AppSetting.SMS_ActiveServerNumber = rdoServiceSender->isChecked();
    AppSetting.SQL_ServerName = S(edServerName->text());
    AppSetting.SQL_User = S(edSQLUser->text());
    AppSetting.SQL_Pass = S(edSQLPass->text());
    AppSetting.SQL_DBName = S(edDBName->text());
    AppSetting.AutoSendSMS = chkAutoSendSMS->isChecked();
    AppSetting.TimerDelay = SpinEditTimerDelay->Value();
    AppSetting.SVCKAVARSMS = ToggleSwitch_SVCKAVARSMS->IsOn();
    AppSetting.ActiveTimeStart = S(MaskedText(ActiveTimeStart));
    AppSetting.ActiveTimeEnd = S(MaskedText(ActiveTimeEnd));
    AppSetting.Sending = SendingSettingShown(saved.Sending);

    try {
        TSMSUtil::SaveSetting(programFile_, AppSetting);
    } catch (...) {
        // Not saved: the record stays what is in force (as last loaded or saved).
        AppSetting = saved;
        // The rethrow lets Bind's Guarded report the failure; SetTimer and the confirmation run
        // only after a successful save.
        throw;
    }
    SetTimer();
    ShowMessage(this, Q(texts::kSettingsSaved));
}

void TfrmMain::sbToolsClick() {
    // The menu opens at the button's lower corner, given in the button's own coordinates and
    // mapped to the screen.
    pmTools->popup(sbTools->mapToGlobal(QPoint(sbTools->width(), sbTools->height())));
}

void TfrmMain::pmSetupDBClick() {
    // If InstallDatabase throws, the success message is skipped and Guarded reports the error.
    outbox::InstallDatabase(AppSetting, ACMaster, dispatcher_);
    ShowMessage(this, Q(texts::kDatabaseInstalled));
}

void TfrmMain::pmVELMOLogClick() {
    // The log window is created once, parented to this window, and reused; each open reloads
    // today's log.
    if (!frmLogView) frmLogView = new TfrmLogView(ProgramFolder(), this);
    frmLogView->OpenToday();
    frmLogView->show();
    frmLogView->raise();
    frmLogView->activateWindow();
}

void TfrmMain::pmReportClick() {
    if (!frmReport) frmReport = new TfrmReport(this);
    // The report receives the saved record, not unsaved values still in the fields.
    frmReport->SetSetting(AppSetting);
    frmReport->show();
    frmReport->raise();
    frmReport->activateWindow();
}

// A click only repaints the switch. Its state reaches the settings only through the save button.
void TfrmMain::ToggleSwitch_SVCKAVARSMSClick() { PaintSwitch(ToggleSwitch_SVCKAVARSMS); }

void TfrmMain::ShowServiceRunning() {
    SvcStateShape->SetBrushColor(ColorFromBgr(65280));
    SvcStateShape->setToolTip(QStringLiteral("Running"));
}

void TfrmMain::ShowServiceStopped() {
    SvcStateShape->SetBrushColor(ColorFromBgr(255));
    SvcStateShape->setToolTip(QStringLiteral("Stoped"));
}

// Any failing check skips this tick while the timer keeps running. The checks are, in order: the
// service's program is running, the time is outside the active window, the switch is on, and the
// dispatcher's flag is off.
void TfrmMain::SMSTimerTimer() {
    if (IsProcessRunning(kServiceExeName)) return;
    if (!TSMSUtil::CheckActiveTime(AppSetting)) return;
    if (AppSetting.SVCKAVARSMS) return;
    if (!TimerIsActived()) return;
    dispatcher_.RunCycleIfActive();
}

// ---- the send cycle's host ---------------------------------------------------------------

const outbox::TOutboxHostTraits& TfrmMain::Traits() const { return outbox::PanelTraits(); }

// These read the fields at the moment of the call, so the send cycle uses the account as typed,
// even before it is saved.
std::string TfrmMain::GetPanelUser() { return S(edUserName->text()); }

std::string TfrmMain::GetPanelPass() { return S(edPassword->text()); }

bool TfrmMain::GetIsFlash() { return chkFlash->isChecked(); }

// This lets the event loop run during long host operations, so other handlers may run in the
// middle of such a call.
void TfrmMain::ProcessMessages() { QCoreApplication::processEvents(); }

}  // namespace kavar::panel
