// The plugin of the module `Zuvo.Widgets`: its types, and the typefaces every screen draws with,
// registered when an engine first imports the module.

#include <QtQml/qqmlextensionplugin.h>

#include "zuvo/app/widgets/register.h"

void qml_register_types_Zuvo_Widgets();

class Zuvo_WidgetsPlugin : public QQmlEngineExtensionPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QQmlEngineExtensionInterface_iid)
public:
    explicit Zuvo_WidgetsPlugin(QObject* parent = nullptr) : QQmlEngineExtensionPlugin(parent) {
        // Keeps the module's type registration in a static link.
        volatile auto registration = &qml_register_types_Zuvo_Widgets;
        Q_UNUSED(registration)
    }
    void initializeEngine(QQmlEngine*, const char*) override { zuvo::loadUiFonts(); }
};

#include "plugin.moc"
