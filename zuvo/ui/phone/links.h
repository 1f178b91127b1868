#pragma once

// The phone's side of share links: its link host, the links page (always directly above the first
// page), choosing what a new link shares (the pick sheet, then the file or folder picker) and the
// creation page over it, and the home's links entry.

#include <optional>

#include <QObject>
#include <QPointer>
#include <QQuickItem>

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "zuvo/ui/links/links_view.h"
#include "zuvo/ui/phone/picking.h"

namespace zuvo {

// What the pick sheet chose.
using LinkPick = Pick;

// The phone's link host, one for the process: notices as snack bars, the platform's share sheet
// offered, "phone" as its kind, the links page and the pick sheet.
LinkHost* phoneLinkHost();

// Pushes the links page and removes every page between it and the first page.
void openPhoneLinks();

// Lets the user choose photos and videos, files or a folder for a new link and opens the creation
// page with them. Completes when that page has been closed, or earlier when nothing was chosen (a
// choice that failed ends in one error notice).
QCoro::Task<void> startPhoneLink(QQuickItem* context);

// The pick sheet's choice; none when it was dismissed.
class PickSheetModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the link's start")
public:
    explicit PickSheetModel(QObject* parent = nullptr) : QObject(parent) {}
    std::optional<LinkPick> pick() const { return m_pick; }
    // "media", "files" or "folder"; closes the sheet.
    Q_INVOKABLE void choose(const QString& pick);

Q_SIGNALS:
    void closeRequested();

private:
    std::optional<LinkPick> m_pick;
};

// "1 link is uploading", "2 uploads stopped" and the like; empty when no upload runs or stopped.
QString phoneLinksSubtitle(int running, int stopped);

// The home's links entry: whether links are available, the count and the uploads' subtitle.
class PhoneLinksEntryModel : public zuvo::LinksModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
public:
    explicit PhoneLinksEntryModel(QObject* parent = nullptr) : LinksModel(parent) {}
    QString subtitle() const { return phoneLinksSubtitle(runningUploads(), stoppedUploads()); }
};

} // namespace zuvo
