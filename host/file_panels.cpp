#include "host/file_panels.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QWindow>

namespace zuvo::host {

namespace {

QString resolved(const QString& path) {
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

// The folder the last accepted panel showed.
QString& lastFolder() {
    static QString folder;
    return folder;
}

// Notes the folder an accepted panel showed, for the next panel to open in.
void rememberFolder(const QFileDialog* dialog) {
    lastFolder() = dialog->directory().absolutePath();
}

// Shows the panel on the main window (window-modal) or on its own, raised and, when asked, activated.
void present(QFileDialog* dialog, QWindow* sheetOn, bool activate) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (sheetOn) {
        dialog->setWindowModality(Qt::WindowModal);
        dialog->winId();
        dialog->windowHandle()->setTransientParent(sheetOn);
    }
    dialog->show();
    dialog->raise();
    if (activate || sheetOn) dialog->activateWindow();
}

// Qt's dialog renames its accept button "Open" while a folder is selected, although pressing it takes
// the selection (a double click is what opens a folder). This keeps the button's own label on it: put
// back after each change of the file name line (which every selection change goes through, after
// Qt's own handler) and, for any other path Qt takes, before the button is drawn.
class AcceptLabelKeeper : public QObject {
public:
    AcceptLabelKeeper(QPushButton* button, QString label) : QObject(button), m_label(std::move(label)) {
        button->installEventFilter(this);
    }
    void restore() {
        auto* button = static_cast<QPushButton*>(parent());
        if (button->text() != m_label) button->setText(m_label);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint || event->type() == QEvent::Show) restore();
        return false;
    }

private:
    QString m_label;
};

void keepAcceptLabel(QFileDialog* dialog, const QString& label) {
    auto* buttons = dialog->findChild<QDialogButtonBox*>();
    QPushButton* button = buttons ? buttons->button(QDialogButtonBox::Open) : nullptr;
    if (!button) return;
    auto* keeper = new AcceptLabelKeeper(button, label);
    if (auto* line = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
        QObject::connect(line, &QLineEdit::textChanged, keeper, [keeper] { keeper->restore(); });
    keeper->restore();
}

QFileDialog* makeDialog(QFileDialog* dialog, const std::optional<QString>& message, const char* acceptLabel) {
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setDirectory(panelStartFolder());
    dialog->setLabelText(QFileDialog::Accept, QString::fromLatin1(acceptLabel));
    keepAcceptLabel(dialog, QString::fromLatin1(acceptLabel));
    // The dialog has no message line: the message is its title.
    if (message) dialog->setWindowTitle(*message);
    return dialog;
}

} // namespace

QString panelStartFolder() {
    const QString& last = lastFolder();
    if (!last.isEmpty() && QFileInfo(last).isDir()) return last;
    return QDir::homePath();
}

FilesAndFoldersDialog::FilesAndFoldersDialog(QWidget* parent) : QFileDialog(parent) {
    setOption(QFileDialog::DontUseNativeDialog, true);
    setFileMode(QFileDialog::ExistingFiles);
    // What the name line holds: typed by the person, or put there by a choice in the list or by
    // opening a folder.
    if (auto* line = findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
        connect(line, &QLineEdit::textEdited, this, [this] { m_typed = true; });
    connect(this, &QFileDialog::directoryEntered, this, [this] { m_typed = false; });
    connect(this, &QFileDialog::currentChanged, this, [this] {
        auto* line = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (!line || !line->hasFocus()) m_typed = false;
    });
    keepCompletionsToTypedNames();
}

void FilesAndFoldersDialog::keepCompletionsToTypedNames() {
    // Qt's completer completes again when a folder finishes loading if its last try found nothing, as
    // it does for a typed folder's path whose entries were not listed yet. Opening that folder empties
    // the name line, and the completion that follows would list the new folder's every entry under the
    // empty line, where Return would then take one. So a finished folder is passed on to the completer
    // only while the line holds a name being typed.
    auto* line = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QCompleter* completer = line ? line->completer() : nullptr;
    auto* files = completer ? qobject_cast<QFileSystemModel*>(completer->model()) : nullptr;
    if (!files) return;
    const char* signal = SIGNAL(directoryLoaded(QString));
    const char* slot = SLOT(_q_fileSystemModelDirectoryLoaded(QString));
    if (!QObject::disconnect(files, signal, completer, slot)) return;
    connect(files, &QFileSystemModel::directoryLoaded, completer,
            [line = QPointer<QLineEdit>(line), completer](const QString& path) {
                if (!line || line->text().isEmpty()) return;
                QMetaObject::invokeMethod(completer, "_q_fileSystemModelDirectoryLoaded",
                                          Q_ARG(QString, path));
            });
}

void FilesAndFoldersDialog::accept() {
    // Qt's accept opens a selected folder instead of taking it; here every selected item that exists
    // is taken, folders included. Only a folder's path typed into the name line is opened, as the
    // person meant.
    const QStringList selected = selectedFiles();
    if (m_typed && selected.size() == 1 && QFileInfo(selected.first()).isDir()) {
        setDirectory(selected.first());
        if (auto* line = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
            line->clear();
            // The completions listed for the typed path would now list the opened folder's entries.
            if (line->completer()) line->completer()->popup()->hide();
        }
        // Qt's dialog reads the emptied name line as the folder shown and selects that folder, which
        // would leave "Send" on, sending the whole folder. Nothing is chosen in it yet, as after a
        // double click: clearing the selection turns "Send" off until something is.
        if (auto* list = findChild<QListView*>(QStringLiteral("listView"))) list->selectionModel()->clear();
        m_typed = false;
        return;
    }
    QStringList chosen;
    for (const QString& path : selected) {
        if (!QFileInfo::exists(path)) return QFileDialog::accept(); // let Qt's dialog say what is wrong
        chosen << resolved(path);
    }
    if (chosen.isEmpty()) return;
    m_chosen = chosen;
    // A path typed in full may lie outside the folder shown: the next panel opens where it was.
    m_chosenFolder = QFileInfo(selected.first()).absolutePath();
    QDialog::accept();
}

QFileDialog* pickFilesPanel(std::optional<QString> message, QWindow* sheetOn,
                            std::function<void(QStringList)> done) {
    auto* dialog = new FilesAndFoldersDialog;
    makeDialog(dialog, message, "Send");
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done](int result) {
        if (result == QDialog::Accepted) lastFolder() = dialog->chosenFolder();
        done(result == QDialog::Accepted ? dialog->chosen() : QStringList());
    });
    present(dialog, sheetOn, true);
    return dialog;
}

QFileDialog* pickFolderPanel(std::optional<QString> message, std::optional<QString> start, QWindow* sheetOn,
                             std::function<void(std::optional<QString>)> done) {
    auto* dialog = makeDialog(new QFileDialog, message, "Choose");
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    if (start && !start->isEmpty() && QFileInfo::exists(*start)) dialog->setDirectory(*start);
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done](int result) {
        const QStringList selected = dialog->selectedFiles();
        if (result == QDialog::Accepted) rememberFolder(dialog);
        if (result == QDialog::Accepted && !selected.isEmpty())
            done(resolved(selected.first()));
        else
            done(std::nullopt);
    });
    present(dialog, sheetOn, false);
    return dialog;
}

} // namespace zuvo::host
