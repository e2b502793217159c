// The settings page's advanced group: the [Sending] settings an operator may want to
// touch (rows in flight, the rate limit, kept connections, the stop at a refusal of the
// account, the most tries). The pauses after such a stop are kept as the file has them.
#include <climits>

#include "panel/uMain.h"

namespace kavar::panel {

namespace {

// Turns a UTF-8 literal into a QString. The texts below are UTF-8, and a Latin-1 reading would
// garble them.
QString Q(const char* text) { return QString::fromUtf8(text); }

// clang-format off
constexpr char kGrpSending[] = "  پیشرفته  ";
constexpr char kParallel[] = "همزمان";
constexpr char kParallelHint[] = "چند پیامک با هم در راه باشند (1 تا 256)";
constexpr char kMaxPerSecond[] = "در ثانیه";
constexpr char kMaxPerSecondHint[] = "بیشترین درخواست به سرویس‌دهنده در هر ثانیه";
constexpr char kMaxTries[] = "سقف تلاش";
constexpr char kMaxTriesHint[] = "پیامکی که این تعداد بار به خاطر خودش رد شود کنار گذاشته می‌شود (IsNotValid = 1)";
constexpr char kNoLimit[] = "بی‌حد";
constexpr char kReuse[] = "اتصال پایدار";
constexpr char kReuseHint[] = "اتصال به سرویس‌دهنده در یک نوبت ارسال باز بماند";
constexpr char kStop[] = "توقف با رد حساب";
constexpr char kStopHint[] = "اگر سرویس‌دهنده حساب را نپذیرد (اعتبار، محدودیت روزانه، ...) یا در دسترس نباشد، ارسال این نوبت متوقف شود (پیشنهاد می‌شود)";
// clang-format on

QSpinBox* MakeSpin(QWidget* parent, const char* name, int x, int y, int low, int high,
                   const char* hint) {
    // The parent owns the new spin box through Qt's parent-child tree, so no caller deletes it.
    // Each spin box is a fixed 54x22 at (x, y) in the parent's coordinates.
    auto* spin = new QSpinBox(parent);
    spin->setObjectName(QString::fromLatin1(name));
    spin->setGeometry(x, y, 54, 22);
    spin->setRange(low, high);
    // Keeps the number and its arrows laid out left to right, even when the window runs right to
    // left.
    spin->setLayoutDirection(Qt::LeftToRight);
    spin->setToolTip(Q(hint));
    return spin;
}

QLabel* MakeSmallLabel(QWidget* parent, const char* name, const char* text, int x, int y,
                       const char* hint) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    // Labels in the right column (x above 100, here 170) get 56 pixels and those in the left
    // column (x 58) get 52. For example, lblParallel spans 170 to 226 and still fits inside the
    // group's 230-pixel width.
    label->setGeometry(x, y, x > 100 ? 56 : 52, 22);
    label->setText(Q(text));
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setToolTip(Q(hint));
    return label;
}

QCheckBox* MakeCheck(QWidget* parent, const char* name, const char* text, int x, int y, int w,
                     const char* hint) {
    auto* check = new QCheckBox(parent);
    check->setObjectName(QString::fromLatin1(name));
    check->setGeometry(x, y, w, 22);
    check->setText(Q(text));
    check->setToolTip(Q(hint));
    return check;
}

}  // namespace

void TfrmMain::BuildSendingGroup() {
    // Between the tools button and the sending interval, above the sending window's row:
    // two columns of a field and its label, the switches below.
    grpSending = new QGroupBox(tsSetting);
    grpSending->setObjectName(QStringLiteral("grpSending"));
    // Children are placed in the group's own coordinates. The right column puts its field at 114
    // and its label at 170; the left column puts its field at 2 and its label at 58. The rows sit
    // at y 30, 55 and 80.
    grpSending->setGeometry(146, 178, 230, 106);
    grpSending->setTitle(Q(kGrpSending));

    lblParallel = MakeSmallLabel(grpSending, "lblParallel", kParallel, 170, 30, kParallelHint);
    // The range 1 to 256 matches the hint text. Values of zero or more than 256 cannot be entered
    // here.
    SpinEditParallel = MakeSpin(grpSending, "SpinEditParallel", 114, 30, 1, 256, kParallelHint);
    lblMaxPerSecond =
        MakeSmallLabel(grpSending, "lblMaxPerSecond", kMaxPerSecond, 58, 30, kMaxPerSecondHint);
    SpinEditMaxPerSecond =
        MakeSpin(grpSending, "SpinEditMaxPerSecond", 2, 30, 0, 100000, kMaxPerSecondHint);
    lblMaxTries = MakeSmallLabel(grpSending, "lblMaxTries", kMaxTries, 170, 55, kMaxTriesHint);
    // INT_MAX as the top means the field imposes no practical ceiling. Only 0 stands for no limit.
    SpinEditMaxTries = MakeSpin(grpSending, "SpinEditMaxTries", 114, 55, 0, INT_MAX, kMaxTriesHint);
    // QSpinBox shows its special-value text whenever the value equals its minimum. Both of these
    // fields have a minimum of 0, so 0 displays as text instead of a digit. SpinEditParallel is
    // left out because its minimum of 1 is a real count.
    for (QSpinBox* spin : {SpinEditMaxPerSecond, SpinEditMaxTries})
        spin->setSpecialValueText(Q(kNoLimit));  // 0
    chkReuseConnections =
        MakeCheck(grpSending, "chkReuseConnections", kReuse, 114, 80, 112, kReuseHint);
    chkStopOnAccountRefusal =
        MakeCheck(grpSending, "chkStopOnAccountRefusal", kStop, 2, 80, 110, kStopHint);
}

// QSpinBox::setValue clamps to the range. A stored Parallel of 0 therefore shows as 1, and 300
// shows as 256. Needs BuildSendingGroup to have run first, because it dereferences the widget
// pointers.
void TfrmMain::ShowSendingSetting(const TSendingSetting& setting) {
    SpinEditParallel->setValue(setting.Parallel);
    SpinEditMaxPerSecond->setValue(setting.MaxPerSecond);
    SpinEditMaxTries->setValue(setting.MaxTries);
    chkReuseConnections->setChecked(setting.ReuseConnections);
    chkStopOnAccountRefusal->setChecked(setting.StopOnAccountRefusal);
}

// Starts from the kept setting, so every field this group does not edit passes through unchanged.
// Only the five shown values are overwritten.
TSendingSetting TfrmMain::SendingSettingShown(const TSendingSetting& kept) const {
    TSendingSetting s = kept;
    s.Parallel = SpinEditParallel->value();
    s.MaxPerSecond = SpinEditMaxPerSecond->value();
    s.MaxTries = SpinEditMaxTries->value();
    s.ReuseConnections = chkReuseConnections->isChecked();
    s.StopOnAccountRefusal = chkStopOnAccountRefusal->isChecked();
    return s;
}

}  // namespace kavar::panel
