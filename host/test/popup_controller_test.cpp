// The received popup's state machine on a clock moved by hand, with a recording panel and thumbnails
// answered when the test says; the desktop thumbnails against real files.

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "host/popup_controller.h"
#include "host/popup_panel.h"
#include "host/popup_thumbnails.h"
#include "host/popup_view.h"
#include "host/test/host_process.h"

namespace zuvo::test {
namespace {

using namespace std::chrono_literals;
using host::ReceivedPopupContent;
using host::ReceivedPopupController;

// One recorded call of `animate`. An empty `frame` means the call changed only the opacity;
// `alpha` is the target value, so 0.0 marks a fade-out and 1.0 a slide-in or a return from a fade.
struct Animation {
    std::optional<QRectF> frame;
    double alpha;
    Millis duration;
};

// Records what the controller asks of the window; animations end on the test's clock.
class RecordingPanel : public host::PopupPanel {
public:
    // The panel shares the clock with the controller and the thumbnails, so one `advance` moves
    // delays, animations and answers together and in a fixed order.
    explicit RecordingPanel(std::shared_ptr<ManualTimers> timers) : timers_(std::move(timers)) {}

    host::ReceivedPopupView* view() override { return &view_; }
    void setFrame(const QRectF& frame) override {
        frame_ = frame;
        frames.append(frame);
    }
    void setAlpha(double alpha) override { alpha_ = alpha; }
    void orderFront() override { onScreen = true; }
    void orderOut() override { onScreen = false; }
    // The call is recorded at once, but the target frame and opacity are applied only when the
    // duration has passed on the manual clock. Until then `frame()` and `alpha()` still return the
    // starting values. Assigning `running_` drops the previous timer along with its `done`, so a
    // cancelled fade can't order the panel out later.
    void animate(std::optional<QRectF> frame, double alpha, Millis duration, const QEasingCurve&,
                 std::function<void()> done) override {
        animations.append({frame, alpha, duration});
        running_ = timers_->start(duration, [this, frame, alpha, done = std::move(done)] {
            if (frame) frame_ = *frame;
            alpha_ = alpha;
            if (done) done();
        });
    }
    QPointF pointer() const override { return pointerAt; }

    double alpha() const { return alpha_; }
    QRectF frame() const { return frame_; }

    bool onScreen = false;
    // Far outside the screen, so a popup starts counting down unless a test first moves the
    // pointer over it.
    QPointF pointerAt{-1000, -1000};
    // Holds the frames placed directly with `setFrame`. The end frame of an animation isn't added
    // here, which lets a test tell the start of a slide from its target in `animations`.
    QList<QRectF> frames;
    QList<Animation> animations;

private:
    std::shared_ptr<ManualTimers> timers_;
    host::ReceivedPopupView view_;
    QRectF frame_;
    double alpha_ = 1;
    Subscription running_; // a new animation stops the running one, which then never completes
};

// Thumbnails answered after a delay set per path, or held until the test releases them.
class FakeThumbnails : public host::ThumbnailService {
public:
    explicit FakeThumbnails(std::shared_ptr<ManualTimers> timers) : timers_(std::move(timers)) {}

    void request(const QString& path, QSize, std::function<void(std::optional<QImage>)> done) override {
        requested << path;
        // Success is decided when the request arrives, not when the answer is sent, so a test must
        // fill `good` before it calls `show`.
        const bool ok = good.contains(path);
        if (hold) {
            held.push_back([done, ok] { done(ok ? std::optional<QImage>(image()) : std::nullopt); });
            return;
        }
        // The subscription has to be kept, since dropping it would cancel the timer. Nothing here
        // is cancelled when the popup goes away, so a late answer still reaches the controller,
        // which must ignore it by itself.
        pending.push_back(
            timers_->start(delay, [done, ok] { done(ok ? std::optional<QImage>(image()) : std::nullopt); }));
    }

    static QImage image() {
        QImage i(200, 100, QImage::Format_ARGB32);
        i.fill(Qt::darkGreen);
        return i;
    }

