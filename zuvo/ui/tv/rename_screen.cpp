/*
 * Passes a name typed on the TV to the controller, then asks for the page to close. `submit`
 * closes at once when there is nothing to change; otherwise `save` waits for the rename, holding
 * the model by QPointer because it may be destroyed meanwhile.
 */
#include "zuvo/ui/tv/rename_screen.h"

#include "zuvo/app/log.h"

namespace zuvo {

std::optional<QString> tvNameChange(const QString& text, const QString& current) {
    const QString name = text.trimmed();
    // With the current name "Den", " Den " gives none, while "den" counts as new because case
    // matters.
    if (name.isEmpty() || name == current) return std::nullopt;
    return name;
}

TvRenameModel::TvRenameModel(QObject* parent) : QObject(parent) {}

void TvRenameModel::setController(ZuvoController* controller) {
    if (m_controller == controller) return;
    if (m_controller) disconnect(m_controller, nullptr, this, nullptr);
    m_controller = controller;
    if (m_controller) connect(m_controller, &ZuvoController::changed, this, &TvRenameModel::changed);
    Q_EMIT changed();
}

QString TvRenameModel::currentName() const {
    return m_controller && m_controller->hasNode() ? m_controller->self().name : QString();
}

void TvRenameModel::submit(const QString& text) {
    if (m_saving) return;
    const auto name = tvNameChange(text, currentName());
    if (!name || !m_controller) {
        Q_EMIT closeRequested();
        return;
    }
    // Set before the spawn: a rename that finishes at once would otherwise clear the flag first
    // and leave it stuck on.
    m_saving = true;
    Q_EMIT savingChanged();
    spawn(save(this, *name), "rename");
}

QCoro::Task<void> TvRenameModel::save(QPointer<TvRenameModel> self, QString name) {
    QPointer<ZuvoController> controller = self->m_controller;
    try {
        auto renaming = controller->rename(std::move(name));
        co_await std::move(renaming);
    } catch (const std::exception& e) {
        // A failed rename is only logged; the page still closes.
        qCWarning(lcApp) << "rename:" << e.what();
    }
    if (!self) co_return;
    self->m_saving = false;
    Q_EMIT self->savingChanged();
    Q_EMIT self->closeRequested();
}

} // namespace zuvo
