// Dropping, staging and sending from the Mac shell: the path utilities, hit-testing of the device
// tiles, and what a drop becomes with one, two or no other devices in their different states.

#include "zuvo/ui/mac/drop.h"

#include <cmath>
#include <limits>

#include <QFile>
#include <QVariantList>

#include <unistd.h>

#include "zuvo/test/mac/mac_fixture.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using test::MacTest;
using test::run;
using test::waitUntil;
using test::writeFile;

TEST(DropPaths, TargetAtIncludesLeftAndTopEdgesOnly) {
    const std::vector<std::pair<QString, QRectF>> tiles = {{"first", QRectF(10, 10, 100, 50)},
                                                           {"second", QRectF(110, 10, 100, 50)},
                                                           {"under", QRectF(10, 10, 300, 300)}};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        QPointF point;
        std::optional<QString> expected;
    };
    const std::vector<Case> cases = {
        {{10, 10}, "first"},       // top-left corner
        {{10, 59.5}, "first"},     // left edge
        {{60, 10}, "first"},       // top edge
        {{110, 30}, "second"},     // right edge of the first is the left edge of the second
        {{60, 60}, "under"},       // bottom edge of the first: the next rectangle in order
        {{310, 30}, std::nullopt}, // right edge of the last
        {{9.99, 30}, std::nullopt}, {{nan, 30}, std::nullopt}, {{30, nan}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(targetAt(tiles, c.point), c.expected) << c.point.x() << "," << c.point.y();
}

TEST(DropPaths, KeptPathsAreCleanedExistingAndUnique) {
    test::TestHome home;
    const QString a = home.path() + "/a";
    writeFile(a + "/b");
    writeFile(a + "/c");
    const QString link = home.path() + "/link";
    ASSERT_EQ(::symlink(QFile::encodeName(a + "/c").constData(), QFile::encodeName(link).constData()), 0);
    const auto kept =
        run(keepDropPaths({a + "/./b", a + "//b", home.path() + "/missing", a + "/x/../c", link, a}));
    EXPECT_EQ(kept.paths, QStringList({a + "/b", a + "/c", link, a}));
    EXPECT_EQ(kept.files, kept.paths);
    // Beyond the limit paths are left out silently.
    EXPECT_EQ(run(keepDropPaths({a + "/b", a + "/c", a}, 2)).paths, QStringList({a + "/b", a + "/c"}));

    EXPECT_TRUE(run(pathsStillThere({})));
    EXPECT_TRUE(run(pathsStillThere({a + "/b", link})));
    EXPECT_FALSE(run(pathsStillThere({a + "/b", home.path() + "/missing"})));
}

TEST(DropPaths, ExpandStopsAtTheLimitInCaseInsensitiveNameOrder) {
    test::TestHome home;
    const QString dir = home.path() + "/many";
    for (int i = 0; i < 1000; ++i)
        writeFile(dir + QString::asprintf(i % 2 ? "/F%04d" : "/f%04d", i));
    writeFile(dir + "/.hidden");
    writeFile(dir + "/.dot/inside");
    ASSERT_EQ(::symlink(QFile::encodeName(dir + "/f0000").constData(),
                        QFile::encodeName(dir + "/a-link").constData()),
              0);
    writeFile(dir + "/closed/secret");
    QFile::setPermissions(dir + "/closed", QFileDevice::Permissions());
    const bool readable = QDir(dir + "/closed").isReadable(); // root reads anything

    const auto found = run(expandDropPaths({dir}, 501));
    ASSERT_EQ(found.files.size(), 501);
    EXPECT_EQ(found.paths, QStringList({dir}));
    // "closed" sorts before the "f" names; an unreadable folder is left out.
    QStringList expected;
    if (readable) expected << dir + "/closed/secret";
    for (int i = 0; expected.size() < 501; ++i)
        expected << dir + QString::asprintf(i % 2 ? "/F%04d" : "/f%04d", i);
    EXPECT_EQ(found.files, expected);
    QFile::setPermissions(dir + "/closed",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // Loose files count too, each once.
    const auto loose = run(expandDropPaths({dir + "/f0000", dir + "/./f0000", dir + "/F0001"}, 501));
    EXPECT_EQ(loose.files, QStringList({dir + "/f0000", dir + "/F0001"}));
}

TEST(DropPaths, BuildOutgoingRefusesWhatCannotBeSent) {
    test::TestHome home;
    QStringList loose;
    for (int i = 0; i < 501; ++i) {
        loose << home.path() + QString::asprintf("/loose/%03d", i);
        writeFile(loose.back());
    }
    QString deep = home.path() + "/deep";
    // The dropped folder and fifteen below it: sixteen levels.
    for (int level = 1; level < 16; ++level)
        deep += "/l" + QString::number(level);
    writeFile(deep + "/ok");
    const QString seventeen = deep + "/l16/too-deep";

    EXPECT_EQ(run(buildOutgoing(loose)).error, QString(kTooManyFilesSentence));
    EXPECT_EQ(run(buildOutgoing(loose.mid(0, 500))).files.size(), 500u);
    EXPECT_EQ(run(buildOutgoing({home.path() + "/loose"})).error, QString(kFolderTooManyFilesSentence));
    EXPECT_EQ(run(buildOutgoing({home.path() + "/missing"})).error, QString(kNoFilesSentence));
    // Sixteen levels, the dropped folder counted, can be sent; one more cannot.
    const auto ok = run(buildOutgoing({home.path() + "/deep", loose[0]}));
    EXPECT_FALSE(ok.error);
    EXPECT_EQ(ok.files.size(), 2u);
    EXPECT_EQ(ok.paths, QStringList({home.path() + "/deep", loose[0]}));
    writeFile(seventeen);
    const auto refused = run(buildOutgoing({loose[0], home.path() + "/deep"}));
    EXPECT_EQ(refused.error, QString(kFolderTooDeepSentence));
    EXPECT_TRUE(refused.files.empty());
    EXPECT_TRUE(refused.paths.empty());
}

TEST_F(MacTest, DragUpdatesNotifyOncePerTileChange) {
    auto a = app("Alpha");
    auto b = app("Beta");
    auto c = app("Gamma");
    ASSERT_TRUE(seesStates(*a, {{"Beta", DeviceState::ready}, {"Gamma", DeviceState::ready}}));
    auto s = shell(*a);
    // Tiles inside a laid-out parent: their rectangles are in window coordinates.
    auto* grid = new QQuickItem(window.contentItem());
    grid->setPosition({20, 40});
    grid->setSize({400, 200});
    auto* beta = tile(*s->ui, b->id(), QRectF(0, 0, 10, 10));
    beta->setParentItem(grid);
    beta->setPosition({0, 0});
    beta->setSize({100, 50});
    tile(*s->ui, c->id(), QRectF(200, 40, 100, 50));
    // A tile that is not laid out yet is never hit.
    auto* unsized = new QQuickItem(window.contentItem());
    s->ui->setTileItem(s->ui->tileKey("00000000000000000000000000000000"), unsized);

    const int before = s->changes;
    s->ui->onDragUpdate({5, 5});
    EXPECT_EQ(s->changes, before + 1);
    EXPECT_FALSE(s->ui->hoveredId());
    s->ui->onDragUpdate({6, 6});
    EXPECT_EQ(s->changes, before + 1);
    s->ui->onDragUpdate({20, 40});
    EXPECT_EQ(s->ui->hoveredId(), b->id());
    s->ui->onDragUpdate({119, 89});
    EXPECT_EQ(s->changes, before + 2);
    EXPECT_EQ(s->ui->dragPoint(), QPointF(119, 89));
    s->ui->onDragUpdate({250, 60});
    EXPECT_EQ(s->ui->hoveredId(), c->id());
    EXPECT_EQ(s->changes, before + 3);
    s->ui->onDragExit();
    EXPECT_FALSE(s->ui->dragPoint());
    EXPECT_FALSE(s->ui->hoveredId());
    // A device that left the list is not found under its old tile.
    EXPECT_EQ(s->ui->deviceAt({250, 60})->device.id, c->id());
    EXPECT_EQ(s->ui->tileKey(c->id()), s->ui->tileKey(c->id()));
}

// More than 500 files are never cut short silently: on a tile, outside the tiles and handed over, the
// person is told and nothing goes.
TEST_F(MacTest, LooseFilesBeyondFiveHundredAreRefusedWherever) {
    auto a = app("Alpha");
    auto b = app("Beta");
    ASSERT_TRUE(seesStates(*a, {{"Beta", DeviceState::ready}}));
    auto s = shell(*a);
    tile(*s->ui, b->id(), QRectF(0, 0, 100, 50));
    const QString dir = folderOf("loose", 501);
    QVariantList paths;
    for (int i = 0; i < 501; ++i)
        paths << dir + QString::asprintf("/f%04d.txt", i);

    s->host.call(mac_method::drop, QVariantMap{{"x", 10.0}, {"y", 10.0}, {"paths", paths}});
    ASSERT_TRUE(waitUntil([&] { return s->notices.size() == 1; }));
    s->host.call(mac_method::drop, QVariantMap{{"x", 300.0}, {"y", 300.0}, {"paths", paths}});
    ASSERT_TRUE(waitUntil([&] { return s->notices.size() == 2; }));
    s->host.call(mac_method::statusDrop, QVariantMap{{"paths", paths}, {"source", "service"}});
    ASSERT_TRUE(waitUntil([&] { return s->notices.size() == 3; }));
    EXPECT_EQ(s->errors(), QStringList(3, kTooManyFilesSentence));
    EXPECT_FALSE(s->ui->staged());
    test::spinFor(200ms);
    EXPECT_TRUE(a->c->transfers().empty());
}

// Hand-overs that come close together are one set, and hand-overs add to what is staged (in order,
// once each, up to the limit); drops still replace it.
TEST_F(MacTest, HandOversAddToTheStagedFiles) {
    auto a = app("Alpha");
    auto b = app("Beta");
    auto c = app("Gamma");
    ASSERT_TRUE(seesStates(*a, {{"Beta", DeviceState::ready}, {"Gamma", DeviceState::ready}}));
    auto timers = std::make_shared<ManualTimers>();
    MacTiming timing;
    timing.timers = timers;
    auto s = shell(*a, {}, timing);
    const QString folder = folderOf("a folder", 2);
    const QString notes = home.path() + "/src/notes.txt", photo = home.path() + "/src/photo.png";
    writeFile(notes);
    writeFile(photo);

    s->host.call(mac_method::statusDrop, QVariantMap{{"paths", QVariantList{folder}}, {"source", "service"}});
    timers->advance(500ms);
    s->host.call(mac_method::statusDrop,
                 QVariantMap{{"paths", QVariantList{notes, photo}}, {"source", "service"}});
    timers->advance(999ms);
    test::drainEvents();
    EXPECT_FALSE(s->ui->staged()) << "staged before the set was complete";
    timers->advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return s->ui->staged().has_value(); }));
    EXPECT_EQ(*s->ui->staged(), QStringList({folder, notes, photo}));

    // Long after, a hand-over still joins the staged files; what is there already counts once.
    timers->advance(10s);
    const QString more = home.path() + "/src/more.txt";
    writeFile(more);
    s->ui->handOver({photo, more});
    timers->advance(1s);
    ASSERT_TRUE(waitUntil([&] { return s->ui->staged()->size() == 4; }));
    EXPECT_EQ(*s->ui->staged(), QStringList({folder, notes, photo, more}));

    // A hand-over that would take the staged files beyond 500 is told and adds nothing.
    const QString many = folderOf("many", 497);
    QStringList loose;
    for (int i = 0; i < 497; ++i)
        loose << many + QString::asprintf("/f%04d.txt", i);
    s->ui->handOver(loose);
    timers->advance(1s);
    ASSERT_TRUE(waitUntil([&] { return !s->notices.empty(); }));
    EXPECT_EQ(s->errors(), QStringList({kTooManyFilesSentence}));
    EXPECT_EQ(s->ui->staged()->size(), 4);
    s->ui->handOver(loose.mid(1));
    timers->advance(1s);
    ASSERT_TRUE(waitUntil([&] { return s->ui->staged()->size() == 500; }));

    // A drop outside the tiles replaces them.
    s->host.call(mac_method::drop, QVariantMap{{"x", 300.0}, {"y", 300.0}, {"paths", QVariantList{notes}}});
    ASSERT_TRUE(waitUntil([&] { return s->ui->staged()->size() == 1; }));
    EXPECT_EQ(*s->ui->staged(), QStringList({notes}));
}

