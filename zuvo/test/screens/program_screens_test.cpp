// Each program's screens as its own start-up makes them: the application's entry (`zuvo::main`) in a
// bare window, with this desktop's files behind the native bridge as the programs have them, and a
// paired device that sends a photo. The typefaces registered by earlier tests of this process are
// taken back first, so whatever the screens draw with comes from the start-up alone: every text of
// the first frame is in Outfit (the icons in the icon font), and on the TV the received photo shows
// as a picture in the viewer and on its home tile.

#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include "tools/relay/relay_server.h"
#include "zuvo/app/file_native.h"
#include "zuvo/main/main.h"
#include "zuvo/shells/program.h"
#include "zuvo/test/app_environment.h"
#include "zuvo/test/files.h"
#include "zuvo/test/mac/scripted_host.h"
#include "zuvo/test/screens/shell_roots.h"
#include "zuvo/test/screens/tv_pictures.h"
#include "zuvo/testsupport/screen.h"
#include "zuvo/testsupport/shell.h"
#include "zuvo/ui/mac/channel.h"
#include "zuvo/ui/tv/pairing_screen.h"
#include "zuvo/ui/widgets/theme.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using screentest::Screen;
using test::run;
using test::waitUntil;

// The scene the photo shows: an orange sky over a dark field.
const QColor kProgramPhotoTint("#D0702E");

struct ProgramScreens {
    explicit ProgramScreens(Shell shell) : tv(shell == Shell::tv) {
        // Registered by earlier tests of this process: gone, so only the start-up can bring them.
        QFontDatabase::removeAllApplicationFonts();
        EXPECT_TRUE(relay.listen());
        previousNative = ZuvoNative::instance();
        ZuvoNative::setInstance(std::make_shared<FileNative>(FileNative::Options{}));
        screen = std::make_unique<Screen>(shell == Shell::tv    ? kTvCanvasSize
                                          : shell == Shell::mac ? screentest::kMacSize
                                                                : kPhoneWindowSize);
        // The desktop program hands the application its end of the channel to the host before the
        // start-up; here a scripted host answers on the other end, its window shown.
        if (shell == Shell::mac) {
            host.answer(mac_method::isWindowVisible, true);
            setMacChannel(*screen->view().engine(), host.appEnd());
        }
        // The texts of the first frame that shows any, as it is drawn.
        QObject::connect(screen->window(), &QQuickWindow::frameSwapped, screen->window(), [this] {
            if (firstFrame.empty()) firstFrame = texts();
        });
        // The programs show their window before the start-up.
        screen->show();
        MainOptions options;
        options.shell = shell;
        options.root = test::shellRoot(shell);
        const QString root = home.path() + "/program";
        const QUrl relayUrl = relay.url();
        options.detect = [shell, root, relayUrl]() -> QCoro::Task<ZuvoEnvironment> {
            auto platform = LaunchPlatform::system(shell);
            platform.environment = {{"ZUVO_STATE_DIR", root + "/state"},
                                    {"ZUVO_DOWNLOAD_DIR", root + "/downloads"},
                                    {"ZUVO_RELAY", relayUrl.toString()},
                                    {"ZUVO_DIRECT", "off"}};
            platform.commands = nullptr;
            platform.hostName = [] { return QStringLiteral("den-pc"); };
            co_return co_await ZuvoEnvironment::detect(platform);
        };
        options.tweak = [](AppZuvoConfig& config) { config.backoffUnit = 20ms; };
        run(zuvo::main(screen->view(), options));
        controller = controllerOf(screen->view());
    }
    ~ProgramScreens() {
        // The program's controller lives as long as its window.
        if (controller) run(controller->dispose());
        if (sender) run(sender->dispose());
        screen.reset();
        ZuvoNative::setInstance(previousNative);
    }

