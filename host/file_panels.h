#pragma once

// The file panels of the host: Qt's own file dialog, for files and folders to send and for a folder to
// receive into. On the main window when it is on screen (window-modal), free-standing otherwise.

#include <functional>
#include <optional>

#include <QFileDialog>
#include <QStringList>

class QWindow;

namespace zuvo::host {

// Qt's dialog takes either files or one folder; this one takes one selection of files and folders
// together, with links resolved. A folder's path typed into the name line opens that folder, as in
// any file dialog; a folder selected in the list is taken.
class FilesAndFoldersDialog : public QFileDialog {
    Q_OBJECT
public:
    explicit FilesAndFoldersDialog(QWidget* parent = nullptr);
    // The accepted selection, in the dialog's order.
    const QStringList& chosen() const { return m_chosen; }
    // The folder of the accepted selection's first item.
    const QString& chosenFolder() const { return m_chosenFolder; }
    void accept() override;

private:
    QStringList m_chosen;
    QString m_chosenFolder;
    void keepCompletionsToTypedNames();

    // The name line holds what the person typed (not a selection made in the list).
    bool m_typed = false;
};

// The folder a panel opens in when it is not given one: where the last panel accepted in this run took
// its choice from (the folder of a path typed in full, else the folder it showed), else the home
// folder; never the folder the program was started from.
QString panelStartFolder();

// Opens the panel for files and folders to send: the message as its title, "Send" on its accept
// button. `done` gets the chosen paths, or none when cancelled. `sheetOn` is the main window when the
// panel belongs on it.
QFileDialog* pickFilesPanel(std::optional<QString> message, QWindow* sheetOn,
                            std::function<void(QStringList)> done);

// Opens the panel for one folder, with a new-folder button and "Choose" on its accept button, starting
// in `start` when something exists there. `done` gets the folder, or none when cancelled.
QFileDialog* pickFolderPanel(std::optional<QString> message, std::optional<QString> start, QWindow* sheetOn,
                             std::function<void(std::optional<QString>)> done);

} // namespace zuvo::host