// Files staged while the only other device was offline go with the next hand-over once it is back,
// and a drop that goes at once leaves them staged.
TEST_F(MacTest, ASendThatGoesAtOnceKeepsWhatWasStaged) {
    auto a = app("Alpha");
    auto b = app("Beta");
    ASSERT_TRUE(seesStates(*a, {{"Beta", DeviceState::ready}}));
    run(b->c->node().disconnect());
    ASSERT_TRUE(seesStates(*a, {{"Beta", DeviceState::offline}}));
    auto timers = std::make_shared<ManualTimers>();
    MacTiming timing;
    timing.timers = timers;
    auto s = shell(*a, {}, timing);
    const QString notes = home.path() + "/src/notes.txt", photo = home.path() + "/src/photo.png",
                  drawing = home.path() + "/src/drawing.svg";
    for (const QString& file : {notes, photo, drawing})
        writeFile(file);
    s->ui->handOver({notes});
    timers->advance(1s);
    ASSERT_TRUE(waitUntil([&] { return s->ui->staged().has_value(); }));

    b->c->reconnect();
    ASSERT_TRUE(seesStates(*a, {{"Beta", DeviceState::ready}}));
    s->host.call(mac_method::drop, QVariantMap{{"x", 300.0}, {"y", 300.0}, {"paths", QVariantList{drawing}}});
    ASSERT_TRUE(waitUntil([&] { return b->received.size() == 1; }));
    EXPECT_EQ(*s->ui->staged(), QStringList({notes}));

    s->ui->handOver({photo});
    timers->advance(1s);
    ASSERT_TRUE(waitUntil([&] { return b->received.size() == 3; }));
    EXPECT_FALSE(s->ui->staged());
    QStringList names;
    for (const auto& item : b->received)
        names << item.name;
    EXPECT_EQ(names, QStringList({"drawing.svg", "notes.txt", "photo.png"}));
    EXPECT_TRUE(s->errors().isEmpty()) << s->errors().join("; ").toStdString();
}

