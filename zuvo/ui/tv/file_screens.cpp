/*
 * Runs a package install with its permission check, condenses a finished transfer into a few lines
 * of text, and creates these states for the pages that show them. The install model hands its slow
 * calls to coroutines, which write the answer back and emit `changed` only while the model exists
 * and is not closed. The saved model is fixed once constructed, so its texts are computed straight
 * from its items.
 */
#include "zuvo/ui/tv/file_screens.h"

#include <numeric>

#include <QGuiApplication>
#include <QQmlEngine>

#include "zuvo/app/format.h"
#include "zuvo/app/log.h"
#include "zuvo/app/messages.h"
#include "zuvo/ui/tv/pages.h"

namespace zuvo {

const ApkInstaller& ApkInstaller::native() {
    // The bridge is looked up inside each call, not when this object is built, so building it does
    // not need the bridge yet.
    static const ApkInstaller installer{
        [](QString path) { return ZuvoNative::instance()->installApk(std::move(path)); },
        [] { return ZuvoNative::instance()->canInstallApps(); },
    };
    return installer;
}

// --- TvInstallModel

const QString TvInstallModel::kPermissionMessage =
    QStringLiteral("Allow zuvo to install apps, then press Install again.");
const QString TvInstallModel::kFailedMessage = QStringLiteral("The installer did not start. Try again.");
const QString TvInstallModel::kHint =
    QStringLiteral("Android will ask you to allow zuvo to install apps first.");

TvInstallModel::TvInstallModel(ReceivedItem item, ApkInstaller installer, QObject* parent)
    : QObject(parent), m_item(std::move(item)), m_installer(std::move(installer)) {
    // Without a GUI application there is no state to follow, and the permission is then asked only
    // by the call below and by explicit refreshes.
    if (qGuiApp)
        m_lifecycle = connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                              [this](Qt::ApplicationState state) {
                                  if (state == Qt::ApplicationActive) resumed();
                              });
    refresh();
}

TvInstallModel::~TvInstallModel() {
    close();
}

QString TvInstallModel::detail() const {
    return formatBytes(m_item.size) + QStringLiteral(" · From ") + m_item.from;
}

QString TvInstallModel::note() const {
    if (m_message) return *m_message;
    // The permission is unknown until the first answer, and an empty optional does not equal
    // false, so the hint does not flash up before that.
    if (m_canInstall == false) return kHint;
    return {};
}

void TvInstallModel::refresh() {
    if (!shown()) return;
    spawn(refreshing(this, m_installer.canInstall), "install permission");
}

void TvInstallModel::resumed() {
    refresh();
}

// Static, with its arguments held by value in the coroutine: the model may be destroyed during the
// wait, so nothing before the check of `self` may touch a member.
QCoro::Task<void> TvInstallModel::refreshing(QPointer<TvInstallModel> self,
                                             std::function<QCoro::Task<bool>()> ask) {
    bool allowed = false;
    try {
        auto asking = ask();
        allowed = co_await std::move(asking);
    } catch (const std::exception& e) {
        qCWarning(lcApp) << "install permission:" << e.what();
        // A failed question counts as "not allowed", which brings up the hint when there is no
        // message.
        allowed = false;
    }
    if (!self || !self->shown()) co_return;
    self->m_canInstall = allowed;
    // Only the request for permission is settled by this answer; a message that the installer
    // failed stays until the next install ends.
    if (allowed && self->m_message == kPermissionMessage) self->m_message.reset();
    Q_EMIT self->changed();
}

void TvInstallModel::install() {
    if (!shown() || m_busy) return;
    // Set before the task is spawned: a task that finishes without suspending clears the flag
    // within `spawn`, and setting it afterwards would leave the screen busy for good.
    m_busy = true;
    Q_EMIT changed();
    spawn(installing(this, m_installer.install, m_item.target), "install");
}

