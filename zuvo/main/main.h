#pragma once

// The application library's entry: run once by the host with the view it made. It detects the launch
// environment, creates the controller and awaits its start, then shows the root the program names (a
// type of its shell's module, drawn in the shared frame: the lifecycle binder around the scope). Any
// failure on the way shows the start-up error screen instead, for good: nothing retries, and a
// controller that failed to start is left as it is. The program links its shell's modules (their
// plugins); the entry imports none of them.

#include <exception>
#include <functional>

#include <QString>

#include <qcoro/qcorotask.h>

#include "zuvo/app/controller.h"
#include "zuvo/app/environment.h"
#include "zuvo/ui/widgets/engine.h"

class QQuickView;

namespace zuvo {

struct MainOptions {
    // The shell of the program: the host runs mac, `zuvo-phone` phone and `zuvo-tv` tv.
    Shell shell = Shell::mac;
    // The shell's root that the program shows once started, a type of that shell's module
    // (`{"Zuvo.Tv", "TvAppRoot"}`): the entry knows no shell.
    QmlType root;
    // Detection; the system's for `shell` when unset.
    std::function<QCoro::Task<ZuvoEnvironment>()> detect;
    // Handed to the controller (tests shorten its timers).
    ZuvoController::ConfigTweak tweak;
    // Told the start-up error screen's whole message (`startupErrorText`) when it is shown.
    std::function<void(const QString& message)> onFailure;
};

// What a start that failed tells the person: the failure as a sentence, and whether opening zuvo
// again may help (a hold-up that passes may; a setting or a file in the way stays as it is).
struct StartupFailure {
    QString text;
    bool mayPass = false;
};

// The first line of the start-up error screen; the advice follows it only when opening zuvo again may
// help, and the failure's text comes after a blank line.
inline constexpr const char* kStartupErrorHeading = "zuvo could not start.";
inline constexpr const char* kStartupAgainAdvice = "Close it and open it again.";

// The failure as the start-up error screen tells it: a bad launch variable gives its message and, on
// the next line, the refused value; a file-system failure says what zuvo could not do with which file
// or folder, and why.
StartupFailure startupFailure(std::exception_ptr failure);

// The whole message of the start-up error screen for a failure.
QString startupErrorText(const StartupFailure& failure);

// The controller the view shows, once `main` has shown the application (null before, and after a
// failed start).
ZuvoController* controllerOf(const QQuickView& view);

QCoro::Task<void> main(QQuickView& view, MainOptions options);

} // namespace zuvo