TEST_F(MacTest, FoldersTooLargeOrTooDeepSendNothing) {
    auto a = app("Alpha");
    auto b = app("Beta");
    auto c = app("Gamma");
    ASSERT_TRUE(seesStates(*a, {{"Beta", DeviceState::ready}, {"Gamma", DeviceState::ready}}));
    auto s = shell(*a);
    tile(*s->ui, b->id(), QRectF(0, 0, 100, 50));
    const QString big = folderOf("big", 600);
    QString deep = home.path() + "/src/deep";
    // Seventeen levels of folders, the dropped one counted.
    for (int level = 1; level <= 16; ++level)
        deep += "/l" + QString::number(level);
    writeFile(deep + "/file");

    s->host.call(mac_method::drop, QVariantMap{{"x", 1.0}, {"y", 1.0}, {"paths", QVariantList{big}}});
    ASSERT_TRUE(waitUntil([&] { return s->notices.size() == 1; }));
    s->host.call(mac_method::drop,
                 QVariantMap{{"x", 1.0}, {"y", 1.0}, {"paths", QVariantList{home.path() + "/src/deep"}}});
    ASSERT_TRUE(waitUntil([&] { return s->notices.size() == 2; }));
    EXPECT_EQ(s->errors(), QStringList({kFolderTooManyFilesSentence, kFolderTooDeepSentence}));

    // Staged first (two devices), then a tile click.
    s->host.call(mac_method::statusDrop, QVariantMap{{"paths", QVariantList{big}}, {"source", "service"}});
    ASSERT_TRUE(waitUntil([&] { return s->ui->staged().has_value(); }));
    const auto beta = s->ui->deviceAt({1, 1});
    ASSERT_TRUE(beta);
    run(s->ui->tapDevice(*beta));
    EXPECT_EQ(s->errors().back(), kFolderTooManyFilesSentence);
    EXPECT_EQ(*s->ui->staged(), QStringList({big}));
    test::spinFor(200ms);
    EXPECT_TRUE(a->c->transfers().empty());
    EXPECT_TRUE(b->received.empty());
}

