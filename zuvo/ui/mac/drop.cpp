/*
 * Decides what becomes of paths that arrive by drop, hand-over or file picker. The free functions
 * filter paths, build the outgoing files and find the tile under a point; the MacUi methods tie
 * them to the shell. A drop on a tile goes straight to sendTo, while other paths pass through
 * stage, which either sends them to the only device or holds them in m_staged until a device is
 * clicked. The coroutines keep a QPointer to the shell and test it after a wait before they use
 * the shell again, since it can be destroyed in between.
 */
#include "zuvo/ui/mac/drop.h"

#include <algorithm>
#include <cmath>

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include "zuvo/app/log.h"
#include "zuvo/app/messages.h"
#include "zuvo/ui/mac/mac_state.h"
#include "zuvo_core/src/errors.h"

namespace zuvo {

namespace {

QString cleaned(const QString& path) {
    return QDir::cleanPath(path);
}

// Walks one folder for `expandDropPaths`; false once the result is full.
bool walkFolder(const QString& folder, int limit, QStringList& files, QSet<QString>& seen) {
    QDir dir(folder);
    // True here means carry on: an unreadable folder is passed over and the rest of the walk
    // continues.
    if (!dir.isReadable()) return true;
    auto entries = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                     QDir::NoSort);
    // Files and folders are sorted together by lowercased name, so "B.txt" follows "a.txt". Names
    // that differ only in case keep the order of the listing.
    std::stable_sort(entries.begin(), entries.end(), [](const QFileInfo& a, const QFileInfo& b) {
        return a.fileName().toLower() < b.fileName().toLower();
    });
    for (const auto& entry : entries) {
        if (entry.fileName().startsWith(u'.')) continue;
        // Not following links also keeps the recursion finite, as a link back to a parent folder
        // would otherwise be walked again and again. A dropped path that is itself a link is not
        // tested here, and expandDropPaths follows it.
        if (entry.isSymLink()) continue;
        if (entry.isFile()) {
            // With a positive limit the test after the insertion stops the walk first, so this one
            // matters for a limit of zero or less. With limit 2 and files a, b, c the walk ends
            // right after b.
            if (files.size() >= limit) return false;
            const QString path = entry.filePath();
            if (!seen.contains(path)) {
                seen.insert(path);
                files << path;
            }
            if (files.size() >= limit) return false;
        } else if (entry.isDir()) {
            // False is passed up through every level, so a full result ends the whole walk and not
            // just this folder.
            if (!walkFolder(entry.filePath(), limit, files, seen)) return false;
        }
    }
    return true;
}

} // namespace

QCoro::Task<DropFiles> keepDropPaths(QStringList paths, int max) {
    QStringList kept;
    QSet<QString> seen;
    for (const auto& raw : paths) {
        const QString path = cleaned(raw);
        // Repeats are found by the cleaned text: "/a/./b" and "/a//b" both become "/a/b" and count
        // once, while a link and its target count as two.
        if (seen.contains(path)) continue;
        const QFileInfo info(path);
        if (!info.isFile() && !info.isDir()) continue;
        // Tested after the repeat and existence checks, so skipped paths use up no place. With max
        // 2, the paths x, missing, y, z give x and y.
        if (kept.size() >= max) break;
        seen.insert(path);
        kept << path;
    }
    co_return DropFiles{kept, kept};
}

QCoro::Task<DropFiles> expandDropPaths(QStringList paths, int limit) {
    QStringList files;
    QSet<QString> seen;
    for (const auto& raw : paths) {
        const QString path = cleaned(raw);
        const QFileInfo info(path);
        if (info.isFile()) {
            if (files.size() >= limit) break;
            if (!seen.contains(path)) {
                seen.insert(path);
                files << path;
            }
            if (files.size() >= limit) break;
        } else if (info.isDir()) {
            if (!walkFolder(path, limit, files, seen)) break;
        }
    }
    // The maximum equals the number of paths and so cuts nothing off: the kept paths cover the
    // whole drop even when the files stopped at the limit.
    auto keeping = keepDropPaths(paths, int(paths.size()));
    DropFiles kept = co_await std::move(keeping);
    co_return DropFiles{files, kept.paths};
}

