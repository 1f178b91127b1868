// The plugin of the module `Zuvo.Tv`: its types, and what the TV's screens need of an engine (the
// image provider of received pictures, "image://content/..."), added by the programs' start-up
// (`prepareEngine`) to every engine of a program that links the module.

#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>

#include "zuvo/ui/tv/pages.h"
#include "zuvo/ui/tv/photo_viewer.h"

void qml_register_types_Zuvo_Tv();

class Zuvo_TvPlugin : public QQmlEngineExtensionPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QQmlEngineExtensionInterface_iid)
public:
    explicit Zuvo_TvPlugin(QObject* parent = nullptr) : QQmlEngineExtensionPlugin(parent) {
        // Keeps the module's type registration in a static link.
        volatile auto registration = &qml_register_types_Zuvo_Tv;
        Q_UNUSED(registration)
    }
    void initializeEngine(QQmlEngine* engine, const char*) override {
        // Values the TV's screens pass through queued signals and QVariant.
        qRegisterMetaType<zuvo::ReceivedItem>();
        qRegisterMetaType<std::vector<zuvo::ReceivedItem>>();
        qRegisterMetaType<std::shared_ptr<zuvo::IncomingOffer>>();
        zuvo::addContentImageProvider(*engine);
    }
};

#include "plugin.moc"
