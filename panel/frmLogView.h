// The tools menu's view of today's service log: the service's day file of the program
// folder, decoded from the ANSI code page, newest lines in view, followed while the
// service appends to it, with a text search and a filter to the entries that report
// failures. Lines are read from the file only when shown, so a large file opens at once.
#pragma once

#include <QAbstractListModel>
#include <QCache>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTableView>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "panel/LogFile.h"

namespace kavar::panel {

// The lines of the log as rows: every line, or with a filter the lines of the entries
// that pass it. Text is decoded row by row as the view asks.
class TLogModel : public QAbstractListModel {
    Q_OBJECT
  public:
    explicit TLogModel(QObject* parent = nullptr);

    TLogFile& File() { return file_; }
    // Rebuilds every row from the file with this filter (nullptr: none).
    void Reset(std::unique_ptr<TLogFilter> filter);
    // After TLogFile::Refresh said Appended: rows for the new lines.
    void TakeAppended(std::size_t oldLineCount, bool lastLineGrew);
    bool Filtered() const { return filter_ != nullptr; }
    std::size_t LineOfRow(int row) const;
    // A shown line held bytes the code page does not define.
    bool BadBytesSeen() const { return badBytesSeen_; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

  signals:
    void BadBytesFound();

  private:
    struct Row {
        QString text;
        bool error = false;
    };
    const Row& Decoded(std::size_t line) const;

    TLogFile file_;
    std::unique_ptr<TLogFilter> filter_;
    std::vector<std::size_t> rows_;  // with a filter: the lines shown
    std::size_t continueAt_ = 0;     // with a filter: first line of the last entry
    mutable QCache<std::size_t, Row> cache_;
    mutable bool badBytesSeen_ = false;
};

class TfrmLogView : public QWidget {
    Q_OBJECT
  public:
    explicit TfrmLogView(const std::string& programFolder, QWidget* parent = nullptr);

    // Today's day file of the service in the program folder.
    std::string TodayFile() const;
    // Opens today's file afresh and shows its newest lines.
    void OpenToday();
    // One look at the file: new lines, a new day, a file that appeared or went away.
    void Poll();
    // Applies the search text and the errors box now.
    void ApplyFilter();

    TLogModel* Model() const { return model_; }
    // Interval of the look at the file, in milliseconds.
    static constexpr int kPollMs = 500;

    QLabel* lblSearch = nullptr;
    QLineEdit* edSearch = nullptr;
    QCheckBox* chkErrorsOnly = nullptr;
    QCheckBox* chkFollow = nullptr;
    QStackedWidget* stkLog = nullptr;
    QTableView* lvLog = nullptr;  // one column of lines, no headers
    QLabel* lblLogEmpty = nullptr;
    QLabel* lblLogFile = nullptr;
    QLabel* lblLogState = nullptr;
    QTimer* tmrFollow = nullptr;
    QTimer* tmrSearch = nullptr;

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void ShowState();
    void ScrollToNewest();

    std::string folder_;
    std::string openedFile_;
    TLogModel* model_ = nullptr;
};

}  // namespace kavar::panel
