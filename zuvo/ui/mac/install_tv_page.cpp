/*
 * Gives the install page the first shell state it receives, and copies an address in a spawned
 * task.
 */
#include "zuvo/ui/mac/install_tv_page.h"

#include "zuvo/app/link_texts.h"
#include "zuvo/app/log.h"

namespace zuvo {

MacInstallOnTvState::MacInstallOnTvState(QObject* parent) : InstallOnTvState(DeviceKind::mac, parent) {}

void MacInstallOnTvState::setUi(MacUi* ui) {
    if (!ui || m_ui) return;
    m_ui = ui;
    start(ui->controller());
}

void MacInstallOnTvState::copy(const QString& address) {
    // Text and shell state are parameters because captures would die with the lambda while the
    // coroutine is still suspended.
    auto copying = [](QString text, QPointer<MacUi> ui) -> QCoro::Task<void> {
        auto putting = SystemLinkPlatform().copy(text);
        co_await std::move(putting);
        if (ui && ui->noticeFn()) ui->noticeFn()(QStringLiteral("Address copied."), false);
    };
    spawn(copying(address, m_ui), "copy install address");
}

} // namespace zuvo
