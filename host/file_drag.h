#pragma once

// What a drag onto the host carries: the files the window and the status icon accept.

#include <QMimeData>
#include <QStringList>

namespace zuvo::host::FileDrag {

// The local file paths of a drag, in the drag's order; none for a text or other URLs.
QStringList paths(const QMimeData* data);

// Whether a drag carries files: at least one local file URL. A text is never files.
bool hasFiles(const QMimeData* data);

} // namespace zuvo::host::FileDrag