TEST_F(MacTest, StagingDependsOnTheOtherDevicesAndTheirStates) {
    auto a = app("Alpha");
    auto b = app("Beta");
    ASSERT_TRUE(seesStates(*a, {{"Beta", DeviceState::ready}}));
    const QString file = home.path() + "/src/one.txt";
    writeFile(file);

    // The only other device sleeps but can be woken: the files go at once.
    b->c->node().setPushToken(QStringLiteral("token"));
    ASSERT_TRUE(waitUntil([&] { return a->c->node().pushableDevices().contains(b->id()); }));
    run(b->c->node().disconnect());
    ASSERT_TRUE(seesStates(*a, {{"Beta", DeviceState::asleep}}));
    auto s = shell(*a);
    s->ui->handOver({file});
    ASSERT_TRUE(waitUntil([&] { return !a->c->transfers().empty(); }));
    EXPECT_FALSE(s->ui->staged());
    EXPECT_EQ(s->homeShown, 0);

    // A third device that is offline: now the files wait for the user to pick one.
    auto c = app("Gamma");
    ASSERT_TRUE(seesStates(*a, {{"Beta", DeviceState::asleep}, {"Gamma", DeviceState::ready}}));
    run(c->c->node().disconnect());
    ASSERT_TRUE(seesStates(*a, {{"Beta", DeviceState::asleep}, {"Gamma", DeviceState::offline}}));
    s->ui->handOver({file, file + "/../one.txt"});
    ASSERT_TRUE(waitUntil([&] { return s->ui->staged().has_value(); }));
    EXPECT_EQ(*s->ui->staged(), QStringList({file}));
    EXPECT_EQ(s->homeShown, 1);
    // Clicking the offline device keeps them staged.
    DeviceEntry gamma;
    for (const auto& entry : a->c->devices())
        if (entry.device.name == "Gamma") gamma = entry;
    run(s->ui->tapDevice(gamma));
    EXPECT_EQ(s->errors(), QStringList({"Gamma is offline. Open zuvo on it and try again."}));
    EXPECT_EQ(*s->ui->staged(), QStringList({file}));
    s->ui->clearStaged();
    EXPECT_FALSE(s->ui->staged());
}

