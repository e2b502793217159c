/*
 * Routes the panel's message, input and save-file boxes either to a handler installed through the
 * Set functions or to the matching Qt dialog. Each handler lives in a function-local static, so
 * installing and looking up share one slot, and an empty handler means the Qt dialog.
 * ShowException and TKavarApplication::notify turn escaping errors into error boxes. A set of open
 * reports keeps a repeated text from opening a second box while the first is still open.
 */
#include "panel/Dialogs.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QSet>
#include <stdexcept>

namespace kavar::panel {

namespace {

TMessageBoxHandler& MessageHandler() {
    static TMessageBoxHandler handler;
    return handler;
}

TInputBoxHandler& InputHandler() {
    static TInputBoxHandler handler;
    return handler;
}

TSaveFileHandler& SaveFileHandler() {
    static TSaveFileHandler handler;
    return handler;
}

// Texts of the general error reports now open.
QSet<QString>& OpenReports() {
    static QSet<QString> open;
    return open;
}

QMessageBox::StandardButton ToQt(TMsgDlgBtn b) {
    switch (b) {
        case mbYes:
            return QMessageBox::Yes;
        case mbNo:
            return QMessageBox::No;
        case mbOK:
            return QMessageBox::Ok;
        case mbCancel:
            return QMessageBox::Cancel;
        case mbNone:
            break;
    }
    // mbNone, and any value outside the enum, maps to NoButton.
    return QMessageBox::NoButton;
}

TMsgDlgBtn FromQt(int b) {
    switch (b) {
        case QMessageBox::Yes:
            return mbYes;
        case QMessageBox::No:
            return mbNo;
        case QMessageBox::Ok:
            return mbOK;
        case QMessageBox::Cancel:
            return mbCancel;
        default:
            // Any other standard button maps to mbNone.
            return mbNone;
    }
}

QMessageBox::Icon IconOf(TMsgDlgType type) {
    switch (type) {
        case TMsgDlgType::mtWarning:
            return QMessageBox::Warning;
        case TMsgDlgType::mtError:
            return QMessageBox::Critical;
        case TMsgDlgType::mtInformation:
            return QMessageBox::Information;
        case TMsgDlgType::mtConfirmation:
            return QMessageBox::Question;
        case TMsgDlgType::mtCustom:
            break;
    }
    return QMessageBox::NoIcon;
}

}  // namespace

TMessageBoxHandler SetMessageBoxHandler(TMessageBoxHandler handler) {
    // The swap puts the new handler in place and leaves the old one in the parameter, which is
    // returned. A test can restore the old handler by installing that returned value.
    std::swap(MessageHandler(), handler);
    return handler;
}

TInputBoxHandler SetInputBoxHandler(TInputBoxHandler handler) {
    std::swap(InputHandler(), handler);
    return handler;
}

QString MessageBoxCaption(const TMessageBoxRequest& request) {
    if (!request.Caption.isEmpty()) return request.Caption;
    switch (request.Type) {
        case TMsgDlgType::mtWarning:
            return QStringLiteral("Warning");
        case TMsgDlgType::mtError:
            return QStringLiteral("Error");
        case TMsgDlgType::mtInformation:
            return QStringLiteral("Information");
        case TMsgDlgType::mtConfirmation:
            return QStringLiteral("Confirmation");
        case TMsgDlgType::mtCustom:
            break;
    }
    // A custom box with no caption gets the application's name, or "KavarSMS" when none is set.
    QString name = QCoreApplication::applicationName();
    return name.isEmpty() ? QStringLiteral("KavarSMS") : name;
}

TMsgDlgBtn MessageBox(QWidget* parent, TMessageBoxRequest request) {
    request.Caption = MessageBoxCaption(request);
    // A request with no buttons gets a single OK.
    if (request.Buttons == mbNone) request.Buttons = mbOK;
    // The handler receives the filled-in caption and buttons, the same request a real box would
    // show.
    if (MessageHandler()) return MessageHandler()(request);

    QMessageBox box(IconOf(request.Type), request.Caption, request.Text, QMessageBox::NoButton,
                    parent);
    // With no parent, the box is laid out right to left.
    box.setLayoutDirection(parent ? parent->layoutDirection() : Qt::RightToLeft);
    // Buttons are added in Yes, No, OK, Cancel order, and bits outside these four are ignored.
    for (TMsgDlgBtn b : {mbYes, mbNo, mbOK, mbCancel})
        if (request.Buttons & b) box.addButton(ToQt(b));
    if (request.DefaultButton != mbNone) box.setDefaultButton(ToQt(request.DefaultButton));
    return FromQt(box.exec());
}

void ShowMessage(QWidget* parent, const QString& text) {
    TMessageBoxRequest request;
    request.Text = text;
    MessageBox(parent, request);
}

std::optional<QString> InputBox(QWidget* parent, const TInputBoxRequest& request) {
    if (InputHandler()) return InputHandler()(request);
    bool ok = false;
    QString text = QInputDialog::getText(parent, request.Caption, request.Prompt, QLineEdit::Normal,
                                         request.Default, &ok);
    // Cancel gives nullopt, while an accepted empty text gives an empty string.
    if (!ok) return std::nullopt;
    return text;
}

TSaveFileHandler SetSaveFileHandler(TSaveFileHandler handler) {
    std::swap(SaveFileHandler(), handler);
    return handler;
}

std::optional<QString> SaveFileBox(QWidget* parent, const TSaveFileRequest& request) {
    if (SaveFileHandler()) return SaveFileHandler()(request);
    QString path =
        QFileDialog::getSaveFileName(parent, request.Caption, request.FileName, request.Filter);
    // An empty path is taken as cancel.
    if (path.isEmpty()) return std::nullopt;
    return path;
}

void ShowException(QWidget* parent, const std::exception& error) {
    QString text = QString::fromUtf8(error.what());
    // A timer whose tick fails keeps failing; one open report of a text is enough.
    if (OpenReports().contains(text)) return;
    // The text is recorded before the modal box opens, so a repeat raised while it is open returns
    // at the check above.
    OpenReports().insert(text);
    struct Closer {
        QString text;
        // The destructor removes the text when the function ends, also when MessageBox throws, so
        // the next failure with that text is shown again.
        ~Closer() { OpenReports().remove(text); }
    } closer{text};
    TMessageBoxRequest request;
    request.Text = text;
    request.Type = TMsgDlgType::mtError;
    // Only exceptions derived from std::exception are caught here; others propagate.
    try {
        MessageBox(parent, request);
    } catch (const std::exception& e) {
        // The report itself failed: say so where it can still be seen.
        qWarning("KavarSMS: cannot show the error '%s': %s", error.what(), e.what());
    }
}

void ShowException(QWidget* parent, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        ShowException(parent, e);
    } catch (...) {
        // Exceptions not derived from std::exception all share the text "Unknown error", so they
        // share one open report.
        ShowException(parent, std::runtime_error("Unknown error"));
    }
}

TKavarApplication::TKavarApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("KavarSMS"));
}

bool TKavarApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        // activeWindow may be null, and the box then has no parent.
        QWidget* parent = activeWindow();
        ShowException(parent, std::current_exception());
        // Returning false reports the event as not handled, and the event loop goes on.
        return false;
    }
}

}  // namespace kavar::panel
