#pragma once

// Paths dropped on the Mac shell (on its window, its status item, or handed over by the system):
// which of them are kept, the files they expand to, the outgoing files of a send and the sentence
// for a drop that cannot be sent, and which device tile lies under a point.

#include <optional>
#include <utility>
#include <vector>

#include <QPointF>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "zuvo_core/src/outgoing_file.h"

namespace zuvo {

// At most this many dropped paths are kept, and at most this many files go into one send.
inline constexpr int kMaxDropPaths = 500;
inline constexpr int kMaxSendFiles = 500;

// The sentences of refused drops.
inline constexpr const char* kNoFilesSentence = "There are no files to send there.";
inline constexpr const char* kPairFirstSentence = "Pair a device first.";
inline constexpr const char* kTooManyFilesSentence =
    "That is more than 500 files. zuvo sends up to 500 at a time.";
inline constexpr const char* kFolderTooManyFilesSentence =
    "That folder has more than 500 files. zuvo sends up to 500 at a time.";
inline constexpr const char* kFolderTooDeepSentence =
    "That folder has more than 16 levels of folders inside it, so zuvo cannot send it.";

struct DropFiles {
    // The files found.
    QStringList files;
    // The dropped paths that were kept.
    QStringList paths;
    bool isEmpty() const { return files.isEmpty(); }
};

struct OutgoingBatch {
    std::vector<OutgoingFile> files;
    QStringList paths;
    // The sentence to show when nothing can be sent; files and paths are then empty.
    std::optional<QString> error;
};

// The dropped paths, each cleaned ("." and ".." parts, doubled separators), without repeats and
// without paths that are neither a file nor a folder (links followed), at most `max` of them; the
// rest are dropped without a word. Both lists of the result are the kept paths.
QCoro::Task<DropFiles> keepDropPaths(QStringList paths, int max = kMaxDropPaths);

// The regular files the dropped paths stand for, at most `limit`: dropped files as they are, folders
// walked depth first in case-insensitive name order, without names that begin with ".", links or
// folders that cannot be listed.
QCoro::Task<DropFiles> expandDropPaths(QStringList paths, int limit);

// The outgoing files of a send of the dropped paths, or the sentence that refuses it.
QCoro::Task<OutgoingBatch> buildOutgoing(QStringList paths);

// Whether every path (links followed) still exists; true for none.
QCoro::Task<bool> pathsStillThere(QStringList paths);

// The identifier of the first rectangle, in order, that holds the point: left and top edges inside,
// right and bottom edges outside; a coordinate that is not a number is in none.
std::optional<QString> targetAt(const std::vector<std::pair<QString, QRectF>>& rectangles, QPointF point);

} // namespace zuvo