    // Every text the window shows, with the family it asks for and the one it is drawn in.
    struct Drawn {
        QString key;
        QString text;
        QString asked;
        QString drawn;
    };
    std::vector<Drawn> texts() {
        std::vector<Drawn> found;
        std::function<void(QQuickItem*)> visit = [&](QQuickItem* item) {
            if (!item->isVisible() || item->opacity() == 0) return;
            const QString text = item->property("text").toString();
            // What draws text (a control's own font is not drawn: its content item is).
            const bool drawsText = item->inherits("QQuickText") || item->inherits("QQuickTextInput") ||
                                   item->inherits("QQuickTextEdit");
            if (drawsText && !text.isEmpty()) {
                const QFont font = item->property("font").value<QFont>();
                found.push_back({item->objectName(), text, font.family(), QFontInfo(font).family()});
            }
            for (auto* child : item->childItems())
                visit(child);
        };
        visit(screen->window()->contentItem());
        return found;
    }
    // Every text is drawn in the family it asks for, which is the theme's face, its tabular twin or
    // the icon font; at least one is in Outfit.
    static void expectOwnFaces(const std::vector<Drawn>& drawn) {
        const QStringList faces = {kFontFamily, kTabularFontFamily, kIconFontFamily};
        int outfit = 0;
        for (const auto& text : drawn) {
            EXPECT_TRUE(faces.contains(text.asked))
                << text.key.toStdString() << " asks for " << text.asked.toStdString();
            EXPECT_EQ(text.drawn, text.asked)
                << text.key.toStdString() << " \"" << text.text.toStdString() << "\"";
            if (text.drawn == kFontFamily) ++outfit;
        }
        EXPECT_GT(outfit, 0) << drawn.size();
    }

    // A device of the same group on the relay, which sends the program a photo written into this
    // test's folder; the item it became in the program's history.
    ReceivedItem receivePhoto(const QString& name) {
        if (!sender) {
            auto environment = std::make_shared<const ZuvoEnvironment>(
                run(test::detectTestEnvironment(home.path() + "/sender", relay.url(), "desk-mac")));
            sender = std::make_unique<ZuvoController>(
                environment, [](AppZuvoConfig& config) { config.backoffUnit = 20ms; });
            run(sender->start());
            pairSender();
        }
        const QString path = home.path() + "/" + name;
        const QByteArray photo = screentest::scenePicture({1280, 720}, kProgramPhotoTint);
        test::writeBytes(path, photo);
        const std::size_t before = controller->history().size();
        sender->sendFiles(
            controller->self().id,
            outgoingFilesOf({SourceFile{path, name, photo.size(), "image/jpeg", std::nullopt, nullptr}}));
        EXPECT_TRUE(waitUntil([&] { return controller->history().size() == before + 1; }, 30s));
        return controller->history().empty() ? ReceivedItem{} : controller->history().front();
    }

    // The TV pairs through the code its screen shows, as a phone scanning it would; the others are
    // paired behind their screens.
    void pairSender() {
        if (!tv) {
            screentest::ShellFixture::pair(*controller, *sender);
            return;
        }
        TvPairingModel* model = nullptr;
        ASSERT_TRUE(waitUntil(
            [&] {
                auto* pairing = screen->find("pairing");
                model = pairing ? pairing->property("model").value<TvPairingModel*>() : nullptr;
                return model && model->hasRun();
            },
            20s));
        const auto result = run(sender->joinFromScan(model->code()));
        EXPECT_TRUE(result.outcome == JoinOutcome::joined || result.outcome == JoinOutcome::granted);
        ASSERT_TRUE(waitUntil([&] { return shown("home"); }, 20s));
    }

    // The window is active, as a TV's is, so keys reach the focused control.
    void key(int qtKey) {
        screen->window()->requestActivate();
        QKeyEvent down(QEvent::KeyPress, qtKey, Qt::NoModifier);
        QGuiApplication::sendEvent(screen->window(), &down);
        QKeyEvent up(QEvent::KeyRelease, qtKey, Qt::NoModifier);
        QGuiApplication::sendEvent(screen->window(), &up);
    }
    bool shown(const QString& key) {
        auto* found = screen->find(key);
        for (QQuickItem* at = found; at; at = at->parentItem())
            if (!at->isVisible() || at->opacity() == 0) return false;
        return found != nullptr;
    }

