#include "zuvo/app/widgets/register.h"

#include <QFontDatabase>
#include <QQmlEngine>
#include <QtQml/qqml.h>

#include "zuvo/app/log.h"
#include "zuvo/app/widgets/cards.h"
#include "zuvo/app/widgets/dialogs.h"
#include "zuvo/app/widgets/qr.h"
#include "zuvo/app/widgets/rows_model.h"
#include "zuvo/app/widgets/scope.h"
#include "zuvo/app/widgets/theme.h"
#include "zuvo/ui/links/link_create.h"
#include "zuvo/ui/links/links_view.h"
#include "zuvo/ui/phone/phone.h"
#include "zuvo/ui/tv/controls.h"
#include "zuvo/ui/tv/photo_viewer.h"

namespace zuvo {

QStringList uiFontFiles() {
    QStringList files;
    for (const char* family : {"Outfit", "OutfitTabular"})
        for (const char* style : {"Regular", "Medium", "SemiBold", "Bold"})
            files << QStringLiteral(":/assets/fonts/%1-%2.ttf")
                         .arg(QLatin1String(family), QLatin1String(style));
    files << QStringLiteral(":/assets/fonts/MaterialIcons-Regular.ttf");
    return files;
}

void registerUi() {
    static bool done = false;
    if (done) return;
    done = true;

    for (const auto& file : uiFontFiles())
        if (QFontDatabase::addApplicationFont(file) < 0) qCWarning(lcApp) << "cannot load font" << file;

    const char* uri = "Zuvo";
    // One instance per engine, owned by it.
    qmlRegisterSingletonType<ZuvoThemes>(uri, 1, 0, "ZuvoTheme",
                                         [](QQmlEngine*, QJSEngine*) -> QObject* { return new ZuvoThemes; });
    qmlRegisterSingletonType<ZuvoPalette>(
        uri, 1, 0, "ZuvoPalette", [](QQmlEngine*, QJSEngine*) -> QObject* { return new ZuvoPalette; });
    qmlRegisterAnonymousType<ZuvoTheme>(uri, 1);
    qmlRegisterType<ZuvoThemeRoot>(uri, 1, 0, "ZuvoThemeRoot");
    qmlRegisterUncreatableType<ZuvoScaleType>(uri, 1, 0, "ZuvoScale",
                                              QStringLiteral("ZuvoScale only has attached properties"));
    qmlRegisterType<ZuvoScope>(uri, 1, 0, "ZuvoScope");
    qmlRegisterType<LifecycleBinder>(uri, 1, 0, "LifecycleBinder");
    qmlRegisterType<TransferCardModel>(uri, 1, 0, "TransferCardModel");
    qmlRegisterType<FailedSendCardModel>(uri, 1, 0, "FailedSendCardModel");
    qmlRegisterType<QrImage>(uri, 1, 0, "QrImage");
    qmlRegisterType<PairingCountdown>(uri, 1, 0, "PairingCountdown");
    qmlRegisterType<DialogFocusReturn>(uri, 1, 0, "DialogFocusReturn");
    qmlRegisterUncreatableType<DialogAnswer>(uri, 1, 0, "DialogAnswer",
                                             QStringLiteral("made by the dialog's opener"));
    qmlRegisterUncreatableType<RowsModel>(uri, 1, 0, "RowsModel", QStringLiteral("made by the views"));
    qmlRegisterType<LinkHost>(uri, 1, 0, "LinkHost");
    qmlRegisterType<LinksModel>(uri, 1, 0, "LinksModel");
    qmlRegisterType<Utf16Limit>(uri, 1, 0, "Utf16Limit");
    qmlRegisterUncreatableType<LinkResult>(uri, 1, 0, "LinkResult",
                                           QStringLiteral("a finished link is made by the creation flow"));
    // The QML component of Zuvo.Links carries the flow's name; its state is made by the shell's page.
    qmlRegisterAnonymousType<LinkCreateFlow>(uri, 1);
    registerPhoneTypes();
    registerTvTypes();
    qmlRegisterUncreatableType<ZuvoController>(uri, 1, 0, "ZuvoController",
                                               QStringLiteral("the controller is made by the start-up"));
}

} // namespace zuvo

namespace zuvo {

void prepareEngine(QQmlEngine& engine) {
    const QString path = QStringLiteral("qrc:/qt/qml");
    if (!engine.importPathList().contains(path)) engine.addImportPath(path);
    // Received pictures, as the TV's screens show them.
    addContentImageProvider(engine);
}

} // namespace zuvo
