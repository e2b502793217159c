// uDoubts: the window of the messages in doubt, reached from the tools menu. It lists the
// rows of the send journal (docs/database.md): those a running sender is sending, those
// accepted whose outcome waits to be written, and those in doubt, for which the operator
// may decide: send again, or take as sent. Each decision is confirmed first.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <vector>

#include "outbox/Doubts.h"
#include "platform/db/db.h"

namespace kavar::panel {

class TfrmDoubts : public QDialog {
    Q_OBJECT
  public:
    // connection: the window's own database connection, open.
    TfrmDoubts(db::Connection& connection, QWidget* parent);

    QLabel* lblNote = nullptr;
    QTableWidget* grdDoubts = nullptr;
    QPushButton* btnSendAgain = nullptr;
    QPushButton* btnMarkSent = nullptr;
    QPushButton* btnRefresh = nullptr;
    QPushButton* btnClose = nullptr;

    // Reads the journal again and shows it.
    void Refresh();
    void btnSendAgainClick();
    void btnMarkSentClick();

  private:
    const outbox::TJournalEntry* Selected() const;
    void UpdateButtons();
    // Asks; true when the operator said yes.
    bool Confirmed(const QString& text);

    db::Connection& connection_;
    std::vector<outbox::TJournalEntry> entries_;
};

}  // namespace kavar::panel
