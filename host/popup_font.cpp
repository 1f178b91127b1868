#include "host/popup_font.h"

#include <QFontDatabase>
#include <QStringList>

#include "host/assets.h"
#include "host/host_log.h"
#include "zuvo/ui/widgets/engine.h"

namespace zuvo::host {

namespace {

struct FontState {
    bool loaded = false;
    QString family;
    int registrations = 0;
};

FontState& state() {
    static FontState s;
    return s;
}

// Qt 6.4 shows only the default instance of a variable font (Outfit's is Thin), so the popup's two
// weights come from the static files built with the application's typefaces.
const QStringList& fontFiles() {
    static const QStringList files{QStringLiteral("fonts/Outfit-Regular.ttf"),
                                   QStringLiteral("fonts/Outfit-SemiBold.ttf")};
    return files;
}

} // namespace

void PopupFont::load() {
    auto& s = state();
    if (s.loaded) return;
    s.loaded = true;

    QStringList paths;
    for (const auto& file : fontFiles()) {
        const QString path = assetPath(file);
        if (!path.isEmpty()) paths << path;
    }
    if (paths.isEmpty()) {
        hostLog(QStringLiteral("Outfit not found in the app bundle; the popup uses the system font"));
        return;
    }
    QString family;
    for (const auto& path : paths) {
        // The application's own registration of the same file: the window's screens, drawn with the
        // typeface from their first frame, do not change when the popup first shows.
        const int id = addUiFont(path);
        if (id < 0) {
            // Qt gives no reason for a failed registration.
            hostLog(QStringLiteral("could not register Outfit (-1); the popup uses the system font"));
            return;
        }
        ++s.registrations;
        const auto families = QFontDatabase::applicationFontFamilies(id);
        if (family.isEmpty() && !families.isEmpty()) family = families.first();
    }
    s.family = family;
}

QFont PopupFont::font(int size, int weight) {
    load();
    QFont font;
    if (!state().family.isEmpty()) {
        font = QFont(state().family);
        font.setWeight(QFont::Weight(weight));
    } else {
        font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
        font.setWeight(weight >= 600 ? QFont::DemiBold : QFont::Normal);
    }
    // The popup's sizes are points on a screen of the Mac's density: pixels here.
    font.setPixelSize(size);
    return font;
}

QString PopupFont::family() {
    return state().family;
}

int PopupFont::registrations() {
    return state().registrations;
}

void PopupFont::resetForTest() {
    state() = FontState{};
}

} // namespace zuvo::host
