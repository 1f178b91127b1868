#include "host/host_program.h"

#include <cstdio>

#include <QQmlEngine>
#include <QQuickView>

#include "host/window_drop_view.h"

namespace zuvo::host {

void hostLog(const QString& text) {
    const QByteArray line = QByteArrayLiteral("zuvo: ") + text.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

HostProgram::HostProgram(HostOptions options, QObject* parent)
    : QObject(parent), m_options(std::move(options)) {}

HostProgram::~HostProgram() {
    m_delegate.reset();
    m_window.reset();
}

std::optional<int> HostProgram::start() {
    // 1. One host per user, unless this one has a state folder of its own. A start with "--login"
    //    counts like any other.
    if (SingleInstance::applies()) {
        m_instance = std::make_unique<SingleInstance>();
        switch (m_instance->claimOrHandOver({QString::fromLatin1(SingleInstance::kShow), {}})) {
        case SingleInstance::Outcome::owner:
            break;
        case SingleInstance::Outcome::handedOver:
            return 0;
        case SingleInstance::Outcome::failed:
            hostLog(m_instance->error());
            return 1;
        }
    }
    // 2.–9. The window and its view, the channel, the drop view.
    m_window = std::make_unique<MainWindow>();
    m_operations = std::make_unique<DesktopOperations>(m_window.get());
    m_delegate =
        std::make_unique<AppDelegate>(*m_operations, m_window->channel(), m_options.timing, m_options.timers);
    m_window->dropView().setDelegate(m_delegate.get());
    watchEngine();
    applicationDidFinishLaunching();
    // 10. The application library, after the handler is in place.
    QPointer<HostProgram> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self && self->m_options.startApplication)
                self->m_options.startApplication(self->m_window->view(), self->m_window->appChannel());
        },
        Qt::QueuedConnection);
    return std::nullopt;
}

void HostProgram::applicationDidFinishLaunching() {
    AppDelegate* delegate = m_delegate.get();
    // The window is only ever hidden; hiding it never ends the program.
    QPointer<AppDelegate> weak(delegate);
    m_window->setOnCloseRequest([weak] {
        if (weak) weak->hideWindow();
    });
    delegate->installHandler();
    if (m_instance)
        m_instance->setOnRequest([weak](const InstanceRequest& request) {
            if (weak && request.kind == QLatin1String(SingleInstance::kShow)) weak->showFromOtherInstance();
        });
    m_wake = std::make_unique<WakeWatcher>([weak] {
        if (weak) weak->didWake();
    });
    if (m_options.arguments.contains(QString::fromLatin1(kLoginArgument))) return;
    m_launchShow = m_options.timers->start(m_options.timing.showAtLaunch, [weak] {
        if (weak) weak->showWindow();
    });
}

void HostProgram::watchEngine() {
    QQuickView& view = m_window->view();
    QPointer<HostProgram> self(this);
    connect(&view, &QQuickView::statusChanged, this, [self](QQuickView::Status status) {
        if (!self || status != QQuickView::Error || self->m_engineReported) return;
        self->m_engineReported = true;
        const auto errors = self->m_window->view().errors();
        QString reason = errors.isEmpty() ? QString() : QStringLiteral(": ") + errors.first().toString();
        reason.replace(QLatin1Char('\n'), QLatin1Char(' '));
        hostLog(QStringLiteral("the UI engine did not start") + reason);
    });
}

} // namespace zuvo::host