    QStringList good;
    QStringList requested;
    Millis delay = 200ms;
    bool hold = false;
    std::vector<std::function<void()>> held;

private:
    std::shared_ptr<ManualTimers> timers_;
    std::vector<Subscription> pending;
};

// A screen of 1440 x 900 whose visible area ends at 875: in upward coordinates the 25 points above
// that are the menu bar.
host::Screens macScreen() {
    return {{{QRectF(0, 0, 1440, 900), QRectF(0, 0, 1440, 875), 2.0}}, 0};
}

// The right edge lines up with the anchor's: 1200 + 24 = 1224, and 1224 - 340 = 884. The top is 6
// below the anchor's lower edge: 876 - 6 = 870, and 870 - 100 = 770 is the bottom, because y grows
// upward.
const QRectF kFrame(884, 770, 340, 100); // under an anchor at (1200, 876, 24, 24)

// Builds a controller on fakes. Some tests call `SetUp` again to get a fresh controller in
// mid-test; the clock, the thumbnails with their settings, and the `opened` and `revealed` lists
// carry over from the first part.
struct PopupControllerTest : ::testing::Test {
    QTemporaryDir dir;
    std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
    std::shared_ptr<FakeThumbnails> thumbnails = std::make_shared<FakeThumbnails>(timers);
    // Not owned: the controller holds the panel. It is null until the controller first calls
    // `makePanel`, and after a repeated `SetUp` it must not be used until a new panel has been
    // made.
    RecordingPanel* panel = nullptr;
    std::unique_ptr<ReceivedPopupController> popup;
    QStringList opened;
    QStringList revealed;

    void SetUp() override {
        ReceivedPopupController::Platform platform;
        platform.timers = timers;
        platform.makePanel = [this] {
            auto made = std::make_unique<RecordingPanel>(timers);
            panel = made.get();
            return made;
        };
        platform.thumbnails = thumbnails;
        platform.screens = macScreen;
        popup = std::make_unique<ReceivedPopupController>(std::move(platform));
        popup->anchor = [] { return std::optional<QRectF>(QRectF(1200, 876, 24, 24)); };
        popup->onOpen = [this](const QString& id) { opened << id; };
        popup->onReveal = [this](const QString& id) { revealed << id; };
    }

    // Creates an empty file. Its existence is enough, because the controller skips missing
    // previews while the fake thumbnails look only at the path.
    QString file(const QString& name) {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        return path;
    }

    ReceivedPopupContent content(const QString& title, QStringList previews = {}, double seconds = 12) {
        ReceivedPopupContent c;
        c.id = QStringLiteral("T-") + title;
        c.title = title;
        c.subtitle = QStringLiteral("From Pocket");
        c.previews = std::move(previews);
        c.seconds = seconds;
        return c;
    }

    // A popup on screen and counting, with no preview to wait for.
    void presentCounting(double seconds = 12) {
        // A failed ASSERT leaves only this helper, not the test that called it. With no previews
        // the popup is presented inside `show`, so the countdown is already running during the 220
        // ms below.
        ASSERT_EQ(popup->show(content(QStringLiteral("first"), {}, seconds)), QStringLiteral("shown"));
        ASSERT_TRUE(popup->presented());
        timers->advance(220ms); // the slide-in ends
    }