// Goes through the kept paths in order and collects their files into one batch. A refusal returns
// a batch with only the sentence set, so files gathered before it are discarded.
QCoro::Task<OutgoingBatch> buildOutgoing(QStringList paths) {
    auto keeping = keepDropPaths(paths, int(paths.size()));
    const DropFiles kept = co_await std::move(keeping);
    std::vector<OutgoingFile> files;
    bool sawFolder = false;
    for (const auto& path : kept.paths) {
        try {
            if (QFileInfo(path).isDir()) {
                sawFolder = true;
                auto reading = OutgoingFile::fromDirectory(path);
                auto found = co_await std::move(reading);
                for (auto& f : found)
                    files.push_back(std::move(f));
            } else {
                files.push_back(OutgoingFile::fromPath(path));
            }
        } catch (const ArgumentError&) {
            // The two errors weigh differently: an ArgumentError refuses the whole batch, while a
            // FileSystemError leaves out only the path that raised it.
            co_return OutgoingBatch{{}, {}, QString::fromUtf8(kFolderTooDeepSentence)};
        } catch (const FileSystemError& e) {
            qCInfo(lcApp).noquote() << "dropped path skipped:" << e.message();
        }
        // Checked after each path, so a large folder is read in full before it is refused. Exactly
        // 500 files pass and 501 do not.
        if (int(files.size()) > kMaxSendFiles) {
            co_return OutgoingBatch{
                {}, {}, QString::fromUtf8(sawFolder ? kFolderTooManyFilesSentence : kTooManyFilesSentence)};
        }
    }
    // Reached with nothing when no path was kept, or when every kept path was skipped or gave no
    // files.
    if (files.empty()) co_return OutgoingBatch{{}, {}, QString::fromUtf8(kNoFilesSentence)};
    co_return OutgoingBatch{std::move(files), kept.paths, std::nullopt};
}

QCoro::Task<bool> pathsStillThere(QStringList paths) {
    for (const auto& path : paths)
        if (!QFileInfo::exists(path)) co_return false;
    co_return true;
}

std::optional<QString> targetAt(const std::vector<std::pair<QString, QRectF>>& rectangles, QPointF point) {
    if (std::isnan(point.x()) || std::isnan(point.y())) return std::nullopt;
    for (const auto& [id, r] : rectangles) {
        // With tiles at x 0 and x 100, each 100 wide, a point at x 100 is in the second only, so
        // tiles that touch never both match.
        if (point.x() >= r.left() && point.x() < r.left() + r.width() && point.y() >= r.top() &&
            point.y() < r.top() + r.height())
            return id;
    }
    return std::nullopt;
}

// ---- The Mac shell's drop operations ----

std::optional<DeviceEntry> MacUi::deviceAt(QPointF point) const {
    std::vector<std::pair<QString, QRectF>> rectangles;
    for (const auto& [id, key] : m_tileKeys) {
        const QQuickItem* tile = m_tileItems.value(key);
        // A tile not on screen, or not laid out yet, cannot be hit.
        if (!tile || !tile->window() || !tile->isVisible() || tile->width() <= 0 || tile->height() <= 0)
            continue;
        // Brings the tile into scene coordinates, which is what the point has to be given in.
        const QPointF origin = tile->mapToScene(QPointF(0, 0));
        rectangles.emplace_back(id, QRectF(origin, QSizeF(tile->width(), tile->height())));
    }
    const auto id = targetAt(rectangles, point);
    if (!id) return std::nullopt;
    // A tile can still be registered for a device that has left the list; the point then counts as
    // being on no device.
    for (const auto& entry : m_controller.devices())
        if (entry.device.id == *id) return entry;
    return std::nullopt;
}