QCoro::Task<void> TvInstallModel::installing(QPointer<TvInstallModel> self,
                                             std::function<QCoro::Task<InstallState>(QString)> install,
                                             QString path) {
    InstallState state = InstallState::failed;
    try {
        auto starting = install(std::move(path));
        state = co_await std::move(starting);
    } catch (const std::exception& e) {
        qCWarning(lcApp) << "install:" << e.what();
        state = InstallState::failed;
    }
    // A result that comes after closing is dropped, and the busy flag stays set, which no longer
    // matters because `install` also refuses once closed.
    if (!self || !self->shown()) co_return;
    self->m_busy = false;
    switch (state) {
    case InstallState::started:
        // A successful start also removes the message left by an earlier attempt.
        self->m_message.reset();
        break;
    case InstallState::needsPermission:
        self->m_message = kPermissionMessage;
        break;
    case InstallState::failed:
        self->m_message = kFailedMessage;
        break;
    }
    Q_EMIT self->changed();
}

// May run twice, from the page and again from the destructor; disconnecting a connection that is
// already gone does nothing.
void TvInstallModel::close() {
    m_closed = true;
    disconnect(m_lifecycle);
}

// --- TvSavedModel

TvSavedModel::TvSavedModel(std::vector<ReceivedItem> items, QObject* parent)
    : QObject(parent), m_items(std::move(items)) {
    // `caption` reads the first item without a check and relies on this.
    if (m_items.empty()) throw ArgumentError(QStringLiteral("a saved summary needs at least one item"));
}

int TvSavedModel::listed() const {
    // Three items fill three rows, but four give two rows and "and 2 more", so the summary line
    // never stands for just one item.
    return m_items.size() <= 3 ? int(m_items.size()) : 2;
}

QVariantList TvSavedModel::rows() const {
    QVariantList rows;
    for (int i = 0; i < listed(); ++i) {
        const auto& item = m_items[std::size_t(i)];
        const QString name =
            item.isFolder() ? item.name + QStringLiteral(", ") + fileCountWord(*item.files) : item.name;
        rows.append(QVariantMap{{QStringLiteral("name"), name},
                                {QStringLiteral("size"), formatBytes(item.size)},
                                {QStringLiteral("folder"), item.isFolder()}});
    }
    return rows;
}

QString TvSavedModel::summary() const {
    const int left = int(m_items.size()) - listed();
    if (left <= 0) return {};
    // The total covers the listed items too. The 64-bit start value sets the type of the sum; a
    // plain 0 would add up in int and overflow on large files.
    const std::int64_t total =
        std::accumulate(m_items.begin(), m_items.end(), std::int64_t(0),
                        [](std::int64_t sum, const ReceivedItem& item) { return sum + item.size; });
    return QStringLiteral("and %1 more, %2 in all").arg(left).arg(formatBytes(total));
}

QString TvSavedModel::caption() const {
    // The items belong to one transfer, so the first one speaks for all of them. The path is left
    // out when it is not known.
    const auto& first = m_items.front();
    QStringList parts{QStringLiteral("From ") + first.from};
    if (first.via)
        parts << (*first.via == TransferPath::relay ? QStringLiteral("Via relay") : QStringLiteral("Direct"));
    parts << QStringLiteral("In ") + first.location;
    return parts.join(QStringLiteral(" · "));
}

// --- TvScreenModelsApi

namespace {
// The page owns its state: it goes with the page, never with the script engine's garbage.
template <typename Model> Model* ownedBy(Model* model, QObject* owner) {
    model->setParent(owner);
    QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
    return model;
}
} // namespace

TvVideoScreenModel* TvScreenModelsApi::video(const QVariant& item, QObject* owner) const {
    const auto given = receivedItemOf(item);
    return given ? ownedBy(new TvVideoScreenModel(*given), owner) : nullptr;
}

TvInstallModel* TvScreenModelsApi::install(const QVariant& item, QObject* owner) const {
    const auto given = receivedItemOf(item);
    return given ? ownedBy(new TvInstallModel(*given), owner) : nullptr;
}

TvSavedModel* TvScreenModelsApi::saved(const QVariant& items, QObject* owner) const {
    auto given = receivedItemsOf(items);
    // The empty list is caught here because the model's constructor would throw on it.
    return given.empty() ? nullptr : ownedBy(new TvSavedModel(std::move(given)), owner);
}

} // namespace zuvo