    void advance(Millis d) { timers->advance(d); }
    // Counts fade-outs that were started, whether or not they ran to their end, so a second
    // dismissal that restarted the fade would show up as 2.
    int fades() const {
        int n = 0;
        for (const auto& a : panel->animations)
            if (a.alpha == 0.0) ++n;
        return n;
    }
};

TEST_F(PopupControllerTest, PresentationWaitsForTheDelayOrTheFirstPreview) {
    // No preview on disk: presented before show returns, sliding in from 8 above its place.
    EXPECT_EQ(popup->show(content(QStringLiteral("a"), {dir.filePath(QStringLiteral("gone.jpg"))})),
              QStringLiteral("shown"));
    EXPECT_TRUE(popup->presented());
    EXPECT_TRUE(panel->onScreen);
    // Higher by 8 in upward coordinates: the bottom edge starts at 778 and slides down to 770.
    EXPECT_EQ(panel->frames.first(), kFrame.translated(0, 8));
    EXPECT_EQ(panel->animations.first().frame, kFrame);
    EXPECT_EQ(panel->animations.first().duration, 220ms);
    EXPECT_TRUE(popup->thumbnailSource().startsWith(QStringLiteral("icon:")));
}

TEST_F(PopupControllerTest, PresentedWhenAThumbnailIsReadyOrAfterTheDelay) {
    const QString photo = file(QStringLiteral("photo.jpg"));
    thumbnails->good << photo;
    popup->show(content(QStringLiteral("a"), {photo}));
    // One millisecond short of the fake's 200 ms answer. The same pairing of a near miss and a
    // last 1 ms pins the exact moment in the tests below.
    advance(199ms);
    EXPECT_FALSE(popup->presented());
    advance(1ms);
    EXPECT_TRUE(popup->presented()) << "the thumbnail at 0.2 s presents it";
    EXPECT_EQ(popup->thumbnailSource(), QStringLiteral("preview-fill:") + photo);

    // A slow thumbnail: the 0.6 s delay presents first, and the thumbnail replaces the icon in place.
    SetUp();
    thumbnails->delay = 2000ms;
    popup->show(content(QStringLiteral("b"), {photo}));
    advance(599ms);
    EXPECT_FALSE(popup->presented());
    advance(1ms);
    EXPECT_TRUE(popup->presented());
    EXPECT_TRUE(popup->thumbnailSource().startsWith(QStringLiteral("icon:")));
    // 600 + 1400 = 2000 ms since `show`, the moment of the slow answer. The popup is already on
    // screen, so only the picture changes.
    advance(1400ms);
    EXPECT_EQ(popup->thumbnailSource(), QStringLiteral("preview-fill:") + photo);
}

TEST_F(PopupControllerTest, OnlyTheLastOfTwoPendingShowsIsPresented) {
    const QString photo = file(QStringLiteral("photo.jpg"));
    thumbnails->delay = 5000ms;
    EXPECT_EQ(popup->show(content(QStringLiteral("first"), {photo})), QStringLiteral("shown"));
    advance(400ms);
    EXPECT_EQ(popup->show(content(QStringLiteral("second"), {photo})), QStringLiteral("shown"));
    // The clock is now at 400 + 599 = 999 ms. The first call would have presented at 600 ms, so
    // the second must have cancelled it; its own delay ends at 1000 ms.
    advance(599ms);
    EXPECT_FALSE(popup->presented()) << "the first call's presentation lapsed";
    advance(1ms);
    EXPECT_TRUE(popup->presented());
    EXPECT_EQ(popup->content()->title, QStringLiteral("second"));
    EXPECT_EQ(panel->view()->titleLabel()->text(), QStringLiteral("second"));
    EXPECT_EQ(panel->animations.size(), 1);
}

TEST_F(PopupControllerTest, HiddenBeforeTheDelayIsNeverPresented) {
    const QString photo = file(QStringLiteral("photo.jpg"));
    thumbnails->delay = 300ms;
    popup->show(content(QStringLiteral("a"), {photo}));
    advance(100ms);
    popup->dismiss(QStringLiteral("hidden"));
    // Runs past both the thumbnail's answer at 300 ms and the presentation delay at 600 ms.
    advance(10s);
    EXPECT_FALSE(popup->presented());
    EXPECT_FALSE(panel->onScreen);
    // A popup that was dismissed before it was presented leaves no close reason behind.
    EXPECT_EQ(popup->lastClose(), QStringLiteral("none"));
    EXPECT_TRUE(popup->thumbnailSource().startsWith(QStringLiteral("icon:")))
        << "a late thumbnail changes nothing";
}

TEST_F(PopupControllerTest, ReplacedInPlaceWhileCounting) {
    presentCounting();
    advance(5s);
    const int animationsBefore = int(panel->animations.size());
    // The anchor is asked again on each replacement. It moves 200 to the left, and so does the
    // frame: 884 - 200 = 684.
    popup->anchor = [] { return std::optional<QRectF>(QRectF(1000, 876, 24, 24)); };
    EXPECT_EQ(popup->show(content(QStringLiteral("second"), {}, 5)), QStringLiteral("replaced"));
    EXPECT_EQ(panel->view()->titleLabel()->text(), QStringLiteral("second"));
    EXPECT_EQ(panel->frame(), QRectF(684, 770, 340, 100)) << "moved at once";
    EXPECT_EQ(int(panel->animations.size()), animationsBefore) << "without animation";
    // The new seconds count from the replacement. The first popup had 12 - 5.22 = 6.78 s left, so
    // a deadline that was merely kept would close it later than the 5 s checked here.
    EXPECT_EQ(*popup->deadline(), timers->now() + 5000);
    advance(4999ms);
    EXPECT_FALSE(popup->fadingOut());
    advance(1ms);
    EXPECT_TRUE(popup->fadingOut());
    EXPECT_EQ(popup->lastClose(), QStringLiteral("timeout"));
    advance(250ms);
    EXPECT_FALSE(panel->onScreen);
    EXPECT_FALSE(popup->presented());
}

TEST_F(PopupControllerTest, ReplacedWhileFadingComesBack) {
    presentCounting();
    popup->dismiss(QStringLiteral("close"));
    advance(100ms);
    EXPECT_EQ(popup->show(content(QStringLiteral("second"))), QStringLiteral("replaced"));
    EXPECT_EQ(panel->animations.last().alpha, 1.0);
    EXPECT_EQ(panel->animations.last().duration, 150ms);
    // Long enough to pass the 250 ms end of the old fade, 150 ms away, as well as the end of the
    // new animation.
    advance(1s);
    EXPECT_TRUE(panel->onScreen) << "the cancelled fade does not order the panel out";
    EXPECT_DOUBLE_EQ(panel->alpha(), 1.0);
    EXPECT_TRUE(popup->counting());
}

// The time left is 12 s minus the time already counted, but at least 4 s once the pointer leaves.
// Hovering after 11 s leaves 1 s, raised to 4; hovering after 3 s leaves 9 s, kept as it is. The
// 10 s spent hovering cost nothing.
TEST_F(PopupControllerTest, HoveringPausesAndLeavingGivesAtLeastFourSeconds) {
    struct Case {
        Millis hoveredAfter;
        Millis closesAfterLeaving;
    };
    for (const Case c : {Case{11s, 4s}, Case{3s, 9s}}) {
        SetUp();
        presentCounting();
        // `presentCounting` has already used 220 ms of the countdown, which starts at presentation
        // and not at the end of the slide.
        advance(c.hoveredAfter - 220ms);
        popup->setHovering(true);
        // `isVisibleTo` tells whether the button would show if the view did. The recording panel
        // never shows its view, so plain `isVisible` would be false in both states.
        EXPECT_TRUE(panel->view()->closeButton()->isVisibleTo(panel->view()));
        EXPECT_FALSE(popup->counting());
        advance(10s);
        popup->setHovering(false);
        EXPECT_FALSE(panel->view()->closeButton()->isVisibleTo(panel->view()));
        advance(c.closesAfterLeaving - 1ms);
        EXPECT_FALSE(popup->fadingOut()) << c.hoveredAfter.count();
        advance(1ms);
        EXPECT_TRUE(popup->fadingOut()) << c.hoveredAfter.count();
    }
}

TEST_F(PopupControllerTest, PointerAlreadyOverThePopupAtPresentation) {
    // This first popup exists only to have the panel made, so that its pointer can be placed
    // before the real presentation.
    popup->show(content(QStringLiteral("warm-up")));
    panel->pointerAt = kFrame.center();
    popup->dismiss(QStringLiteral("hidden"));
    advance(250ms);
    ASSERT_FALSE(popup->presented());

    popup->show(content(QStringLiteral("a"), {}, 12));
    EXPECT_TRUE(popup->hovering());
    EXPECT_TRUE(panel->view()->closeButton()->isVisibleTo(panel->view()));
    EXPECT_FALSE(popup->counting());
    advance(60s);
    EXPECT_FALSE(popup->fadingOut());
    // The countdown had not begun under the pointer, so leaving starts the full 12 s: 11999 ms and
    // then 1 ms.
    popup->setHovering(false);
    advance(11999ms);
    EXPECT_FALSE(popup->fadingOut());
    advance(1ms);
    EXPECT_TRUE(popup->fadingOut());
}

TEST_F(PopupControllerTest, ActionsAndDismissals) {
    // Open on a counting popup: onOpen with the id, then a fade for "open". A map without an id gives
    // a fresh upper-case UUID, which is what onOpen receives.
    ASSERT_EQ(popup->show(ReceivedPopupContent::fromArguments(QVariantMap{})), QStringLiteral("shown"));
    const QString id = popup->content()->id;
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$"))
                    .match(id)
                    .hasMatch());
    panel->view()->openButton()->click();
    EXPECT_EQ(opened, QStringList{id});
    EXPECT_TRUE(popup->fadingOut());
    EXPECT_EQ(popup->lastClose(), QStringLiteral("open"));