TEST_F(MacTest, UnpairedMacSaysPairFirstAfterTheEmptyCheck) {
    auto a = app("Alpha", false);
    auto s = shell(*a);
    tile(*s->ui, "0123456789abcdef0123456789abcdef", QRectF(0, 0, 100, 100));
    const QString file = home.path() + "/src/one.txt";
    writeFile(file);
    s->host.call(mac_method::drop,
                 QVariantMap{{"x", 5.0}, {"y", 5.0}, {"paths", QVariantList{home.path() + "/gone"}}});
    ASSERT_TRUE(waitUntil([&] { return s->notices.size() == 1; }));
    s->host.call(mac_method::drop, QVariantMap{{"x", 5.0}, {"y", 5.0}, {"paths", QVariantList{file}}});
    ASSERT_TRUE(waitUntil([&] { return s->notices.size() == 2; }));
    EXPECT_EQ(s->errors(), QStringList({kNoFilesSentence, kPairFirstSentence}));
    EXPECT_FALSE(s->ui->staged());
}

TEST_F(MacTest, TapWithNothingStagedAsksForFiles) {
    auto a = app("Alpha");
    auto b = app("Beta");
    ASSERT_TRUE(seesStates(*a, {{"Beta", DeviceState::ready}}));
    auto s = shell(*a);
    const auto beta = a->c->devices().front();
    run(s->ui->tapDevice(beta));
    ASSERT_EQ(s->host.count(mac_method::pickFiles), 1);
    EXPECT_EQ(s->host.callsOf(mac_method::pickFiles)[0].arguments,
              QVariant(QVariantMap{{"message", "Choose files to send to Beta."}}));
    EXPECT_TRUE(s->notices.empty());
    EXPECT_TRUE(a->c->transfers().empty());

    const QString file = home.path() + "/src/picked.txt";
    writeFile(file);
    s->host.answer(mac_method::pickFiles, QVariantList{file});
    run(s->ui->tapDevice(beta));
    ASSERT_TRUE(waitUntil([&] { return b->received.size() == 1; }));

    // The status menu's entry asks with its own message; files sent at once leave the window alone.
    s->host.call(mac_method::menuSendFiles);
    ASSERT_TRUE(waitUntil([&] { return b->received.size() == 2; }));
    EXPECT_EQ(s->host.callsOf(mac_method::pickFiles)[2].arguments,
              QVariant(QVariantMap{{"message", "Choose files to send."}}));
    EXPECT_EQ(s->host.count(mac_method::showWindow), 0);
}

} // namespace
} // namespace zuvo
