// Gathering picked or staged paths into a link's files: folders expanded with the folder each file
// sits in, the stop at one file more than a link takes, and paths that give nothing.

#include <QDir>

#include "zuvo/test/files.h"
#include "zuvo/test/mac/mac_fixture.h"
#include "zuvo/ui/mac/links_pages.h"

namespace zuvo {
namespace {

void put(const QString& path, const QByteArray& bytes = "data") {
    QDir().mkpath(QFileInfo(path).path());
    test::writeBytes(path, bytes);
}

TEST(MacLinkSources, ThreeFilesAndALargeFolderStopAtOneMoreThanALinkTakes) {
    test::TestHome home;
    QStringList paths;
    for (const char* name : {"a.txt", "b.jpg", "c.pdf"}) {
        paths << home.path() + "/picked/" + name;
        put(paths.back());
    }
    for (int i = 0; i < 600; ++i)
        put(home.path() + QString("/picked/Many/f%1.txt").arg(i, 3, 10, QChar('0')));
    paths << home.path() + "/picked/Many";

    const auto sources = test::run(macLinkSources(paths));
    ASSERT_EQ(sources.size(), 501u);
    EXPECT_EQ(sources[0].name, "a.txt");
    EXPECT_EQ(sources[1].mime, "image/jpeg");
    EXPECT_EQ(sources[2].size, 4);
    EXPECT_FALSE(sources[2].relativeFolder);
    EXPECT_EQ(sources[3].name, "f000.txt");
    EXPECT_EQ(sources[500].name, "f497.txt");
    EXPECT_EQ(sources[500].relativeFolder, "Many");
    // A link of them is refused by the creation flow for its number of files.
    EXPECT_EQ(linkFilesOf(sources).size(), 501u);
}

TEST(MacLinkSources, RelativeFoldersBeginWithThePickedFolder) {
    test::TestHome home;
    put(home.path() + "/Trip/beach.jpg");
    put(home.path() + "/Trip/Day 2/hike.jpg");
    put(home.path() + "/Trip/.hidden");
    put(home.path() + "/single.txt");
    const auto sources = test::run(macLinkSources({home.path() + "/Trip/", home.path() + "/./single.txt"}));
    ASSERT_EQ(sources.size(), 3u);
    // Depth first by name: "beach.jpg" before the folder "Day 2".
    EXPECT_EQ(sources[0].name, "beach.jpg");
    EXPECT_EQ(sources[0].relativeFolder, "Trip");
    EXPECT_EQ(sources[1].name, "hike.jpg");
    EXPECT_EQ(sources[1].relativeFolder, "Trip/Day 2");
    EXPECT_EQ(sources[2].name, "single.txt");
    EXPECT_FALSE(sources[2].relativeFolder);
    const auto files = linkFilesOf(sources);
    EXPECT_EQ(files[1].folder(), "Trip/Day 2");
}

TEST(MacLinkSources, NothingFromHiddenFilesGonePathsOrSpecialFiles) {
    test::TestHome home;
    put(home.path() + "/Secret/.a");
    put(home.path() + "/Secret/.b/c.txt");
    put(home.path() + "/gone.txt");
    QFile::remove(home.path() + "/gone.txt");
    EXPECT_TRUE(test::run(macLinkSources({home.path() + "/Secret"})).empty());
    EXPECT_TRUE(test::run(macLinkSources({home.path() + "/gone.txt", home.path() + "/never"})).empty());
    EXPECT_TRUE(test::run(macLinkSources({"/dev/null"})).empty());
    EXPECT_TRUE(test::run(macLinkSources({})).empty());
}

} // namespace
} // namespace zuvo
