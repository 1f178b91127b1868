#pragma once

// A private 1440 x 900 X server for the host as a process, driven with xdotool as a user would, with
// trayer as the tray when a test wants one.

#include <QJsonArray>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "host/test/host_process.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {
namespace host_test {

// trayer's first icon, and the window's place under it and without a tray, in Qt's coordinates.
inline const QRect kIcon(1417, 1, 22, 22);
inline const QRect kUnderIcon(1052, 29, 380, 560);
inline const QRect kTopRight(1048, 6, 380, 560);

struct Desktop : HostProcessFixture {
    void SetUp() override {
        screenSize = {1440, 900};
        HostProcessFixture::SetUp();
        if (IsSkipped()) return;
        if (QStandardPaths::findExecutable("xdotool").isEmpty()) GTEST_SKIP() << "no xdotool";
    }

    // Clicks `button` at (x, y) and, for a button the click monitor counts, waits until the host has
    // handled it.
    void clickAt(HostProcess& host, int button, QPoint at) {
        const std::size_t from = host.lines().size();
        // No --sync: it waits for the pointer to move, which never comes when it is there already. The
        // server handles the move before the click all the same.
        xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click",
                 QString::number(button)});
        if (button < 4 || button > 7) {
            ASSERT_TRUE(host.waitForLineFrom(from, "click", QString::number(button))) << "button " << button;
        }
    }
    static bool visible(HostProcess& host) {
        const auto answer = host.call(mac_method::isWindowVisible);
        return answer && answer->value("value") == QJsonValue(true);
    }
    // The first viewable window `search` finds, once there is one (a search can fail now and then
    // when a window goes away during it: it is repeated).
    QString findWindow(const QStringList& search) {
        QString id;
        waitUntil([&] {
            id = visibleWindows(search, environment).value(0);
            return !id.isEmpty();
        });
        return id;
    }
    // The host's visible main window, and its rectangle.
    QString mainWindowId() { return findWindow({"--name", "^zuvo$"}); }
    std::optional<QRect> mainWindow() {
        std::optional<QRect> rect;
        waitUntil([&] {
            const QString id = mainWindowId();
            rect = id.isEmpty() ? std::nullopt : windowRect(id, environment);
            return rect.has_value();
        });
        return rect;
    }
    // The status icon as the host sees it, once the tray has taken it in.
    QJsonObject trayIcon(HostProcess& host) {
        QJsonObject tray;
        QRect before;
        waitUntil(
            [&] {
                const auto answer = host.local("tray");
                if (!answer) return false;
                tray = answer->value("value").toObject();
                // Until the tray has embedded it, the icon is a window of its own at the screen's origin;
                // once embedded, the tray may still move it while it lays itself out, so the place counts
                // when two answers a moment apart agree.
                const QRect now = rectOf(tray);
                const bool placed =
                    tray.value("visible").toBool() && !now.isEmpty() && now.topLeft() != QPoint();
                const bool settled = placed && now == before;
                before = placed ? now : QRect();
                if (!settled) spinFor(std::chrono::milliseconds(150));
                return settled;
            },
            std::chrono::seconds(20));
        return tray;
    }
    static QRect rectOf(const QJsonObject& tray) {
        const QJsonArray g = tray.value("geometry").toArray();
        return {g.at(0).toInt(), g.at(1).toInt(), g.at(2).toInt(), g.at(3).toInt()};
    }
};

struct DesktopWithTray : Desktop {
    void SetUp() override {
        Desktop::SetUp();
        if (IsSkipped()) return;
        if (!x->startTray()) GTEST_SKIP() << "no tray (trayer)";
    }
};

} // namespace host_test
using host_test::Desktop;
using host_test::DesktopWithTray;
} // namespace zuvo::test
