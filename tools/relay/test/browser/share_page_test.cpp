// A share link opened the way its recipient opens it: the application's share client uploads files to
// the in-process relay, and a real browser (headless chromium, driven over its DevTools protocol, with
// a fresh profile) opens the link from the relay on 127.0.0.1, lists the files and saves them into the
// test's folder, where they must be the very bytes that were shared; a saved zip is read by Python's
// zipfile and Info-ZIP's unzip as well. Broken, expired, deleted and tampered links show their sentence
// and save nothing. A few tests run in headless firefox-esr as well (driven over WebDriver BiDi), where a
// download that fails is kept as that browser keeps it.
//
// With ZUVO_SCREENSHOT_DIR set, pictures of the page (files listed, mid-download, an error, long names
// at 390 and 1000 px) are kept there.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>

#include "tools/relay/relay_recipient.h"
#include "tools/relay/relay_server.h"
#include "tools/relay/relay_share.h"
#include "tools/relay/relay_web.h"
#include "tools/relay/test/browser/devtools.h"
#include "tools/relay/test/browser/firefox.h"
#include "tools/relay/test/share_fixture.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/relay_http.h"
#include "zuvo_core/src/share.h"
#include "zuvo_core/src/share_crypto.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::relay::test {
namespace {

using namespace std::chrono_literals;
using zuvo::test::run;
using zuvo::test::waitUntil;

constexpr std::int64_t kChunk = 4'194'304;

const QString kIncomplete =
    QStringLiteral("This link is incomplete. Copy the whole link from the message and open it again.");
const QString kUnopenable = QStringLiteral("This link cannot be opened. Ask the sender for a new one.");
const QString kGone = QStringLiteral("That link is gone. It expired or was deleted.");
const QString kDamaged = QStringLiteral("Part of this download does not open, so the download was stopped. "
                                        "Try again, or ask the sender for a new link.");
const QString kInsecure =
    QStringLiteral("This link must be opened over https, and this one starts with http. Ask the sender for a "
                   "link that starts with https: their zuvo server needs a secure address.");

QByteArray noise(std::int64_t size, quint32 seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    gen.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    for (std::int64_t i = size / 4 * 4; i < size; ++i)
        bytes[qsizetype(i)] = char(gen.generate());
    return bytes;
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

quint32 crc32Of(const QByteArray& data) {
    quint32 c = 0xffffffffu;
    for (const char byte : data) {
        c ^= quint8(byte);
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

// Every file below `dir`, by its path relative to it.
QStringList filesBelow(const QString& dir) {
    QStringList list;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        list << QDir(dir).relativeFilePath(it.next());
    list.sort();
    return list;
}

// The entries of a zip stored without compression, as a reader that trusts only the central
// directory would take them; each entry's data is checked against its CRC-32.
std::map<QString, QByteArray> unzipStored(const QByteArray& zip, QString* problem) {
    std::map<QString, QByteArray> entries;
    const auto u16 = [&](qsizetype at) { return qFromLittleEndian<quint16>(zip.constData() + at); };
    const auto u32 = [&](qsizetype at) { return qFromLittleEndian<quint32>(zip.constData() + at); };
    const qsizetype end = zip.size() - 22;
    if (end < 0 || u32(end) != 0x06054b50) {
        *problem = QStringLiteral("no end record");
        return entries;
    }
    // The directory fills what lies between its start and the end record, exactly as the end record says.
    const qsizetype directoryAt = u32(end + 16);
    if (directoryAt > end || u32(end + 12) != quint32(end - directoryAt)) {
        *problem = QStringLiteral("the end record's directory size %1 at %2, with the end record at %3")
                       .arg(u32(end + 12))
                       .arg(directoryAt)
                       .arg(end);
        return entries;
    }
    qsizetype at = directoryAt;
    for (int i = 0; i < u16(end + 10); ++i) {
        if (u32(at) != 0x02014b50 || u16(at + 10) != 0) {
            *problem = QStringLiteral("bad central entry");
            return entries;
        }
        const quint32 crc = u32(at + 16), size = u32(at + 24);
        const QString name = QString::fromUtf8(zip.mid(at + 46, u16(at + 28)));
        const qsizetype local = u32(at + 42);
        const QByteArray data = zip.mid(local + 30 + u16(local + 26) + u16(local + 28), size);
        if (crc32Of(data) != crc) *problem = QStringLiteral("CRC of ") + name;
        entries[name] = data;
        at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
    }
    if (at != end) *problem = QStringLiteral("the directory's entries end at %1, not at %2").arg(at).arg(end);
    return entries;
}

QString programOutput(QProcess& p) {
    return QString::fromLocal8Bit(p.readAllStandardOutput() + p.readAllStandardError());
}

// What two zip readers of their own make of a saved zip: Python's zipfile (testzip checks every CRC,
// then every entry is read) and Info-ZIP's unzip ("unzip -t", then extracted into `scratch`). Each
// must find exactly the `expected` entries, byte for byte.
void expectReadersFind(const QString& zip, const std::map<QString, QByteArray>& expected,
                       const QString& scratch) {
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    const QString unzip = QStandardPaths::findExecutable(QStringLiteral("unzip"));
    ASSERT_FALSE(python.isEmpty() || unzip.isEmpty()) << "python3 and unzip are needed (scripts/setup)";

    QProcess py;
    py.start(python, {QStringLiteral("-c"), QStringLiteral(R"(
import hashlib, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    names = z.namelist()
    print(json.dumps({"bad": bad, "names": names,
                      "entries": {n: hashlib.sha256(z.read(n)).hexdigest() for n in names}}))
)"),
                      zip});
    ASSERT_TRUE(py.waitForFinished(zuvo::test::scaledMs(60s)));
    const QString pyOut = programOutput(py);
    ASSERT_EQ(py.exitCode(), 0) << qPrintable(pyOut);
    const Json read = Json::parse(pyOut.toStdString());
    EXPECT_TRUE(read["bad"].is_null()) << read["bad"].dump();
    EXPECT_EQ(read["names"].size(), expected.size()) << read["names"].dump(); // no name twice
    std::map<QString, QString> pyEntries;
    for (const auto& [name, sha] : read["entries"].items())
        pyEntries[QString::fromStdString(name)] = QString::fromStdString(sha.get<std::string>());
    std::map<QString, QString> wanted;
    for (const auto& [name, bytes] : expected)
        wanted[name] =
            QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(pyEntries, wanted) << "as Python's zipfile reads it";

    QProcess test;
    test.start(unzip, {QStringLiteral("-t"), zip});
    ASSERT_TRUE(test.waitForFinished(zuvo::test::scaledMs(60s)));
    const QString testOut = programOutput(test);
    EXPECT_EQ(test.exitCode(), 0) << qPrintable(testOut);
    EXPECT_TRUE(testOut.contains(QStringLiteral("No errors detected"))) << qPrintable(testOut);
    EXPECT_FALSE(testOut.contains(QStringLiteral("warning"))) << qPrintable(testOut);

    QDir(scratch).removeRecursively();
    QProcess extract;
    extract.start(unzip, {QStringLiteral("-q"), zip, QStringLiteral("-d"), scratch});
    // A name found twice makes unzip ask whether to replace the file: it reads no answer and goes on.
    extract.closeWriteChannel();
    ASSERT_TRUE(extract.waitForFinished(zuvo::test::scaledMs(60s)));
    EXPECT_EQ(extract.exitCode(), 0) << qPrintable(programOutput(extract));
    QStringList names;
    for (const auto& [name, bytes] : expected)
        names << name;
    names.sort();
    EXPECT_EQ(filesBelow(scratch), names) << "as unzip extracts it";
    for (const auto& [name, bytes] : expected) {
        const QString path = scratch + QLatin1Char('/') + name;
        EXPECT_TRUE(readAll(path) == bytes) << qPrintable(name);
        // Extracted as a file its owner may read and write (the zip gives each entry a Unix mode).
        const auto mode = QFile::permissions(path);
        EXPECT_TRUE(mode.testFlags(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther))
            << qPrintable(name) << " mode " << std::hex << int(mode);
    }
}

// The names "unzip -l" lists, as a person reads them in a UTF-8 terminal.
QStringList unzipListing(const QString& zip) {
    QProcess list;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    list.setProcessEnvironment(env);
    list.start(QStringLiteral("unzip"), {QStringLiteral("-l"), zip});
    if (!list.waitForFinished(60000) || list.exitCode() != 0) return {QStringLiteral("(unzip failed)")};
    // Rows are "length date time name"; the name begins after the time.
    QStringList names;
    static const QRegularExpression row(QStringLiteral(R"(^\s*\d+\s+\S+\s+\d\d:\d\d\s\s\s(.+)$)"));
    for (const QString& line : QString::fromUtf8(list.readAllStandardOutput()).split(QLatin1Char('\n')))
        if (const auto m = row.match(line); m.hasMatch()) names << m.captured(1);
    names.sort();
    return names;
}

// Files to share, written below the test's folder, and shares of them made by the share client.
class SharePageBase : public ShareServiceTest {
protected:
    QString write(const QString& relative, const QByteArray& bytes) {
        const QString path = home.sub(QStringLiteral("sent")) + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        originals[relative] = bytes;
        return path;
    }

    Share share(std::vector<OutgoingFile> files, const QString& from = QStringLiteral("Ana"),
                const QString& note = {}) {
        auto upload = client->create(std::move(files), std::chrono::days(7), from, note);
        return run(upload->result(), 120s);
    }

    // One bit of a sealed chunk in the middle, changed in the file where the relay keeps it.
    void damageChunk(const Share& s, int file, int chunk) {
        QFile f(stored.store().root() +
                QStringLiteral("/%1/%2/%3.%4").arg(keys.groupId(), s.id).arg(file).arg(chunk));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite)) << qPrintable(f.fileName());
        QByteArray bytes = f.readAll();
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 1);
        f.seek(0);
        f.write(bytes);
    }

    // A folder "Dups" whose names differ only in what the page cleans (a backslash, outer blanks, a tab),
    // in case, or between a file and a folder, with a name that a direction control disguises. Each
    // name as sent (below Dups/) with the path the page shows and saves it under.
    struct Named {
        QString sent;
        QString saved;
    };
    std::vector<Named> writeClashingNames() {
        // In the order the folder's files are listed (sorted by their path).
        const std::vector<Named> names = {
            {QStringLiteral("  z.txt"), QStringLiteral("z.txt")},
            {QStringLiteral("Report.txt"), QStringLiteral("Report.txt")},
            {QStringLiteral("Sub"), QStringLiteral("Sub (2)")}, // "sub" is a folder
            {QStringLiteral("invoice\u202etxt.exe"), QStringLiteral("invoicetxt.exe")},
            {QStringLiteral("report.txt"), QStringLiteral("report (2).txt")},
            {QStringLiteral("sub/a.txt"), QStringLiteral("sub/a.txt")},
            {QStringLiteral("t\tab.txt"), QStringLiteral("t_ab.txt")},
            {QStringLiteral("t_ab.txt"), QStringLiteral("t_ab (2).txt")},
            {QStringLiteral("x\\y.txt"), QStringLiteral("x_y.txt")},
            {QStringLiteral("x_y.txt"), QStringLiteral("x_y (2).txt")},
            {QStringLiteral("z.txt"), QStringLiteral("z (2).txt")},
        };
        for (std::size_t i = 0; i < names.size(); ++i)
            write(QStringLiteral("Dups/") + names[i].sent, noise(700 + qint64(i), 50 + quint32(i)));
        return names;
    }

    // The files of writeClashingNames() by the path they are saved under in the zip, and those paths in
    // the order the page lists them.
    std::map<QString, QByteArray> savedClashingNames(const std::vector<Named>& names, QStringList* listed) {
        std::map<QString, QByteArray> expected;
        for (const Named& n : names) {
            expected[QStringLiteral("Dups/") + n.saved] = originals[QStringLiteral("Dups/") + n.sent];
            *listed << QStringLiteral("Dups/") + n.saved;
        }
        return expected;
    }

    zuvo::test::TestHome home;
    std::map<QString, QByteArray> originals;
};

// The listed files' paths ("<folder>/<name>") as the page shows them, joined by "|".
const char* const kListedPaths =
    "[...document.querySelectorAll('#files li')].map(li => { const where = li.querySelector('.where'); "
    "return (where ? where.textContent + '/' : '') + li.querySelector('.name').textContent; }).join('|')";

class SharePageTest : public SharePageBase {
protected:
    void SetUp() override {
        if (Browser::program().isEmpty())
            GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
        ShareServiceTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(browser.start(home.sub(QStringLiteral("browser")))) << qPrintable(browser.why());
        saved = home.sub(QStringLiteral("saved"));
        browser.allowDownloads(saved);
    }

