#include <QQuickView>

#include "zuvo/shells/program.h"
#include "zuvo/shells/tv/keep_awake.h"
#include "zuvo/ui/tv/tv_app.h"

namespace {

// The TV's platform piece for as long as the program runs: the screen-saver inhibit that answers the
// TV application's asks to keep the screen on (at its start, on resuming, when transfers end). The
// keyboard is read as the remote by the TV application's page stack.
struct TvParts {
    TvParts() {
        zuvo::setTvKeepAwake([this] { awake.keepAwake(); });
    }
    ~TvParts() { zuvo::setTvKeepAwake({}); }
    zuvo::ScreenSaverInhibit awake;
};

} // namespace

// The TV shell: its canvas scaled into a desktop window, driven by the keyboard as a remote.
int main(int argc, char** argv) {
    return zuvo::runShellProgram(zuvo::Shell::tv, {QStringLiteral("Zuvo.Tv"), QStringLiteral("TvAppRoot")},
                                 argc, argv, [](QQuickView&) { return std::make_shared<TvParts>(); });
}