void MacUi::onDragUpdate(QPointF point) {
    const auto device = deviceAt(point);
    const std::optional<QString> id = device ? std::optional<QString>(device->device.id) : std::nullopt;
    // Moves within one tile only update the point and notify nobody. The test of m_dragPoint is
    // needed for the first event of a drag outside the tiles: both identifiers are empty then, yet
    // listeners must learn that a drag has begun.
    if (m_dragPoint && id == m_hoveredId) {
        m_dragPoint = point;
        return;
    }
    m_dragPoint = point;
    m_hoveredId = id;
    notify();
}

void MacUi::onDragExit() {
    m_dragPoint.reset();
    m_hoveredId.reset();
    notify();
}

void MacUi::onDrop(QPointF point, QStringList paths) {
    // Without pairing no tile is looked up, so the drop goes to stage, which shows the sentence
    // about pairing.
    const bool paired = m_controller.hasNode() && m_controller.paired();
    // The target is settled before onDragExit notifies listeners, because their reaction may
    // change the tiles.
    const auto device = paired ? deviceAt(point) : std::nullopt;
    onDragExit();
    if (device) {
        // The lambda captures nothing and takes its values as parameters, which are copied into
        // the coroutine frame. Captures would live in the temporary lambda and be gone once the
        // coroutine resumes after a suspension.
        spawn(
            [](QPointer<MacUi> self, DeviceEntry d, QStringList p) -> QCoro::Task<void> {
                if (!self) co_return;
                auto sending = self->sendTo(d, p);
                co_await std::move(sending);
            }(this, *device, paths),
            "send of a drop");
    } else {
        spawn(stage(paths), "staging of a drop");
    }
}

void MacUi::onStatusDrop(QStringList paths, const QString& source) {
    // A drop on the status icon is staged at once as a set of its own; other sources go through
    // the grouping wait and join what is staged.
    if (source == QLatin1String("statusItem")) {
        spawn(stage(std::move(paths)), "staging of a drop on the status icon");
        return;
    }
    handOver(std::move(paths));
}

void MacUi::handOver(QStringList paths) {
    if (m_disposed) return;
    m_handedOver += paths;
    QPointer<MacUi> self(this);
    // Each hand-over restarts the wait: hand-overs that follow each other closely are one set.
    m_handOverWait = m_timing.timers->start(m_timing.handOverGroup, [self] {
        if (!self) return;
        // Emptied before staging starts, so paths handed over from now on form a new set.
        QStringList set = std::exchange(self->m_handedOver, {});
        spawn(self->stage(std::move(set), StageMode::add), "staging of a hand-over");
    });
}

void MacUi::onMenuSendFiles() {
    spawn(menuSendFiles(), "send from the menu");
}

QCoro::Task<void> MacUi::menuSendFiles() {
    QPointer<MacUi> self(this);
    QStringList picked;
    try {
        auto picking = m_bridge.pickFiles(QStringLiteral("Choose files to send."));
        picked = co_await std::move(picking);
    } catch (const std::exception& e) {
        // A failed picker is only logged and otherwise ends like a cancelled one.
        qCInfo(lcApp).noquote() << "file picker failed:" << e.what();
        co_return;
    }
    if (!self || picked.isEmpty()) co_return;
    auto staging = self->stage(picked);
    co_await std::move(staging);
    // With nothing staged, for example after an immediate send, no click on a device is awaited
    // and the window is not brought up.
    if (!self || !self->m_staged) co_return;
    auto showing = self->m_bridge.showWindow();
    co_await std::move(showing);
}

