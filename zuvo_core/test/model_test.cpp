/*
 * Pins the exact words, encodings and state changes of the model layer, so a changed spelling or
 * limit shows up as a failed test. The first tests feed literal tables to stateless helpers and
 * check refused input beside accepted input. The transfer tests build a handle through
 * makeTransfer, change it with the dot methods setProgress, setPath and finish, and read it back
 * through the arrow. Reports arrive by the event loop, so a test must drain events before it looks
 * at what a listener received.
 */
#include <gtest/gtest.h>

#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/model.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace zuvo;

TEST(Hex, IsHex32AcceptsOnlyLowerCase32Characters) {
    // The rejected strings are derived from this one so that each breaks a single rule: letter
    // case, length 31 or 33, or one bad character at the right length, such as a leading space or
    // a final "g" just past "f".
    const QString good = QStringLiteral("0123456789abcdef0123456789abcdef");
    struct Case {
        Json value;
        bool expected;
    } cases[] = {
        {Json(good.toStdString()), true},
        {Json(good.toUpper().toStdString()), false},
        {Json(good.left(31).toStdString()), false},
        {Json((good + "0").toStdString()), false},
        {Json((" " + good.left(31)).toStdString()), false},
        {Json("0123456789abcdef0123456789abcdeg"), false},
        {Json(12345), false},
        {Json(nullptr), false},
        {Json::array(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isHex32(c.value), c.expected) << c.value.dump();
}

TEST(Hex, EncodeAndDecode) {
    EXPECT_EQ(hexEncode(QByteArray(1, '\x0a')), "0a");
    EXPECT_EQ(hexDecode(""), QByteArray());
    // Decoding takes digits of either case, while encoding writes lower case.
    EXPECT_EQ(hexDecode("0aFf"), QByteArray("\x0a\xff", 2));
    // Caught by hand because the message is checked as well as the type; FAIL covers the path
    // where nothing is thrown.
    try {
        hexDecode("abc");
        FAIL() << "no error";
    } catch (const FormatError& e) {
        EXPECT_STREQ(e.what(), "odd hex length");
    }
    EXPECT_THROW(hexDecode("zz"), FormatError);
}

TEST(Base64, PaddedAndUrlForms) {
    // These bytes split into the six-bit values 62, 63, 60 and 1. The first two are the ones that
    // the two alphabets write differently: "+/" against "-_".
    const QByteArray bytes("\xfb\xff\x01", 3);
    EXPECT_EQ(base64Encode(bytes), "+/8B");
    EXPECT_EQ(base64UrlEncode(QByteArray("\xfb\xff", 2)), "-_8");
    EXPECT_EQ(base64Decode("+/8B"), bytes);
    EXPECT_EQ(base64Decode("-_8B"), std::nullopt);
    // Three characters lack their padding, which the standard form insists on and the URL form
    // below refuses.
    EXPECT_EQ(base64Decode("+/8"), std::nullopt);
    EXPECT_EQ(base64UrlDecode("-_8"), QByteArray("\xfb\xff", 2));
    EXPECT_EQ(base64UrlDecode("-_8="), std::nullopt);
}

TEST(DeviceKind, ParsesOnlyExactWords) {
    EXPECT_EQ(deviceKindTryParse(Json("mac")), DeviceKind::mac);
    EXPECT_EQ(deviceKindTryParse(Json("tv")), DeviceKind::tv);
    EXPECT_EQ(deviceKindTryParse(Json("Mac")), std::nullopt);
    EXPECT_EQ(deviceKindTryParse(Json(nullptr)), std::nullopt);
    EXPECT_EQ(deviceKindTryParse(Json(2)), std::nullopt);
    DeviceInfo d{QString(32, 'a'), QStringLiteral("Büro"), DeviceKind::tv};
    // Comparing the dumped text also fixes the key order and shows that "ü" is written as UTF-8,
    // not as an escape.
    EXPECT_EQ(d.toJson().dump(), R"({"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","name":"Büro","kind":"tv"})");
    EXPECT_EQ(toString(ConnectionStatus::waitingToRetry), "ConnectionStatus.waitingToRetry");
}

TEST(ConnectionStatus, TerminalFromReplacedOn) {
    // The cast relies on the numeric order of the enum: values 0 to 4 are still live and 5 to 9
    // are final. A new value inserted in the middle shifts this boundary.
    for (int i = 0; i <= 9; ++i)
        EXPECT_EQ(isTerminal(static_cast<ConnectionStatus>(i)), i >= 5) << i;
}

TEST(TransferFailureReason, WireAndCancelWords) {
    using R = TransferFailureReason;
    // A null wire word marks a reason that has no word for the peer. The cancel word is never
    // null; reasons without one of their own fall back to "timeout".
    struct Row {
        R reason;
        const char* wire;
        const char* cancel;
    } rows[] = {
        {R::offline, "offline", "offline"},
        {R::unreachable, nullptr, "timeout"},
        {R::noResponse, nullptr, "timeout"},
        {R::notInGroup, nullptr, "timeout"},
        {R::disconnected, nullptr, "timeout"},
        {R::replay, "replay", "timeout"},
        {R::stale, "stale", "timeout"},
        {R::busy, "busy", "timeout"},
        {R::noSpace, "no_space", "timeout"},
        {R::invalid, "invalid", "timeout"},
        {R::user, "user", "user"},
        {R::timeout, "timeout", "timeout"},
        {R::outOfOrder, "out_of_order", "out_of_order"},
        {R::io, "io", "io"},
        {R::declined, "declined", "timeout"},
        {R::unanswered, "unanswered", "timeout"},
    };
    int withWire = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(toString(row.reason).toStdString());
        EXPECT_EQ(failureCancelWord(row.reason), row.cancel);
        if (row.wire) {
            ++withWire;
            EXPECT_EQ(failureWireWord(row.reason), QString(row.wire));
            EXPECT_EQ(failureFromWire(QString(row.wire)), row.reason);
        } else {
            EXPECT_EQ(failureWireWord(row.reason), std::nullopt);
        }
    }
    // Sixteen rows less the four with a null wire word.
    EXPECT_EQ(withWire, 12);
    // A local-only reason does not parse even under its own name, and the enum spelling "noSpace"
    // is no substitute for "no_space".
    EXPECT_EQ(failureFromWire(QStringLiteral("disconnected")), std::nullopt);
    EXPECT_EQ(failureFromWire(QStringLiteral("noSpace")), std::nullopt);
    EXPECT_EQ(failureFromWire(Json(3)), std::nullopt);
}

namespace {
// The cancel callback keeps the pointer, so the counter must outlive every call to cancel on the
// handle. The two files add up to 150 bytes.
TransferHandle makeTransfer(int* cancels, TransferDirection dir = TransferDirection::outgoing) {
    std::vector<TransferFile> files{{"a.txt", 100, "text/plain", std::nullopt, std::nullopt},
                                    {"b.bin", 50, "application/octet-stream", QStringLiteral("d"), 5}};
    return TransferHandle::create(
        dir, files, QString(32, 'b'),
        [cancels]() -> QCoro::Task<void> {
            ++*cancels;
            // Makes the lambda a coroutine; without it there would be no task to return.
            co_return;
        },
        QString(32, 'c'), "Peer", std::nullopt);
}
} // namespace

TEST(Transfer, StartsWithTotalAndFirstReport) {
    int cancels = 0;
    auto t = makeTransfer(&cancels, TransferDirection::incoming);
    EXPECT_EQ(t->total(), 150);
    EXPECT_EQ(t->progress(),
              (TransferProgress{0, 150, 0, TransferState::transferring, TransferPath::relay, 1}));
    EXPECT_EQ(t->attemptId(), t->id());
}

TEST(Transfer, SizesThatCannotBeAddedUpAreRefused) {
    // This is 2^62, valid alone, but two of them make 2^63, one more than a signed 64-bit integer
    // holds. The second list has a harmless sum of 4 and is refused for its negative size.
    const std::int64_t half = std::numeric_limits<std::int64_t>::max() / 2 + 1;
    for (const auto& sizes : {std::vector<std::int64_t>{half, half}, std::vector<std::int64_t>{5, -1}}) {
        std::vector<TransferFile> files;
        for (auto size : sizes)
            files.push_back({"f", size, "text/plain", std::nullopt, std::nullopt});
        EXPECT_THROW(TransferHandle::create(TransferDirection::incoming, files, QString(32, 'b'), nullptr,
                                            QString(32, 'c'), "Peer", std::nullopt),
                     ArgumentError);
    }
}

TEST(Transfer, ProgressReachesListenersAfterTheCurrentEvent) {
    int cancels = 0;
    auto t = makeTransfer(&cancels);
    std::vector<TransferProgress> seen;
    auto sub = t->progressStream().listen([&](const TransferProgress& p) { seen.push_back(p); });
    t.setProgress(10, 0, TransferState::transferring);
    t.setPath(TransferPath::relay); // unchanged: no report
    t.setPath(TransferPath::lan);
    // Both changes are queued, not delivered from inside the setters.
    EXPECT_TRUE(seen.empty());
    test::drainEvents();
    ASSERT_EQ(seen.size(), 2u);
    // Each report is a snapshot from the time of its change: the first still says relay although
    // the path was lan before delivery.
    EXPECT_EQ(seen[0].path, TransferPath::relay);
    EXPECT_EQ(seen[1].path, TransferPath::lan);
    EXPECT_EQ(seen[1].bytesDone, 10);
}

TEST(Transfer, FinishesOnceAndKeepsBytesOnFailure) {
    int cancels = 0;
    auto t = makeTransfer(&cancels);
    std::vector<TransferProgress> seen;
    bool closed = false;
    auto sub = t->progressStream().listen([&](const TransferProgress& p) { seen.push_back(p); },
                                          [&] { closed = true; });
    t.setProgress(40, 1, TransferState::transferring);
    t.finish(TransferResult::failure(TransferFailureReason::io, true));
    // The first result wins. This success and the later progress of 99 add no report, so the
    // listener sees only the 40-byte progress and the failure.
    t.finish(TransferResult::success());
    t.setProgress(99, 1, TransferState::transferring);
    test::drainEvents();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].state, TransferState::failed);
    EXPECT_EQ(seen[1].bytesDone, 40);
    EXPECT_TRUE(closed);
    EXPECT_EQ(t->result().value(), TransferResult::failure(TransferFailureReason::io, true));
    EXPECT_EQ(t->finalPath(), TransferPath::relay);

    auto ok = makeTransfer(&cancels);
    ok.setProgress(7, 0, TransferState::transferring);
    ok.finish(TransferResult::success({"x"}));
    // Success raises the count to the full total, though the last progress said 7; failure above
    // left it at 40.
    EXPECT_EQ(ok->progress().bytesDone, 150);
    EXPECT_EQ(ok->progress().state, TransferState::completed);
}

TEST(Transfer, CancelCallsTheOwnerOnlyWhileRunning) {
    int cancels = 0;
    auto t = makeTransfer(&cancels);
    test::run(t->cancel());
    EXPECT_EQ(cancels, 1);
    // Cancelling only asks the owner, which has to finish the transfer itself. Once a result is
    // set, the second cancel no longer reaches the callback.
    t.finish(TransferResult::failure(TransferFailureReason::user));
    test::run(t->cancel());
    EXPECT_EQ(cancels, 1);
}

TEST(Transfer, TextForms) {
    int cancels = 0;
    auto t = makeTransfer(&cancels);
    // An outgoing transfer starts as offering, whereas the incoming one above starts as
    // transferring.
    EXPECT_EQ(t->progress().toString(),
              "TransferProgress(0/150, file 0, TransferState.offering, TransferPath.relay, attempt 1)");
    EXPECT_EQ(TransferResult::failure(TransferFailureReason::busy).toString(),
              "TransferFailed(TransferFailureReason.busy, byPeer: false)");
    EXPECT_EQ(t->toString(), "Transfer(" + QString(32, 'b') +
                                 ", TransferDirection.outgoing, peer Peer, 2 files, 150 bytes, attempt 1)");
}
