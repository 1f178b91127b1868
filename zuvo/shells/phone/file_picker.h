#pragma once

// The phone program's file picker on the desktop: Qt's file dialog, several files at once.

#include <QList>
#include <QUrl>

#include "zuvo/ui/phone/picking.h"

namespace zuvo {

class DialogFilePicker : public FilePicker {
public:
    // A cancelled dialog gives no picks.
    QCoro::Task<std::vector<FilePick>> pickFiles(PickerType type) override;

    // The dialog's filter: photos and videos by the extensions the application types as such (in
    // lower and upper case, as file names on this desktop are matched case by case); none for any file.
    static QString filterFor(PickerType type);
    // The dialog's answer as picks: local files only, each named by its file name.
    static std::vector<FilePick> picksOf(const QList<QUrl>& urls);
};

} // namespace zuvo