    // During the fade: Open does nothing, a second dismissal starts no second fade.
    panel->view()->openButton()->click();
    panel->view()->revealButton()->click();
    EXPECT_EQ(opened.size(), 1);
    EXPECT_TRUE(revealed.isEmpty());
    popup->dismiss(QStringLiteral("hidden"));
    // The first dismissal wins: it keeps its running fade and its reason, and the later "hidden"
    // is dropped.
    EXPECT_EQ(fades(), 1);
    EXPECT_EQ(popup->lastClose(), QStringLiteral("open"));
    advance(250ms);
    EXPECT_FALSE(panel->onScreen);

    // Show in Finder and the close button.
    popup->show(content(QStringLiteral("b")));
    panel->view()->revealButton()->click();
    EXPECT_EQ(revealed, QStringList{QStringLiteral("T-b")});
    EXPECT_EQ(popup->lastClose(), QStringLiteral("reveal"));
    advance(250ms);
    popup->show(content(QStringLiteral("c")));
    panel->view()->closeButton()->click();
    EXPECT_EQ(popup->lastClose(), QStringLiteral("close"));
    // One open and one reveal in the whole test: the close button calls neither callback.
    EXPECT_EQ(opened.size() + revealed.size(), 2);
}

TEST_F(PopupControllerTest, ANewBatchDuringAFadeCountsDownEvenIfThePointerLeftMeanwhile) {
    presentCounting();
    panel->pointerAt = kFrame.center();
    popup->setHovering(true);
    panel->view()->openButton()->click(); // the fade begins with the pointer over the popup
    ASSERT_TRUE(popup->fadingOut());
    panel->pointerAt = QPointF(10, 10); // it leaves during the fade, which ignores it
    popup->setHovering(false);
    // Replacing asks the panel for the pointer again. Were the hover state from before the fade
    // kept, the countdown would stay paused with no leave event to come.
    EXPECT_EQ(popup->show(content(QStringLiteral("next"), {}, 5)), QStringLiteral("replaced"));
    EXPECT_FALSE(popup->hovering());
    EXPECT_FALSE(panel->view()->closeButton()->isVisibleTo(panel->view()));
    advance(4999ms);
    EXPECT_FALSE(popup->fadingOut());
    advance(1ms);
    EXPECT_TRUE(popup->fadingOut()) << "closes after the new seconds";
    EXPECT_EQ(popup->lastClose(), QStringLiteral("timeout"));
}

TEST_F(PopupControllerTest, PreviewsAreTriedInOrderUntilOneWorks) {
    const QString broken = file(QStringLiteral("broken.jpg"));
    const QString page = file(QStringLiteral("report.pdf"));
    const QString photo = file(QStringLiteral("photo.png"));
    thumbnails->good << page << photo;
    popup->show(
        content(QStringLiteral("a"), {dir.filePath(QStringLiteral("gone.png")), broken, page, photo}));
    // The previews are asked one after another: `broken` fails at 200 ms, then `page` is asked and
    // succeeds at 400 ms, which presents the popup. `photo` is not reached.
    advance(600ms);
    EXPECT_EQ(thumbnails->requested, (QStringList{broken, page}))
        << "missing skipped, stops at the first success";
    EXPECT_EQ(popup->thumbnailSource(), QStringLiteral("preview-page:") + page);
    EXPECT_EQ(panel->view()->thumb()->style(), host::PopupThumbView::Style::page);

    // A thumbnail that completes after the popup was dismissed changes nothing.
    SetUp();
    thumbnails->hold = true;
    thumbnails->good << photo;
    popup->show(content(QStringLiteral("b"), {photo}));
    popup->dismiss(QStringLiteral("hidden"));
    ASSERT_EQ(thumbnails->held.size(), 1u);
    // Delivers the successful answer by hand after the dismissal, so the controller has to
    // recognise that it belongs to a popup that is gone.
    thumbnails->held.front()();
    EXPECT_TRUE(popup->thumbnailSource().startsWith(QStringLiteral("icon:")));
    EXPECT_FALSE(popup->presented());
}

// ---- The desktop's thumbnails ----

std::optional<QImage> thumbnailOf(host::ThumbnailService& service, const QString& path) {
    // Two levels, because "no thumbnail" is an answer too: the outer optional tells whether the
    // callback has run, the inner one whether it brought an image.
    std::optional<std::optional<QImage>> answer;
    service.request(path, QSize(288, 288), [&](std::optional<QImage> image) { answer = std::move(image); });
    // Waits with the event loop running, so an answer delivered through events can arrive. A
    // timeout fails the test and returns an empty result.
    EXPECT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, scaledMs(20s)));
    return answer ? *answer : std::nullopt;
}

