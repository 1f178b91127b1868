#include "zuvo/ui/mac/install_tv_page.h"

#include <QQmlEngine>

#include "zuvo/app/link_texts.h"
#include "zuvo/app/log.h"

namespace zuvo {

MacInstallOnTvState::MacInstallOnTvState(QObject* parent) : QObject(parent) {}

MacInstallOnTvState::~MacInstallOnTvState() {
    if (m_codes) m_codes->dispose();
}

void MacInstallOnTvState::setUi(MacUi* ui) {
    if (!ui || m_codes) return;
    m_ui = ui;
    m_codes = std::make_unique<InstallCodeController>(installCodeClientOf(ui->controller()), DeviceKind::mac);
    QQmlEngine::setObjectOwnership(m_codes.get(), QQmlEngine::CppOwnership);
    Q_EMIT codesChanged();
    m_codes->requestCode();
}

QStringList MacInstallOnTvState::steps() const {
    return installCodeSteps(DeviceKind::mac);
}

void MacInstallOnTvState::copy(const QString& address) {
    auto copying = [](QString text, QPointer<MacUi> ui) -> QCoro::Task<void> {
        auto putting = SystemLinkPlatform().copy(text);
        co_await std::move(putting);
        if (ui && ui->noticeFn()) ui->noticeFn()(QStringLiteral("Address copied."), false);
    };
    spawn(copying(address, m_ui), "copy install address");
}

} // namespace zuvo