QCoro::Task<void> MacUi::stage(QStringList paths, StageMode mode) {
    QPointer<MacUi> self(this);
    // One path beyond the limit is kept, so that too many is told rather than cut short unseen.
    auto keeping = keepDropPaths(paths, kMaxDropPaths + 1);
    const DropFiles kept = co_await std::move(keeping);
    if (!self) co_return;
    // This comes before the pairing test, so a drop without usable paths is told so even when no
    // device is paired.
    if (kept.paths.isEmpty()) {
        if (m_notice) m_notice(QString::fromUtf8(kNoFilesSentence), true);
        co_return;
    }
    if (!(m_controller.hasNode() && m_controller.paired())) {
        if (m_notice) m_notice(QString::fromUtf8(kPairFirstSentence), true);
        co_return;
    }
    // A hand-over joins the files already staged, after them and without repeats.
    QStringList set = mode == StageMode::add && m_staged ? *m_staged : QStringList();
    for (const QString& path : kept.paths)
        if (!set.contains(path)) set << path;
    // Counts the joined set: 300 staged paths and 250 new ones make 550 and are refused, but if 60
    // of the new ones are repeats the set has 490 and is accepted.
    if (set.size() > kMaxDropPaths) {
        // Nothing of it goes, and what was staged before stays as it was.
        if (m_notice) m_notice(QString::fromUtf8(kTooManyFilesSentence), true);
        co_return;
    }
    const auto devices = m_controller.devices();
    // A single device that is offline does not qualify: its files are staged, whereas sendTo would
    // refuse them.
    if (devices.size() == 1 && devices.front().state != DeviceState::offline) {
        // The only other device gets the files at once, also when it has to be woken first.
        auto sending = sendTo(devices.front(), set);
        co_await std::move(sending);
        co_return;
    }
    m_staged = set;
    qCInfo(lcApp).noquote() << "staged" << set.size() << (set.size() == 1 ? "path" : "paths");
    if (m_showHome) m_showHome();
    notify();
}

QCoro::Task<TransferPtr> MacUi::sendTo(DeviceEntry device, QStringList paths) {
    QPointer<MacUi> self(this);
    auto building = buildOutgoing(paths);
    OutgoingBatch batch = co_await std::move(building);
    if (!self) co_return TransferPtr();
    // Problems with the files are told before the device's state is looked at, so an empty drop on
    // an offline device gets the sentence about files.
    if (batch.error) {
        if (m_notice) m_notice(*batch.error, true);
        co_return TransferPtr();
    }
    if (device.state == DeviceState::offline) {
        if (m_notice)
            m_notice(
                failureSentence(TransferFailureReason::offline, false, device.device.name, DeviceKind::mac),
                true);
        co_return TransferPtr();
    }
    // The staged files are done with once this send carries all of them; a send of other files (a
    // drop that goes at once) leaves them staged.
    QSet<QString> sent;
    // Staged paths were cleaned by keepDropPaths, while these may come straight from a drop, so
    // both must have the same form to compare.
    for (const QString& path : paths)
        sent.insert(cleaned(path));
    // With a and b staged, sending a alone leaves both staged; sending a, b and c clears them.
    if (m_staged && std::all_of(m_staged->begin(), m_staged->end(),
                                [&](const QString& path) { return sent.contains(path); }))
        m_staged.reset();
    notify();
    // The callback owns its copy of the paths and refers to neither this coroutine nor the shell,
    // so it can be called after both are gone.
    const QStringList kept = batch.paths;
    auto transfer = m_controller.sendFiles(device.device.id, std::move(batch.files),
                                           [kept]() { return pathsStillThere(kept); });
    co_return transfer;
}

QCoro::Task<void> MacUi::tapDevice(DeviceEntry device) {
    QPointer<MacUi> self(this);
    // Staged files take precedence; the picker opens only when there are none.
    if (m_staged) {
        // A copy: later changes of the staged list do not touch this send.
        const QStringList staged = *m_staged;
        auto sending = sendTo(device, staged);
        co_await std::move(sending);
        co_return;
    }
    QStringList picked;
    try {
        auto picking = m_bridge.pickFiles(QStringLiteral("Choose files to send to ") + device.device.name +
                                          QStringLiteral("."));
        picked = co_await std::move(picking);
    } catch (const std::exception& e) {
        qCInfo(lcApp).noquote() << "file picker failed:" << e.what();
        co_return;
    }
    if (!self || picked.isEmpty()) co_return;
    auto sending = self->sendTo(device, picked);
    co_await std::move(sending);
}

void MacUi::clearStaged() {
    m_staged.reset();
    notify();
}

} // namespace zuvo
