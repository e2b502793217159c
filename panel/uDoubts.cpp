/*
 * Lists the send journal's entries in a grid and lets the operator settle one selected entry,
 * either by sending it again or by marking it as sent. Refresh reloads entries_ from the
 * connection and rebuilds every row, so grid row r matches entries_[r]. Selected maps the
 * selection back to an entry through that row index. Each decision acts only on a Decidable entry,
 * asks for confirmation first, reports a false result from the outbox call, and then refreshes.
 * The main window's tools-menu handler reuses one dialog, which it finds by object name.
 */
#include "panel/uDoubts.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "outbox/JournalSql.h"
#include "panel/Dialogs.h"
#include "panel/uMain.h"

namespace kavar::panel {

namespace {

// clang-format off
constexpr char kTitle[] = "پیامک‌های نامعلوم";
constexpr char kNote[] = "پیامک‌هایی که معلوم نیست به سرویس‌دهنده رسیده‌اند یا نه. پیش از هر ارسال دوباره، برنامه آن‌ها را با فهرست پیامک‌های ارسالی سرویس‌دهنده می‌سنجد.";
constexpr char kColId[] = "شناسه";
constexpr char kColMobile[] = "گیرنده";
constexpr char kColMessage[] = "متن پیامک";
constexpr char kColBegan[] = "آغاز ارسال";
constexpr char kColState[] = "وضعیت";
constexpr char kStateDoubt[] = "نامعلوم";
constexpr char kStateSending[] = "در حال ارسال";
constexpr char kStateAccepted[] = "پذیرفته شده، در انتظار ثبت";
constexpr char kSendAgain[] = "ارسال دوباره";
constexpr char kMarkSent[] = "ثبت به عنوان ارسال‌شده";
constexpr char kRefresh[] = "بازخوانی";
constexpr char kClose[] = "بستن";
constexpr char kConfirmSendAgain[] = "این پیامک دوباره ارسال شود؟ اگر پیش از این به گیرنده رسیده باشد، گیرنده آن را دو بار دریافت می‌کند.";
constexpr char kConfirmMarkSent[] = "این پیامک ارسال‌شده ثبت شود؟ دیگر ارسال نخواهد شد.";
constexpr char kChanged[] = "وضعیت این پیامک در این میان تغییر کرده است.";
// clang-format on

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The object name is set from name, and the label text is read as UTF-8 because the text constants
// are UTF-8 literals.
QPushButton* Button(QWidget* parent, const char* name, const char* text) {
    auto* b = new QPushButton(QString::fromUtf8(text), parent);
    b->setObjectName(QString::fromLatin1(name));
    return b;
}

}  // namespace

TfrmDoubts::TfrmDoubts(db::Connection& connection, QWidget* parent)
    : QDialog(parent), connection_(connection) {
    // pmDoubtsClick looks up this object name with findChild to reuse an open dialog rather than
    // build another.
    setObjectName(QStringLiteral("frmDoubts"));
    setWindowTitle(QString::fromUtf8(kTitle));
    setLayoutDirection(Qt::RightToLeft);
    resize(680, 360);

    lblNote = new QLabel(QString::fromUtf8(kNote), this);
    lblNote->setObjectName(QStringLiteral("lblNote"));
    lblNote->setWordWrap(true);

    // Five columns, in the order of the cells Refresh builds; column 2, the message text,
    // stretches to take the spare width.
    grdDoubts = new QTableWidget(0, 5, this);
    grdDoubts->setObjectName(QStringLiteral("grdDoubts"));
    grdDoubts->setHorizontalHeaderLabels(
        {QString::fromUtf8(kColId), QString::fromUtf8(kColMobile), QString::fromUtf8(kColMessage),
         QString::fromUtf8(kColBegan), QString::fromUtf8(kColState)});
    grdDoubts->setSelectionBehavior(QAbstractItemView::SelectRows);
    grdDoubts->setSelectionMode(QAbstractItemView::SingleSelection);
    grdDoubts->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grdDoubts->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    grdDoubts->verticalHeader()->setVisible(false);

    btnSendAgain = Button(this, "btnSendAgain", kSendAgain);
    btnMarkSent = Button(this, "btnMarkSent", kMarkSent);
    btnRefresh = Button(this, "btnRefresh", kRefresh);
    btnClose = Button(this, "btnClose", kClose);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnSendAgain);
    buttons->addWidget(btnMarkSent);
    buttons->addStretch();
    buttons->addWidget(btnRefresh);
    buttons->addWidget(btnClose);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lblNote);
    layout->addWidget(grdDoubts);
    layout->addLayout(buttons);

    connect(grdDoubts, &QTableWidget::itemSelectionChanged, this, [this] { UpdateButtons(); });
    connect(btnSendAgain, &QPushButton::clicked, this,
            [this] { Guarded(this, [this] { btnSendAgainClick(); }); });
    connect(btnMarkSent, &QPushButton::clicked, this,
            [this] { Guarded(this, [this] { btnMarkSentClick(); }); });
    connect(btnRefresh, &QPushButton::clicked, this,
            [this] { Guarded(this, [this] { Refresh(); }); });
    connect(btnClose, &QPushButton::clicked, this, &QDialog::close);
    // No rows are loaded yet, so Selected returns nullptr and both decision buttons start disabled
    // until Refresh fills the grid and a row is picked.
    UpdateButtons();
}