    // Opens the link and waits until the page has either listed the files or said what is wrong.
    // A blank page comes first, so that a link that differs from the last one only after "#" loads anew.
    void open(const QString& link) {
        browser.open(QStringLiteral("about:blank"));
        ASSERT_TRUE(browser.waitFor(QStringLiteral("location.href === 'about:blank'")));
        browser.clearEvents();
        browser.open(link);
        ASSERT_TRUE(browser.waitFor(QStringLiteral("document.body && document.body.dataset.state"), 60s))
            << browser
                   .evaluate(
                       QStringLiteral("location.href + ': ' + (document.body ? document.body.innerText : "
                                      "'(no body)')"))
                   .dump();
    }

    // Clicks a button once the page offers it: after a download the page enables its buttons again
    // only when it has finished with it, which may come after the browser reports the file saved.
    void press(const QString& selector) {
        ASSERT_TRUE(browser.waitFor(QStringLiteral("!document.querySelector(%1).disabled")
                                        .arg(QString::fromStdString(Json(selector.toStdString()).dump())),
                                    60s));
        browser.click(selector);
    }

    // Waits until the browser reports every download begun since the link was opened as ended.
    bool downloadsEnded(std::size_t count) {
        return browser.waitUntil(
            [&] {
                const auto list = browser.downloads();
                if (list.size() < count) return false;
                for (const auto& d : list)
                    if (d.state == u"inProgress") return false;
                return true;
            },
            120s);
    }

