#include "host/test/host_process.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QStandardPaths>

#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {

XServer::XServer() {
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) return;
    // Xvfb picks a free display and writes its number to the given descriptor (its standard output).
    m_xvfb.start(xvfb, {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
    if (!m_xvfb.waitForStarted(10000)) return;
    if (!waitUntil([&] { return m_xvfb.canReadLine() || m_xvfb.state() == QProcess::NotRunning; },
                   std::chrono::seconds(20)))
        return;
    const QString number = QString::fromUtf8(m_xvfb.readLine()).trimmed();
    if (number.isEmpty()) return;
    m_display = QStringLiteral(":") + number;
    m_running = true;
}

XServer::~XServer() {
    for (QProcess* p : {&m_wm, &m_xvfb}) {
        if (p->state() == QProcess::NotRunning) continue;
        p->terminate();
        if (!p->waitForFinished(5000)) {
            p->kill();
            p->waitForFinished(5000);
        }
    }
}

bool XServer::startWindowManager() {
    const QString openbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
    if (openbox.isEmpty()) return false;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    m_wm.setProcessEnvironment(environment);
    m_wm.start(openbox, {"--sm-disable"});
    if (!m_wm.waitForStarted(10000)) return false;
    // The window manager announces itself on the root window once it runs.
    return waitUntil(
        [&] {
            const auto root =
                runTool(QStringLiteral("xprop"), {"-root", "_NET_SUPPORTING_WM_CHECK"}, environment);
            return root && root->contains(QStringLiteral("window id"));
        },
        std::chrono::seconds(20));
}

std::optional<QString> runTool(const QString& program, const QStringList& arguments,
                               const QProcessEnvironment& environment) {
    QProcess p;
    p.setProcessEnvironment(environment);
    p.start(program, arguments);
    if (!p.waitForFinished(20000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(p.readAllStandardOutput());
}

QProcessEnvironment hostEnvironment(const QTemporaryDir& home, const XServer& x) {
    auto environment = QProcessEnvironment::systemEnvironment();
    const QString runtime = home.filePath(QStringLiteral("run"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("DISPLAY"), x.display());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.remove(QStringLiteral("ZUVO_STATE_DIR"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return environment;
}

HostProcess::HostProcess(const QProcessEnvironment& environment, const QStringList& arguments) {
    m_process.setProcessEnvironment(environment);
    m_process.start(QStringLiteral(ZUVO_HOST_TEST_PROGRAM), arguments);
    m_process.waitForStarted(10000);
}

HostProcess::~HostProcess() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void HostProcess::readOut() {
    m_buffer += m_process.readAllStandardOutput();
    m_errors += m_process.readAllStandardError();
    for (qsizetype end; (end = m_buffer.indexOf('\n')) >= 0;) {
        const QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        const auto document = QJsonDocument::fromJson(line);
        if (document.isObject()) m_lines.push_back(document.object());
    }
}

const std::vector<QJsonObject>& HostProcess::lines() {
    readOut();
    return m_lines;
}

std::optional<QJsonObject> HostProcess::waitForLine(const QString& key, const QString& value, int limitMs) {
    std::optional<QJsonObject> found;
    waitUntil(
        [&] {
            for (const auto& line : lines())
                if (line.contains(key) &&
                    (value.isEmpty() || line.value(key).toVariant().toString() == value)) {
                    found = line;
                    return true;
                }
            return false;
        },
        std::chrono::milliseconds(limitMs));
    return found;
}

int HostProcess::count(const QString& method) {
    int n = 0;
    for (const auto& line : lines())
        if (line.value(QStringLiteral("call")).toString() == method) ++n;
    return n;
}

std::optional<QJsonObject> HostProcess::call(const QString& method, const QJsonValue& arguments) {
    const int id = m_nextId++;
    QJsonObject request{{"id", id}, {"method", method}, {"arguments", arguments}};
    m_process.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    return waitForLine(QStringLiteral("answer"), QString::number(id));
}

std::optional<int> HostProcess::waitForExit(int limitMs) {
    if (!waitUntil([&] { return m_process.state() == QProcess::NotRunning; },
                   std::chrono::milliseconds(limitMs)))
        return std::nullopt;
    readOut();
    if (m_process.exitStatus() != QProcess::NormalExit) return std::nullopt;
    return m_process.exitCode();
}

QString HostProcess::standardError() {
    readOut();
    return QString::fromUtf8(m_errors);
}

void HostProcessFixture::SetUp() {
    x = std::make_unique<XServer>();
    if (!x->running()) GTEST_SKIP() << "no X server (Xvfb) here";
    environment = hostEnvironment(home, *x);
}

std::unique_ptr<HostProcess> HostProcessFixture::start(const QStringList& arguments,
                                                       const QProcessEnvironment* env) {
    return std::make_unique<HostProcess>(env ? *env : environment, arguments);
}

std::unique_ptr<HostProcess> HostProcessFixture::running(const QStringList& arguments,
                                                         const QProcessEnvironment* env) {
    auto host = start(arguments, env);
    EXPECT_TRUE(host->waitForLine(QStringLiteral("started"))) << host->standardError().toStdString();
    return host;
}

} // namespace zuvo::test