void TfrmDoubts::Refresh() {
    entries_ = outbox::ListJournal(connection_);
    // The selection is cleared before the rows are rebuilt so that no selection carries over to
    // whatever entry now sits at that row index.
    grdDoubts->clearSelection();
    grdDoubts->setRowCount(static_cast<int>(entries_.size()));
    for (int r = 0; r < static_cast<int>(entries_.size()); ++r) {
        const outbox::TJournalEntry& e = entries_[static_cast<std::size_t>(r)];
        // BeingSent takes precedence over State. For example, an entry being sent whose State is
        // Accepted shows as sending, and any State other than Accepted shows as in doubt.
        const char* state = e.BeingSent ? kStateSending
                            : e.State == static_cast<std::int32_t>(outbox::TJournalState::Accepted)
                                ? kStateAccepted
                                : kStateDoubt;
        const QStringList cells = {
            Q(e.ID), Q(e.Mobile), Q(e.Message),
            QDateTime::fromSecsSinceEpoch(e.Began).toString(QStringLiteral("yyyy/MM/dd HH:mm:ss")),
            QString::fromUtf8(state)};
        for (int c = 0; c < cells.size(); ++c)
            grdDoubts->setItem(r, c, new QTableWidgetItem(cells[c]));
    }
    UpdateButtons();
}

const outbox::TJournalEntry* TfrmDoubts::Selected() const {
    const QList<QTableWidgetItem*> items = grdDoubts->selectedItems();
    if (items.isEmpty()) return nullptr;
    // With single selection by rows, all selected items share one row, and that row is the index
    // into entries_. The pointer stays valid only until the next Refresh replaces the vector.
    const int row = items.front()->row();
    if (row < 0 || row >= static_cast<int>(entries_.size())) return nullptr;
    return &entries_[static_cast<std::size_t>(row)];
}

void TfrmDoubts::UpdateButtons() {
    const outbox::TJournalEntry* e = Selected();
    const bool decidable = e != nullptr && e->Decidable();
    btnSendAgain->setEnabled(decidable);
    btnMarkSent->setEnabled(decidable);
}

bool TfrmDoubts::Confirmed(const QString& text) {
    TMessageBoxRequest request;
    request.Text = text;
    request.Type = TMsgDlgType::mtConfirmation;
    request.Buttons = mbYes | mbNo;
    // No is the default button, so confirming by Enter alone leaves the entry untouched.
    request.DefaultButton = mbNo;
    return MessageBox(this, request) == mbYes;
}

void TfrmDoubts::btnSendAgainClick() {
    const outbox::TJournalEntry* e = Selected();
    if (e == nullptr || !e->Decidable()) return;
    // The entry is copied because the pointer refers into entries_, which Refresh replaces.
    const outbox::TJournalEntry entry = *e;
    if (!Confirmed(QString::fromUtf8(kConfirmSendAgain))) return;
    // When SendAgain returns false, the operator is told the state changed meanwhile. The list is
    // reloaded in either case.
    if (!outbox::SendAgain(connection_, entry)) ShowMessage(this, QString::fromUtf8(kChanged));
    Refresh();
}

void TfrmDoubts::btnMarkSentClick() {
    const outbox::TJournalEntry* e = Selected();
    if (e == nullptr || !e->Decidable()) return;
    const outbox::TJournalEntry entry = *e;
    if (!Confirmed(QString::fromUtf8(kConfirmMarkSent))) return;
    // This follows the same pattern as sending again: the entry is copied, the operator confirms,
    // a false result is reported, and the list is reloaded.
    if (!outbox::MarkAsSent(connection_, entry)) ShowMessage(this, QString::fromUtf8(kChanged));
    Refresh();
}

// The tools menu's entry: the window, opened on the window's connection.
void TfrmMain::pmDoubtsClick() {
    // Without a connection, this first tries InitializeDatabase(true) and returns if that fails.
    if (!AC().Connected() && !InitializeDatabase(true)) return;
    auto* window = findChild<TfrmDoubts*>(QStringLiteral("frmDoubts"));
    // The dialog is created only on the first call, on the main window's connection AC() and
    // parented to the main window. Later calls reuse it.
    if (window == nullptr) window = new TfrmDoubts(AC(), this);
    // Every opening reloads the journal before the window is shown and raised.
    window->Refresh();
    window->show();
    window->raise();
}

}  // namespace kavar::panel
