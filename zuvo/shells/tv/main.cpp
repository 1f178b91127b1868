#include <QQuickView>

#include "zuvo/shells/program.h"
#include "zuvo/shells/tv/keep_awake.h"
#include "zuvo/ui/tv/keys.h"
#include "zuvo/ui/tv/tv_app.h"

namespace {

// The TV's platform pieces for as long as the program runs: the screen-saver inhibit that answers the
// TV application's asks to keep the screen on (at its start, on resuming, when transfers end), and
// the keyboard as the remote, whose keys the TV's screens take from the filter.
struct TvParts {
    explicit TvParts(QQuickView& view) {
        zuvo::setTvKeepAwake([this] { awake.keepAwake(); });
        view.installEventFilter(&keys);
    }
    ~TvParts() { zuvo::setTvKeepAwake({}); }
    zuvo::ScreenSaverInhibit awake;
    zuvo::TvKeyFilter keys;
};

} // namespace

// The TV shell: its canvas scaled into a desktop window, driven by the keyboard as a remote.
int main(int argc, char** argv) {
    return zuvo::runShellProgram(zuvo::Shell::tv, argc, argv,
                                 [](QQuickView& view) { return std::make_shared<TvParts>(view); });
}