    void picture(const QString& name) {
        const QByteArray dir = qgetenv("ZUVO_SCREENSHOT_DIR");
        if (dir.isEmpty()) return;
        QFile f(QString::fromLocal8Bit(dir) + QStringLiteral("/share-page-") + name + QStringLiteral(".png"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(browser.screenshot());
    }

    Browser browser;
    QString saved;
};

TEST_F(SharePageTest, ALargeFileAndAFolderOpenListAndDownloadByteForByte) {
    // One file of 60 MB, made and uploaded by the application's share client.
    const std::int64_t big = 60'000'000;
    const Share one = share({OutgoingFile::fromPath(write(QStringLiteral("film.mov"), noise(big, 1)))},
                            QStringLiteral("Ana"), QStringLiteral("The whole film.\nEnjoy!"));
    open(one.url);
    EXPECT_EQ(browser.text(QStringLiteral("#title")), QStringLiteral("Ana sent you 1 file"));
    EXPECT_EQ(browser.text(QStringLiteral("#note")), QStringLiteral("The whole film.\nEnjoy!"));
    EXPECT_EQ(browser.text(QStringLiteral("#file-0 .name")), QStringLiteral("film.mov"));
    EXPECT_EQ(browser.text(QStringLiteral("#file-0 .size")), QStringLiteral("60 MB"));
    EXPECT_TRUE(browser.text(QStringLiteral("#expiry")).startsWith(QStringLiteral("Expires ")));

    QElapsedTimer timer;
    timer.start();
    press(QStringLiteral("#file-0 button"));
    // When the browser's download manager took the download on: what comes before is starting it.
    double began = 0;
    ASSERT_TRUE(browser.waitUntil(
        [&] {
            if (browser.downloads().empty()) return false;
            began = double(timer.nsecsElapsed()) / 1e9;
            return true;
        },
        60s));
    ASSERT_TRUE(downloadsEnded(1));
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    ASSERT_EQ(browser.downloads().front().state, QStringLiteral("completed"));
    ASSERT_EQ(filesBelow(saved), QStringList{QStringLiteral("film.mov")});
    EXPECT_TRUE(readAll(saved + QStringLiteral("/film.mov")) == originals[QStringLiteral("film.mov")]);
    // What the relay and the browser's network path give alone: the same chunks fetched three at a
    // time, neither opened nor saved.
    const Json fetchMs = browser.evaluate(QStringLiteral(
        "(async () => { const id = location.pathname.split('/').pop(); const t = performance.now(); "
        "for (let c = 0; c < 15; c += 3) await Promise.all([c, c + 1, c + 2].filter(i => i < 15).map("
        "async i => (await fetch(id + '/0/' + i)).arrayBuffer())); return performance.now() - t; })()"));
    std::printf("[ speed    ] the same chunks fetched alone: %.0f MB/s\n",
                double(big) / fetchMs.get<double>() / 1e3);
    std::printf(
        "[ speed    ] 60 MB file: click to saved in %.2f s, %.0f MB/s (the download began after %.2f s; "
        "%.0f MB/s from then)\n",
        seconds, big / seconds / 1e6, began, big / (seconds - began) / 1e6);

    // A folder of 20 files in 3 levels, gathered as the application gathers a chosen folder.
    std::vector<QString> folder;
    for (int i = 0; i < 20; ++i) {
        const QString level = i < 7    ? QStringLiteral("Trip")
                              : i < 14 ? QStringLiteral("Trip/day 1")
                                       : QStringLiteral("Trip/day 1/raw");
        // Sizes from empty to just over a chunk, so chunk edges and empty files are in the zip.
        const std::int64_t size = i == 0 ? 0 : i == 1 ? kChunk : i == 2 ? kChunk + 1 : 1000 * i * i + 7;
        folder.push_back(level + QStringLiteral("/photo %1.jpg").arg(i, 2, 10, QLatin1Char('0')));
        write(folder.back(), noise(size, 100 + i));
    }
    const auto files = run(OutgoingFile::fromDirectory(home.path() + QStringLiteral("/sent/Trip")));
    ASSERT_EQ(files.size(), 20u);
    // The file of two chunks, whose second chunk is held back below.
    int twoChunks = -1;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (files[i].name() == u"photo 02.jpg") twoChunks = int(i);
    ASSERT_GE(twoChunks, 0);
    const QString twoChunksRow = QStringLiteral("#file-%1 button").arg(twoChunks);
    const Share many = share(files, QString());
    open(many.url);
    EXPECT_EQ(browser.text(QStringLiteral("#title")), QStringLiteral("Someone sent you 20 files"));
    EXPECT_EQ(browser.evaluate(QStringLiteral("document.querySelectorAll('#files li').length")), 20);
    EXPECT_EQ(browser.evaluate(QStringLiteral("[...document.querySelectorAll('#files .where')].map(e => "
                                              "e.textContent).filter(t => t === 'Trip/day 1/raw').length")),
              6);
    picture(QStringLiteral("listed"));

    // Mid-download: one chunk's answer is held back until the picture is taken.
    web.holdAnswers(QStringLiteral("/s/%1/%2/1").arg(many.id).arg(twoChunks));
    press(QStringLiteral("#download-all"));
    ASSERT_TRUE(waitUntil([&] { return web.heldCount() > 0; }, 30s));
    ASSERT_TRUE(browser.waitFor(QStringLiteral("!document.getElementById('progress').hidden"), 60s));
    picture(QStringLiteral("downloading"));
    web.releaseHeld();
    ASSERT_TRUE(downloadsEnded(1));
    ASSERT_EQ(browser.downloads().front().state, QStringLiteral("completed"));
    ASSERT_TRUE(browser.waitFor(QStringLiteral("document.getElementById('progress-title').textContent === "
                                               "'Downloaded'"),
                                60s));
    ASSERT_EQ(filesBelow(saved), (QStringList{QStringLiteral("Trip.zip"), QStringLiteral("film.mov")}));
    QString problem;
    const auto entries = unzipStored(readAll(saved + QStringLiteral("/Trip.zip")), &problem);
    EXPECT_TRUE(problem.isEmpty()) << qPrintable(problem);
    ASSERT_EQ(entries.size(), 20u);
    std::map<QString, QByteArray> expected;
    for (const QString& path : folder) {
        ASSERT_TRUE(entries.contains(path)) << qPrintable(path);
        EXPECT_TRUE(entries.at(path) == originals[path]) << qPrintable(path);
        expected[path] = originals[path];
    }
    // It streamed through the page's worker, and other readers read it alike.
    EXPECT_TRUE(browser.downloads().front().url.contains(QStringLiteral("/s/download/")))
        << qPrintable(browser.downloads().front().url);
    expectReadersFind(saved + QStringLiteral("/Trip.zip"), expected, home.sub(QStringLiteral("unzipped")));

    // One file of the folder on its own: saved under its name.
    browser.clearEvents();
    press(twoChunksRow);
    ASSERT_TRUE(downloadsEnded(1));
    EXPECT_TRUE(readAll(saved + QStringLiteral("/photo 02.jpg")) ==
                originals[QStringLiteral("Trip/photo 02.jpg")]);

    // The owner's list counts each opening of a link.
    const auto listed = run(client->list());
    ASSERT_EQ(listed.size(), 2u);
    for (const Share& s : listed)
        EXPECT_EQ(s.opens, 1) << qPrintable(s.id);
}

TEST_F(SharePageTest, WithoutServiceWorkersDownloadsAreAssembledInMemoryAndSavedWhole) {
    // A browser without service workers (as some private windows are).
    browser.call(QStringLiteral("Page.addScriptToEvaluateOnNewDocument"),
                 Json{{"source", "delete Navigator.prototype.serviceWorker;"}});
    const std::vector<OutgoingFile> files = {
        OutgoingFile::fromPath(write(QStringLiteral("Box/one.bin"), noise(kChunk + 100, 8)),
                               {.folder = QStringLiteral("Box")}),
        OutgoingFile::fromPath(write(QStringLiteral("Box/in/two.txt"), noise(300, 9)),
                               {.folder = QStringLiteral("Box/in")})};
    const Share s = share(files);
    open(s.url);
    ASSERT_EQ(browser.evaluate(QStringLiteral("document.body.dataset.state")), "ready");
    ASSERT_FALSE(browser.evaluate(QStringLiteral("'serviceWorker' in navigator")).get<bool>());
    press(QStringLiteral("#download-all"));
    ASSERT_TRUE(downloadsEnded(1));
    EXPECT_TRUE(browser.downloads().front().url.startsWith(QStringLiteral("blob:")))
        << qPrintable(browser.downloads().front().url);
    browser.clearEvents();
    press(QStringLiteral("#file-0 button"));
    ASSERT_TRUE(downloadsEnded(1));
    ASSERT_EQ(filesBelow(saved), (QStringList{QStringLiteral("Box.zip"), QStringLiteral("one.bin")}));
    EXPECT_TRUE(readAll(saved + QStringLiteral("/one.bin")) == originals[QStringLiteral("Box/one.bin")]);
    QString problem;
    const auto entries = unzipStored(readAll(saved + QStringLiteral("/Box.zip")), &problem);
    EXPECT_TRUE(problem.isEmpty()) << qPrintable(problem);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries.at(QStringLiteral("Box/one.bin")) == originals[QStringLiteral("Box/one.bin")]);
    EXPECT_TRUE(entries.at(QStringLiteral("Box/in/two.txt")) == originals[QStringLiteral("Box/in/two.txt")]);
    expectReadersFind(saved + QStringLiteral("/Box.zip"),
                      {{QStringLiteral("Box/one.bin"), originals[QStringLiteral("Box/one.bin")]},
                       {QStringLiteral("Box/in/two.txt"), originals[QStringLiteral("Box/in/two.txt")]}},
                      home.sub(QStringLiteral("unzipped")));
}

// Names with an apostrophe, brackets and an accent are saved as they are: a file on its own, and the
// zip of a folder named with an apostrophe, whose entries unzip lists and extracts under their names.
TEST_F(SharePageTest, NamesWithApostrophesBracketsAndAccentsAreSavedAsTheyAre) {
    const QString photo = QStringLiteral("Mom's photo (1).jpg");
    const Share one = share({OutgoingFile::fromPath(write(photo, noise(3000, 40)))});
    open(one.url);
    ASSERT_EQ(browser.evaluate(QStringLiteral("document.body.dataset.state")), "ready");
    press(QStringLiteral("#file-0 button"));
    ASSERT_TRUE(downloadsEnded(1));
    EXPECT_TRUE(browser.downloads().front().url.contains(QStringLiteral("/s/download/")))
        << qPrintable(browser.downloads().front().url);
    // (Names joined into one text, so that a failure prints them.)
    ASSERT_EQ(filesBelow(saved).join(QLatin1Char('|')), photo);
    EXPECT_TRUE(readAll(saved + QLatin1Char('/') + photo) == originals[photo]);

    const QString folder = QStringLiteral("Mom's trip");
    const QStringList inside = {QStringLiteral("caf\u00e9.txt"), QStringLiteral("day (2)/*star*!.txt")};
    std::map<QString, QByteArray> expected;
    for (int i = 0; i < inside.size(); ++i) {
        const QString path = folder + QLatin1Char('/') + inside[i];
        write(path, noise(500 + i, 41 + i));
        expected[path] = originals[path];
    }
    const Share trip =
        share(run(OutgoingFile::fromDirectory(home.path() + QStringLiteral("/sent/") + folder)));
    open(trip.url);
    ASSERT_EQ(browser.evaluate(QStringLiteral("document.body.dataset.state")), "ready");
    press(QStringLiteral("#download-all"));
    ASSERT_TRUE(downloadsEnded(1));
    const QString zip = folder + QStringLiteral(".zip");
    ASSERT_EQ(filesBelow(saved).join(QLatin1Char('|')), photo + QLatin1Char('|') + zip);
    EXPECT_EQ(unzipListing(saved + QLatin1Char('/') + zip).join(QLatin1Char('|')),
              QStringLiteral("Mom's trip/caf\u00e9.txt|Mom's trip/day (2)/*star*!.txt"));
    expectReadersFind(saved + QLatin1Char('/') + zip, expected, home.sub(QStringLiteral("unzipped")));
}

// Names that clash on disk or hide their type (writeClashingNames): on the page, in the zip and in a
// single download every file has a name of its own, a later one numbered as a browser numbers a second
// download, so extracting the zip keeps every file; no name holds the direction control.
TEST_F(SharePageTest, NamesThatClashOnDiskOrHideTheirTypeAreSavedApart) {
    const auto names = writeClashingNames();
    QStringList shown;
    const auto expected = savedClashingNames(names, &shown);
    const auto files = run(OutgoingFile::fromDirectory(home.path() + QStringLiteral("/sent/Dups")));
    ASSERT_EQ(files.size(), names.size());
    const Share s = share(files, QStringLiteral("\u202eAna"));
    open(s.url);
    ASSERT_EQ(browser.evaluate(QStringLiteral("document.body.dataset.state")), "ready");
    EXPECT_EQ(browser.text(QStringLiteral("#title")), QStringLiteral("Ana sent you 11 files"));
    EXPECT_EQ(browser.evaluate(QLatin1String(kListedPaths)), ss(shown.join(QLatin1Char('|'))));

    press(QStringLiteral("#download-all"));
    ASSERT_TRUE(downloadsEnded(1));
    ASSERT_EQ(browser.downloads().front().state, QStringLiteral("completed"));
    ASSERT_EQ(filesBelow(saved), QStringList{QStringLiteral("Dups.zip")});
    // Python's zipfile and unzip each find every file under its own name, with its own bytes.
    expectReadersFind(saved + QStringLiteral("/Dups.zip"), expected, home.sub(QStringLiteral("unzipped")));

    // The disguised file on its own: saved under the name the page shows.
    browser.clearEvents();
    press(QStringLiteral("#file-3 button"));
    ASSERT_TRUE(downloadsEnded(1));
    ASSERT_EQ(filesBelow(saved).join(QLatin1Char('|')), QStringLiteral("Dups.zip|invoicetxt.exe"));
    EXPECT_TRUE(readAll(saved + QStringLiteral("/invoicetxt.exe")) ==
                originals[QStringLiteral("Dups/invoice\u202etxt.exe")]);

    static const QRegularExpression invisible(
        QStringLiteral("[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]"));
    const QStringList everyName = unzipListing(saved + QStringLiteral("/Dups.zip")) +
                                  filesBelow(home.path() + QStringLiteral("/unzipped")) + filesBelow(saved) +
                                  QStringList{browser.text(QStringLiteral("body"))};
    for (const QString& name : everyName)
        EXPECT_FALSE(name.contains(invisible)) << qPrintable(name);
}

// Which names a list of files gets, as the page reads them from the list the sender sealed.
TEST_F(SharePageTest, EachFileGetsAPathNoOtherFileOrFolderHas) {
    const Share s = share({OutgoingFile::fromPath(write(QStringLiteral("a.txt"), noise(10, 60)))});
    open(s.url);
    ASSERT_EQ(browser.evaluate(QStringLiteral("document.body.dataset.state")), "ready");
    struct Case {
        const char* what;
        const char* sent;  // JSON: [[folder, name], ...] as the sender wrote them
        const char* paths; // JSON: where each is shown and saved
    };
    const std::vector<Case> cases = {
        {"a number the sender used is skipped",
         R"j([["", "x.txt"], ["", "x.txt"], ["", "x (2).txt"], ["", "X.TXT"]])j",
         R"j(["x.txt", "x (3).txt", "x (2).txt", "X (4).TXT"])j"},
        {"a file where a folder is, after cleaning and in another case",
         R"j([["", "a\\B"], ["A_b", "in.txt"], ["a_b/in.txt", "c"]])j",
         R"j(["a_B (2)", "A_b/in (2).txt", "a_b/in.txt/c"])j"},
        {"an accent composed or not", R"j([["", "caf\u00e9.txt"], ["", "cafe\u0301.txt"]])j",
         R"j(["caf\u00e9.txt", "cafe\u0301 (2).txt"])j"},
        {"no extension after a leading dot, or none at all",
         R"j([["", ".profile"], ["", ".profile"], ["", "README"], ["", "README"]])j",
         R"j([".profile", ".profile (2)", "README", "README (2)"])j"},
        {"nothing left but controls", R"j([["", "\u202e"], ["", " \u200f "], ["a/\u2066/b", "x"]])j",
         R"j(["file", "file (2)", "a/b/x"])j"},
        {"the same name in other folders, and folders that differ in case",
         R"j([["One", "x.txt"], ["Two", "x.txt"], ["one", "y.txt"]])j",
         R"j(["One/x.txt", "Two/x.txt", "one/y.txt"])j"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Json got = browser.evaluate(
            QStringLiteral(
                "(() => { const files = %1.map(([f, n]) => ({ folder: zuvoNames.folder(f), name: "
                "zuvoNames.name(n) })); const names = zuvoNames.unique(files); return files.map((f, "
                "i) => (f.folder ? f.folder + '/' : '') + names[i]); })()")
                .arg(QString::fromUtf8(c.sent)));
        EXPECT_EQ(got, Json::parse(c.paths)) << got.dump();
    }
}

// Sizes and places past 4 GiB take the zip's 64-bit fields. Written here through the page's own zip
// writer with a low limit, so that each kind of entry is in one small zip: one below the limit, one
// whose size passes it, and two that start past it, then a directory past it. The sink keeps nothing
// of a buffer it was given (it transfers it away, as the stream to the worker does).
TEST_F(SharePageTest, PastTheLimitTheZipTakesItsSixtyFourBitFields) {
    const Share s = share({OutgoingFile::fromPath(write(QStringLiteral("a.txt"), noise(10, 20)))});
    open(s.url);
    ASSERT_EQ(browser.evaluate(QStringLiteral("document.body.dataset.state")), "ready");
    const Json made = browser.evaluate(QStringLiteral(R"((async () => {
      const names = ["small.bin", "big/bé.bin", "after/empty", "after/far.txt"];
      const sizes = [10, 3000, 0, 20];
      const entries = names.map((n, i) => ({ name: new TextEncoder().encode(n), size: sizes[i] }));
      const zip = zuvoZip.layout(entries, 2000);
      const parts = [];
      const sink = {
        async write(b) {
          parts.push(b.slice());
          if (b.byteOffset === 0 && b.byteLength === b.buffer.byteLength)
            structuredClone(b.buffer, { transfer: [b.buffer] });
        },
      };
      await zuvoZip.write(zip, sink, async (i, put) => {
        for (let at = 0; at < sizes[i]; at += 700) {
          const b = new Uint8Array(Math.min(700, sizes[i] - at));
          for (let j = 0; j < b.length; j++) b[j] = (i * 31 + (at + j) * 7) & 255;
          await put(b);
        }
      });
      let bin = "";
      for (const p of parts) for (const c of p) bin += String.fromCharCode(c);
      return { size: zip.size, written: bin.length, wide: zip.entries.map((e) => [e.big, e.far]),
               end: zip.zip64End, data: btoa(bin) };
    })())"));
    EXPECT_EQ(made["written"], made["size"]);
    EXPECT_EQ(made["wide"], Json::parse("[[false,false],[true,false],[false,true],[false,true]]"));
    EXPECT_EQ(made["end"], true);
    const QString zip = home.sub(QStringLiteral("made")) + QStringLiteral("/wide.zip");
    {
        QFile f(zip);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromBase64(QByteArray::fromStdString(made["data"].get<std::string>())));
    }
    const auto bytesOf = [](int index, int size) {
        QByteArray b(size, Qt::Uninitialized);
        for (int j = 0; j < size; ++j)
            b[j] = char((index * 31 + j * 7) & 255);
        return b;
    };
    expectReadersFind(zip,
                      {{QStringLiteral("small.bin"), bytesOf(0, 10)},
                       {QStringLiteral("big/b\u00e9.bin"), bytesOf(1, 3000)},
                       {QStringLiteral("after/empty"), QByteArray()},
                       {QStringLiteral("after/far.txt"), bytesOf(3, 20)}},
                      home.sub(QStringLiteral("unzipped")));
}

// A name longer than a phone's screen is wide shows in full, wrapped, at 390 px as at 1000 px, and the
// list's rows sit as far inside their card as the text of the card above does inside its own.
TEST_F(SharePageTest, LongNamesShowInFullOnANarrowScreenAndAWideOne) {
    const QString longName = QStringLiteral(
        "Holiday in the mountains with the whole family, summer 2026, final cut with subtitles.mov");
    const QString longFolder = QStringLiteral("Pictures from the trip/Second week in the high valleys");
    const Share s = share(
        {OutgoingFile::fromPath(write(longName, noise(2'000, 30))),
         OutgoingFile::fromPath(write(longFolder + QStringLiteral("/IMG_20260814_183012_panorama_stitched_"
                                                                  "from_nine_frames.jpg"),
                                      noise(3'000, 31)),
                                {.folder = longFolder}),
         OutgoingFile::fromPath(write(QStringLiteral("notes.txt"), noise(300, 32)))},
        QStringLiteral("Ana"), QStringLiteral("The film and the best picture."));
    for (const int width : {390, 1000}) {
        SCOPED_TRACE(width);
        browser.call(
            QStringLiteral("Emulation.setDeviceMetricsOverride"),
            Json{{"width", width}, {"height", 844}, {"deviceScaleFactor", 1}, {"mobile", width < 600}});
        open(s.url);
        ASSERT_EQ(browser.evaluate(QStringLiteral("document.body.dataset.state")), "ready");
        EXPECT_EQ(browser.text(QStringLiteral("#file-0 .name")), longName);
        // Nothing is cut: every name and folder shows whole, and the page needs no sideways scrolling.
        EXPECT_EQ(
            browser.evaluate(QStringLiteral(
                "[...document.querySelectorAll('#files .name, #files .where')].filter(e => e.scrollWidth > "
                "e.clientWidth + 1).map(e => e.textContent)")),
            Json::array());
        EXPECT_LE(browser.evaluate(QStringLiteral("document.documentElement.scrollWidth")).get<int>(), width);
        // On the phone the long name takes more than one line.
        const Json lines = browser.evaluate(QStringLiteral(
            "(() => { const e = document.querySelector('#file-0 .name'); return "
            "e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight); })()"));
        if (width == 390) {
            EXPECT_GT(lines.get<double>(), 1.5);
        }
        // The rows' text begins as far inside the list's card as the title inside its card.
        const Json insets = browser.evaluate(QStringLiteral(R"((() => {
          const box = (q) => document.querySelector(q).getBoundingClientRect();
          return [box('#title').left - box('.intro').left, box('#file-0 .name').left - box('#files').left];
        })())"));
        EXPECT_NEAR(insets[0].get<double>(), insets[1].get<double>(), 0.5) << insets.dump();
        picture(QStringLiteral("long-name-%1").arg(width));
    }
}

TEST_F(SharePageTest, ADownloadCancelledInTheBrowserStopsThePageAndSavesNothing) {
    const Share s = share({OutgoingFile::fromPath(write(QStringLiteral("long.bin"), noise(3 * kChunk, 12)))});
    open(s.url);
    ASSERT_EQ(browser.evaluate(QStringLiteral("document.body.dataset.state")), "ready");
    // The last chunk waits on the relay while the person cancels the download in the browser.
    web.holdAnswers(QStringLiteral("/s/%1/0/2").arg(s.id));
    press(QStringLiteral("#file-0 button"));
    ASSERT_TRUE(browser.waitUntil([&] { return !browser.downloads().empty() && web.heldCount() > 0; }, 60s));
    browser.call(QStringLiteral("Browser.cancelDownload"),
                 Json{{"guid", ss(browser.downloads().front().guid)}}, true);
    ASSERT_TRUE(downloadsEnded(1));
    web.releaseHeld();
    ASSERT_TRUE(browser.waitFor(QStringLiteral("!document.getElementById('problem').hidden"), 60s));
    EXPECT_EQ(browser.text(QStringLiteral("#problem-text")), QStringLiteral("The download was cancelled."));
    EXPECT_EQ(browser.downloads().front().state, QStringLiteral("canceled"));
    EXPECT_TRUE(waitUntil([&] { return filesBelow(saved).isEmpty(); }, 20s));
    // The page is ready for another try.
    EXPECT_FALSE(
        browser.evaluate(QStringLiteral("document.querySelector('#file-0 button').disabled")).get<bool>());
}

// What a sender writes into the list is shown as text and never places a file outside the download:
// here a list made by hand, as a hostile sender could make it.
TEST_F(SharePageTest, NamesAndTextsFromTheSenderAreShownAsTextAndSavedInside) {
    const QByteArray id(16, 'h'), secret(32, 's');
    const ShareKeys shareKeys = ShareKeys::derive(secret, id);
    const Json manifest = {
        {"v", 1},
        {"from", "<img src=x onerror=\"document.title='x'\">"},
        {"note", "<b>bold</b>"},
        {"created", clock.now()},
        {"chunk", kChunk},
        {"files", Json::array({Json{{"name", "../../evil.txt"}, {"size", 5}, {"path", "../../../etc"}},
                               Json{{"name", ".."}, {"size", 3}, {"path", "a/./b//c"}}})}};
    StoredShare record;
    record.group = keys.groupId();
    record.id = b64urlEncode(id);
    record.created = clock.now();
    record.expires = clock.now() + 86'400'000;
    record.chunks = {1, 1};
    record.size = 5 + 3 + 32;
    record.meta = QString::fromLatin1(shareKeys.sealManifest(manifest).toBase64());
    record.own = QString::fromLatin1(QByteArray(60, 'o').toBase64());
    ASSERT_EQ(stored.store().add(record), ShareStore::Added::ok);
    ASSERT_TRUE(stored.store().writeChunk(record.id, 0, 0, shareKeys.sealChunk(0, 0, true, "evil!")));
    ASSERT_TRUE(stored.store().writeChunk(record.id, 1, 0, shareKeys.sealChunk(1, 0, true, "dot")));
    ASSERT_TRUE(stored.store().markReady(record.id));

    open(shareHttpBase(relay.url()) + QStringLiteral("/s/") + record.id + QLatin1Char('#') +
         b64urlEncode(secret));
    ASSERT_EQ(browser.evaluate(QStringLiteral("document.body.dataset.state")), "ready");
    EXPECT_EQ(browser.text(QStringLiteral("#title")),
              QStringLiteral("<img src=x onerror=\"document.title='x'\"> sent you 2 files"));
    EXPECT_EQ(browser.text(QStringLiteral("#note")), QStringLiteral("<b>bold</b>"));
    EXPECT_EQ(browser.evaluate(QStringLiteral("document.querySelectorAll('img, b').length")), 0);
    EXPECT_EQ(browser.text(QStringLiteral("#file-0 .name")), QStringLiteral(".._.._evil.txt"));
    EXPECT_EQ(browser.text(QStringLiteral("#file-0 .where")), QStringLiteral("etc"));
    EXPECT_EQ(browser.text(QStringLiteral("#file-1 .name")), QStringLiteral("file"));
    EXPECT_EQ(browser.text(QStringLiteral("#file-1 .where")), QStringLiteral("a/b/c"));

    press(QStringLiteral("#download-all"));
    ASSERT_TRUE(downloadsEnded(1));
    ASSERT_EQ(filesBelow(saved), QStringList{QStringLiteral("files.zip")});
    QString problem;
    const auto entries = unzipStored(readAll(saved + QStringLiteral("/files.zip")), &problem);
    EXPECT_TRUE(problem.isEmpty()) << qPrintable(problem);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at(QStringLiteral("etc/.._.._evil.txt")), "evil!");
    EXPECT_EQ(entries.at(QStringLiteral("a/b/c/file")), "dot");
    expectReadersFind(
        saved + QStringLiteral("/files.zip"),
        {{QStringLiteral("etc/.._.._evil.txt"), "evil!"}, {QStringLiteral("a/b/c/file"), "dot"}},
        home.sub(QStringLiteral("unzipped")));
    browser.clearEvents();
    press(QStringLiteral("#file-0 button"));
    ASSERT_TRUE(downloadsEnded(1));
    // One more file, in the download folder.
    EXPECT_EQ(filesBelow(saved).size(), 2);
    EXPECT_FALSE(QFile::exists(home.path() + QStringLiteral("/evil.txt")));
}

TEST_F(SharePageTest, BrokenExpiredAndDeletedLinksSayWhyAndSaveNothing) {
    const auto file = [&](const QString& name) {
        return std::vector<OutgoingFile>{OutgoingFile::fromPath(write(name, noise(1000, 7)))};
    };
    const Share wrongKey = share(file(QStringLiteral("a.txt")));
    const Share expiring = share(file(QStringLiteral("b.txt")));
    const Share deleted = share(file(QStringLiteral("c.txt")));
    ASSERT_TRUE(run(client->deleteShare(deleted.id)));
    const QString base = wrongKey.url.left(wrongKey.url.indexOf(QLatin1Char('#')));
    // Another secret of the right form: the list does not open with the keys it gives.
    const QString otherSecret = QString::fromLatin1(
        QByteArray(32, 'x').toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));

    struct Case {
        const char* what;
        QString link;
        QString sentence;
        std::function<void()> before = {};
    };
    const std::vector<Case> cases = {
        {"no secret", base, kIncomplete},
        {"a secret cut short", wrongKey.url.chopped(5), kIncomplete},
        {"another secret", base + QLatin1Char('#') + otherSecret, kUnopenable},
        {"an expired link", expiring.url, kGone, [&] { clock.advance(std::chrono::days(8)); }},
        {"a deleted link", deleted.url, kGone},
        {"an unknown link",
         QString(base).replace(wrongKey.id, QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA")) +
             wrongKey.url.mid(wrongKey.url.indexOf(QLatin1Char('#'))),
         kGone},
        // Web Crypto opens nothing on a page from another machine over plain http.
        {"a link over http from another machine",
         QString(wrongKey.url).replace(QStringLiteral("127.0.0.1"), QLatin1String(Browser::kOtherHost)),
         kInsecure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.before) c.before();
        open(c.link);
        EXPECT_EQ(browser.evaluate(QStringLiteral("document.body.dataset.state")), "failed");
        EXPECT_EQ(browser.text(QStringLiteral("#problem-text")), c.sentence);
        EXPECT_TRUE(browser.evaluate(QStringLiteral("document.getElementById('share').hidden")).get<bool>());
        if (c.sentence == kUnopenable) picture(QStringLiteral("error"));
    }
    EXPECT_TRUE(browser.downloads().empty());
    EXPECT_TRUE(filesBelow(saved).isEmpty());
    // Only the list that was handed out counts as an opening (the relay cannot tell a wrong secret).
    for (const Share& s : run(client->list()))
        EXPECT_EQ(s.opens, s.id == wrongKey.id ? 1 : 0) << qPrintable(s.id);
}

TEST_F(SharePageTest, AChunkAlteredOnTheRelayStopsTheDownloadAndNothingIsSaved) {
    const Share one =
        share({OutgoingFile::fromPath(write(QStringLiteral("big.bin"), noise(3 * kChunk + 5, 3)))});
    const auto files = std::vector<OutgoingFile>{
        OutgoingFile::fromPath(write(QStringLiteral("x/first.bin"), noise(5000, 4)),
                               {.folder = QStringLiteral("x")}),
        OutgoingFile::fromPath(write(QStringLiteral("x/second.bin"), noise(kChunk + 9, 5)),
                               {.folder = QStringLiteral("x")})};
    const Share two = share(files);
    damageChunk(one, 0, 2);
    damageChunk(two, 1, 1);

    for (const auto& [s, button] : {std::pair{one, QStringLiteral("#file-0 button")},
                                    std::pair{two, QStringLiteral("#download-all")}}) {
        SCOPED_TRACE(s.id.toStdString());
        open(s.url);
        ASSERT_EQ(browser.evaluate(QStringLiteral("document.body.dataset.state")), "ready");
        press(button);
        ASSERT_TRUE(browser.waitFor(QStringLiteral("!document.getElementById('problem').hidden"), 60s));
        EXPECT_EQ(browser.text(QStringLiteral("#problem-text")), kDamaged);
        // The browser had begun writing the stream; failing it makes chromium drop what it wrote.
        ASSERT_TRUE(downloadsEnded(1));
        for (const auto& d : browser.downloads())
            EXPECT_EQ(d.state, QStringLiteral("canceled")) << qPrintable(d.name);
        EXPECT_TRUE(waitUntil([&] { return filesBelow(saved).isEmpty(); }, 20s))
            << qPrintable(filesBelow(saved).join(QLatin1Char(' ')));
        if (s.id == two.id) picture(QStringLiteral("damaged"));
    }
}

// A relay served under a path of its own: the page finds its files, the list, the chunks and its
// download worker below that path.
TEST(SharePageUnderABase, ALinkOpensAndDownloadsBelowTheRelaysPath) {
    if (Browser::program().isEmpty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    zuvo::test::TestHome home;
    RelayServer::Options options;
    options.basePath = QStringLiteral("/zuvo/relay");
    RelayServer relay(options);
    ASSERT_TRUE(relay.listen());
    RelayWeb web(relay);
    RelayShares stored(web);
    RelayRecipients recipients(web, stored);
    const QString path = home.sub(QStringLiteral("sent")) + QStringLiteral("/notes.txt");
    const QByteArray bytes = noise(kChunk + 3, 11);
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    auto client = ShareClient::forKeys(GroupKeys::derive(QByteArray(32, 'b')), relay.url());
    const Share share =
        run(client->create({OutgoingFile::fromPath(path)}, std::chrono::days(1), QStringLiteral("Ana"), {})
                ->result(),
            60s);
    ASSERT_TRUE(share.url.contains(QStringLiteral("/zuvo/relay/s/")));

    Browser browser;
    ASSERT_TRUE(browser.start(home.sub(QStringLiteral("browser")))) << qPrintable(browser.why());
    const QString saved = home.sub(QStringLiteral("saved"));
    browser.allowDownloads(saved);
    browser.open(share.url);
    ASSERT_TRUE(
        browser.waitFor(QStringLiteral("document.body && document.body.dataset.state === 'ready'"), 60s));
    // The typeface came from the relay too.
    EXPECT_EQ(
        browser.evaluate(QStringLiteral("document.fonts.ready.then(() => [...document.fonts].filter(f => "
                                        "f.family.includes('Outfit') && f.status === 'loaded').length > 0)")),
        true);
    browser.click(QStringLiteral("#file-0 button"));
    ASSERT_TRUE(browser.waitUntil(
        [&] {
            const auto list = browser.downloads();
            return !list.empty() && list.front().state != u"inProgress";
        },
        120s));
    EXPECT_EQ(browser.downloads().front().state, QStringLiteral("completed"));
    EXPECT_TRUE(readAll(saved + QStringLiteral("/notes.txt")) == bytes);
    // The download went through the worker, whose scope is the download addresses below the relay's path.
    EXPECT_EQ(browser.evaluate(QStringLiteral(
                  "navigator.serviceWorker.getRegistration('download/').then(r => r && r.scope)")),
              zuvo::ss(shareHttpBase(relay.url()) + QStringLiteral("/s/download/")));
}

} // namespace
} // namespace zuvo::relay::test

namespace zuvo::relay::test {
namespace {

// The page in firefox-esr, driven over WebDriver BiDi, saving into the test's folder.
class SharePageInFirefox : public SharePageBase {
protected:
    void SetUp() override {
        if (Firefox::program().isEmpty())
            GTEST_SKIP() << "firefox-esr is not installed (scripts/setup installs it)";
        ShareServiceTest::SetUp();
        if (HasFatalFailure()) return;
        saved = home.sub(QStringLiteral("saved"));
        ASSERT_TRUE(firefox.start(home.sub(QStringLiteral("firefox")), saved)) << qPrintable(firefox.why());
    }

    void open(const QString& link) {
        firefox.open(link);
        ASSERT_TRUE(firefox.waitFor(QStringLiteral("document.body && document.body.dataset.state"), 60s));
        ASSERT_EQ(firefox.evaluate(QStringLiteral("document.body.dataset.state")), "ready")
            << qPrintable(firefox.text(QStringLiteral("body")));
    }

    Firefox firefox;
    QString saved;
};

TEST_F(SharePageInFirefox, NamesThatClashOnDiskOrHideTheirTypeAreSavedApart) {
    const auto names = writeClashingNames();
    QStringList shown;
    const auto expected = savedClashingNames(names, &shown);
    const Share s = share(run(OutgoingFile::fromDirectory(home.path() + QStringLiteral("/sent/Dups"))),
                          QStringLiteral("\u202eAna"));
    open(s.url);
    EXPECT_EQ(firefox.text(QStringLiteral("#title")), QStringLiteral("Ana sent you 11 files"));
    EXPECT_EQ(firefox.evaluate(QLatin1String(kListedPaths)), ss(shown.join(QLatin1Char('|'))));
    // Downloads stream through the page's worker here too.
    EXPECT_EQ(firefox.evaluate(QStringLiteral(
                  "navigator.serviceWorker.getRegistration('download/').then(r => !!(r && r.active))")),
              true);

    firefox.click(QStringLiteral("#download-all"));
    ASSERT_TRUE(firefox.waitFor(
        QStringLiteral("document.getElementById('progress-title').textContent === 'Downloaded'"), 120s));
    // The browser writes into a ".part" file, which takes the name once it holds the whole download.
    ASSERT_TRUE(waitUntil([&] { return filesBelow(saved) == QStringList{QStringLiteral("Dups.zip")}; }, 60s))
        << qPrintable(filesBelow(saved).join(QLatin1Char('|')));
    expectReadersFind(saved + QStringLiteral("/Dups.zip"), expected, home.sub(QStringLiteral("unzipped")));
}

// What firefox keeps of a download that fails, as the README and docs/relay.md tell it: the download is
// failed, never saved as a whole file; the browser leaves an empty file under its name and what it had
// written in a ".part" file beside it, which the page cannot remove.
TEST_F(SharePageInFirefox, AFailedDownloadIsKeptAsAFailedOneNeverAsAWholeFile) {
    const std::int64_t size = 3 * kChunk + 5;
    const Share s = share({OutgoingFile::fromPath(write(QStringLiteral("big.bin"), noise(size, 3)))});
    damageChunk(s, 0, 2);
    open(s.url);
    firefox.click(QStringLiteral("#file-0 button"));
    ASSERT_TRUE(firefox.waitFor(QStringLiteral("!document.getElementById('problem').hidden"), 60s));
    EXPECT_EQ(firefox.text(QStringLiteral("#problem-text")), kDamaged);
    static const QRegularExpression part(QStringLiteral(R"(^big\..+\.bin\.part$)"));
    const auto kept = [&] {
        const QStringList names = filesBelow(saved);
        return names.size() == 2 && names.contains(QStringLiteral("big.bin")) &&
               !names.filter(part).isEmpty();
    };
    ASSERT_TRUE(waitUntil(kept, 30s)) << qPrintable(filesBelow(saved).join(QLatin1Char('|')));
    EXPECT_EQ(QFileInfo(saved + QStringLiteral("/big.bin")).size(), 0);
    EXPECT_LT(QFileInfo(saved + QLatin1Char('/') + filesBelow(saved).filter(part).front()).size(), size);
}

} // namespace
} // namespace zuvo::relay::test