    bool tv;
    test::TestHome home;
    relay::RelayServer relay;
    std::shared_ptr<ZuvoNative> previousNative;
    std::unique_ptr<Screen> screen;
    ZuvoController* controller = nullptr;
    std::unique_ptr<ZuvoController> sender;
    test::ScriptedHost host;
    std::vector<Drawn> firstFrame;
};

TEST(ProgramScreensTest, EachProgramsFirstFrameIsInItsOwnTypeface) {
    for (const Shell shell : {Shell::mac, Shell::phone, Shell::tv}) {
        const char* name = shell == Shell::tv ? "tv" : shell == Shell::phone ? "phone" : "mac";
        SCOPED_TRACE(name);
        ProgramScreens program(shell);
        ASSERT_TRUE(program.controller);
        ASSERT_TRUE(waitUntil([&] {
            program.screen->window()->update();
            return !program.firstFrame.empty();
        }));
        ProgramScreens::expectOwnFaces(program.firstFrame);
        screentest::checkScreen(*program.screen, QStringLiteral("%1-first-frame").arg(QLatin1String(name)));
    }
}

// The phone and the Mac list a received photo with its kind's icon, drawn in the icon font, and its
// name in Outfit.
TEST(ProgramScreensTest, ThePhoneAndTheMacListAReceivedPhotoInTheirFaces) {
    for (const Shell shell : {Shell::phone, Shell::mac}) {
        SCOPED_TRACE(shell == Shell::phone ? "phone" : "mac");
        ProgramScreens program(shell);
        ASSERT_TRUE(program.controller);
        const auto item = program.receivePhoto("sunset.jpg");
        const QString row = (shell == Shell::phone ? "row-" : "received-") + item.id;
        ASSERT_TRUE(waitUntil([&] { return program.shown(row); }, 20s));
        ProgramScreens::expectOwnFaces(program.texts());
        const QImage picture = screentest::checkScreen(
            *program.screen, shell == Shell::phone ? "phone-received-photo" : "mac-received-photo");
        EXPECT_TRUE(screentest::drawnIn(picture, Screen::boxOf(program.screen->item(row))));
    }
}

// The TV opens a received photo in its viewer, read from the file it saved: the picture shows, not
// the placeholder; back on the home, the photo's tile shows its thumbnail.
TEST(ProgramScreensTest, TheTvShowsAReceivedPhotoAndItsThumbnail) {
    ProgramScreens tv(Shell::tv);
    ASSERT_TRUE(tv.controller);
    const auto item = tv.receivePhoto("sunset.jpg");
    EXPECT_TRUE(QFileInfo(item.target).isFile()) << item.target.toStdString();

    QQuickItem* viewer = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            viewer = tv.screen->find("photo");
            auto* picture = viewer ? viewer->property("currentPicture").value<QQuickItem*>() : nullptr;
            return picture && picture->property("status").toInt() == 1 && picture->opacity() == 1;
        },
        30s));
    EXPECT_FALSE(viewer->property("failed").toBool());
    EXPECT_FALSE(tv.shown("photoFailed"));
    QImage picture = screentest::checkScreen(*tv.screen, "tv-received-photo");
    // The sky's colour above the field, in the middle of the screen.
    EXPECT_TRUE(screentest::holds(picture, QRect(380, 300, 200, 40), kProgramPhotoTint, 30));
    ProgramScreens::expectOwnFaces(tv.texts());

    tv.key(Qt::Key_Escape);
    const QString tile = "recent-" + item.id;
    ASSERT_TRUE(waitUntil(
        [&] {
            return tv.shown("home") && tv.screen->find(tile) &&
                   tv.screen->item(tile)->property("pictureShown").toBool();
        },
        30s));
    auto* thumbnail = tv.screen->item(tile)->findChild<QQuickItem*>("recentPicture");
    ASSERT_TRUE(thumbnail);
    picture = screentest::checkScreen(*tv.screen, "tv-received-thumbnail");
    EXPECT_TRUE(screentest::holds(picture, Screen::boxOf(thumbnail), kProgramPhotoTint, 30));
    EXPECT_FALSE(tv.shown("recentPlaceholder"));
}

} // namespace
} // namespace zuvo