// The checksum a PNG chunk ends with, computed bit by bit from the lowest bit up. Empty input
// gives 0.
quint32 crc32(const QByteArray& bytes) {
    quint32 crc = 0xFFFFFFFFu;
    for (char c : bytes) {
        // `char` may be signed; without the cast a byte above 0x7F would be sign-extended and
        // disturb the upper 24 bits.
        crc ^= quint8(c);
        // `0u - (crc & 1u)` is all ones when the lowest bit is set and 0 otherwise, so the
        // constant is mixed in only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

QByteArray bigEndian(quint32 v) {
    const char bytes[] = {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
    // The explicit length matters: small values start with zero bytes, which would otherwise end
    // the string. 23 becomes 00 00 00 17.
    return QByteArray(bytes, 4);
}

// A thumbnail as the desktop's thumbnailers write it: a PNG whose "Thumb::MTime" text chunk records the
// file's modification time.
bool writeCacheThumbnail(const QString& path, qint64 mtime) {
    QImage thumb(128, 128, QImage::Format_ARGB32);
    thumb.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!thumb.save(&buffer, "PNG")) return false;
    const QByteArray body = "tEXt" + QByteArray("Thumb::MTime") + '\0' + QByteArray::number(mtime);
    // The length field leaves out the 4 bytes of the type, while the checksum covers type and
    // data. A ten-digit time gives a body of 4 + 12 + 1 + 10 = 27 bytes and a length of 23.
    const QByteArray chunk = bigEndian(quint32(body.size() - 4)) + body + bigEndian(crc32(body));
    // The signature takes 8 bytes and the header chunk 25: length 4, type 4, data 13, checksum 4.
    // Chunks must not come before the header.
    png.insert(8 + 25, chunk); // after the signature and the header chunk
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(png) == png.size();
}

// The desktop's own popup window, replaced while it slides in: the slide's move stops, and its fade
// must not stop with it at the opacity it had reached.
TEST(DesktopPopupPanelTest, ReplacedDuringTheSlideInItIsFullyOpaque) {
    auto timers = std::make_shared<ManualTimers>();
    ReceivedPopupController::Platform platform;
    platform.timers = timers;
    // A slide long enough to be caught in the middle however busy the machine is.
    platform.timing.popupSlideIn = 600s;
    platform.makePanel = host::makeDesktopPopupPanel;
    platform.thumbnails = std::make_shared<FakeThumbnails>(timers);
    ReceivedPopupController popup(std::move(platform));
    const auto content = [](const QString& title) {
        ReceivedPopupContent c;
        c.id = title;
        c.title = title;
        c.seconds = 12;
        return c;
    };
    ASSERT_EQ(popup.show(content(QStringLiteral("first"))), QStringLiteral("shown"));
    QWidget* window = nullptr;
    // The controller owns the panel and doesn't hand it out, so the window is looked up by its
    // object name.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("received-popup")) window = w;
    ASSERT_TRUE(window);
    // The real panel animates in real time, not on the manual clock, so the test waits for the
    // opacity to leave 0 and then checks that it is still below 1.
    ASSERT_TRUE(waitUntil([&] { return window->windowOpacity() > 0.0; })) << "the slide-in did not start";
    ASSERT_LT(window->windowOpacity(), 1.0);
    ASSERT_EQ(popup.show(content(QStringLiteral("second"))), QStringLiteral("replaced"));
    drainEvents();
    EXPECT_EQ(window->windowOpacity(), 1.0);
}

TEST(DesktopThumbnailsTest, ImagesPdfPagesAndTheSharedCache) {
    QTemporaryDir dir;
    // Points the shared cache into the temporary directory, so the test neither reads nor writes
    // the user's own thumbnails.
    qputenv("XDG_CACHE_HOME", dir.filePath(QStringLiteral("cache")).toUtf8());
    auto service = host::desktopThumbnails();

    const QString photo = dir.filePath(QStringLiteral("photo.jpg"));
    QImage big(3000, 2000, QImage::Format_RGB32);
    big.fill(Qt::blue);
    ASSERT_TRUE(big.save(photo));
    const auto image = thumbnailOf(*service, photo);
    ASSERT_TRUE(image);
    // The picture covers the 288 x 288 box instead of fitting inside it: 3000 x 2000 reduced to a
    // height of 288 is 432 wide.
    EXPECT_LE(image->width(), 432) << "decoded at a reduced size";
    EXPECT_GE(image->height(), 288);
    EXPECT_TRUE(host::fillsThumbnail(photo));

    const QString pdf = dir.filePath(QStringLiteral("report.pdf"));
    {
        // The block ends the painter first and then the writer, which completes the PDF before it
        // is asked for a thumbnail.
        QPdfWriter writer(pdf);
        QPainter painter(&writer);
        painter.drawText(100, 100, QStringLiteral("Quarterly report"));
    }
    const auto page = thumbnailOf(*service, pdf);
    ASSERT_TRUE(page);
    // A page fits inside the box, so its longer side is bounded here, with 2 pixels of room for
    // rounding.
    EXPECT_LE(std::max(page->width(), page->height()), 290);
    EXPECT_FALSE(host::fillsThumbnail(pdf));

    // Something else is previewed only through a current thumbnail in the shared cache.
    const QString notes = dir.filePath(QStringLiteral("notes.odt"));
    QFile f(notes);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not really a document");
    f.close();
    EXPECT_FALSE(thumbnailOf(*service, notes));
    const QString cached = host::sharedCacheThumbnails(notes).last();
    QDir().mkpath(QFileInfo(cached).path());
    const qint64 mtime = QFileInfo(notes).lastModified().toSecsSinceEpoch();
    // The recorded time has to match the file's own in seconds; 5 s off makes the thumbnail count
    // as outdated. The later write replaces it at the same path.
    ASSERT_TRUE(writeCacheThumbnail(cached, mtime - 5));
    EXPECT_FALSE(thumbnailOf(*service, notes)) << "stale";
    ASSERT_TRUE(writeCacheThumbnail(cached, mtime));
    EXPECT_TRUE(thumbnailOf(*service, notes));
    EXPECT_FALSE(thumbnailOf(*service, dir.filePath(QStringLiteral("gone.jpg"))));
    qunsetenv("XDG_CACHE_HOME");
}

// A video's frame, decoded by GStreamer, and nothing for a video that is not one.
TEST(DesktopThumbnailsTest, AVideoGivesAFrame) {
    QTemporaryDir dir;
    const QString clip = dir.filePath(QStringLiteral("bars.webm"));
    if (!makeTestClip(clip)) GTEST_SKIP() << "no gst-launch-1.0 to make a video with";
    auto service = host::desktopThumbnails();
    const auto frame = thumbnailOf(*service, clip);
    ASSERT_TRUE(frame);
    // Scaled to cover the asked box, at the clip's 16:9.
    EXPECT_EQ(frame->height(), 288);
    // 288 x 16 / 9 = 512: the height fills the box and the width runs over it.
    EXPECT_EQ(frame->width(), 512);
    EXPECT_FALSE(oneColour(*frame)) << "the test bars have many colours";
    EXPECT_TRUE(host::fillsThumbnail(clip));

    const QString fake = dir.filePath(QStringLiteral("broken.mp4"));
    QFile f(fake);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The name promises a video but the content is no container, so the service must still answer,
    // with nothing, instead of leaving the caller waiting.
    f.write(QByteArray(4096, 'x'));
    f.close();
    EXPECT_FALSE(thumbnailOf(*service, fake));
}

} // namespace
} // namespace zuvo::test
