/*
 * Checks how the results of background work find their way back to the tab that asked for them. A
 * state object hands out stamps made of its own id and a folder counter, and a stamp is accepted
 * only while both still match and the tab is open. The bridge carries such stamps together with
 * futures, images and records from a worker thread to the GUI thread, where the receivers run from
 * the event loop. The last tests cover emissions nested on one thread, and long work cut into
 * slices that run in later turns and stop when no longer wanted.
 */
#include "browser/decode_bridge.h"
#include "browser/workspace.h"
#include "browser/workspace_state.h"

#include <QRegularExpression>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>

namespace {

TEST(WorkspaceState, StampsAreAcceptedOnlyWhileCurrentAndOpen)
{
    tsm::WorkspaceState state("/photos");
    EXPECT_EQ(state.thumbnail_size, 1);
    EXPECT_EQ(state.directory_generation(), 0);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(state.workspace_id()).hasMatch());

    const tsm::WorkspaceRequest first = state.begin_directory("/photos/a");
    // The counter starts at 0 and goes up by one with each folder, so the first stamp carries 1
    // and the second 2.
    EXPECT_EQ(first, (tsm::WorkspaceRequest{state.workspace_id(), 1}));
    EXPECT_EQ(state.directory, "/photos/a");
    EXPECT_TRUE(state.accepts(first));

    const tsm::WorkspaceRequest second = state.begin_directory("/photos/b");
    // Opening /photos/b is enough to make the stamp of /photos/a stale; nobody has to cancel the
    // earlier work.
    EXPECT_FALSE(state.accepts(first));
    EXPECT_TRUE(state.accepts(second));
    EXPECT_EQ(state.request(), second);

    state.close();
    // The stamp is still the newest one, so it is the closing alone that turns it away.
    EXPECT_FALSE(state.accepts(second));
}

TEST(WorkspaceState, TabsNeverShareStamps)
{
    tsm::WorkspaceState one("/photos", 3);
    tsm::WorkspaceState other("/photos");
    EXPECT_EQ(one.thumbnail_size, 3);
    EXPECT_NE(one.workspace_id(), other.workspace_id());
    // Both tabs show the same folder, yet a stamp belongs to the tab that made it, because the
    // random-looking id is part of it.
    EXPECT_FALSE(other.accepts(one.begin_directory("/photos")));
}

// Results emitted on a pool thread arrive on the GUI thread with their payloads intact.
TEST(DecodeBridge, PayloadsCrossThreadsQueued)
{
    tsm::DecodeBridge bridge;
    tsm::WorkspaceState state("/photos");
    const tsm::WorkspaceRequest request = state.begin_directory("/photos");
    // The variables below are written by handlers in this thread and read in it too, so they need
    // no lock.
    QThread* seen_on = nullptr;
    tsm::WorkspaceRequest seen_request;
    QString seen_value;
    QString seen_failure;
    // A queued delivery copies its arguments, so each payload type has to be known to Qt's
    // meta-type system, or the signal would be dropped with a warning.
    QObject::connect(&bridge, &tsm::DecodeBridge::directoryScanned, &bridge,
                     [&](const tsm::WorkspaceRequest& r, const QString&, const tsm::TaskFuture& future) {
                         seen_on = QThread::currentThread();
                         seen_request = r;
                         seen_value = future.result().toString();
                     });
    QObject::connect(&bridge, &tsm::DecodeBridge::failed, &bridge,
                     [&](const tsm::MediaValue& path, const QString& message) {
                         seen_failure = std::get<QString>(path) + ": " + message;
                     });
    // Receivers in this thread, so that delivery is queued (a QSignalSpy records directly).
    std::vector<std::pair<tsm::DecodedImage, int>> frames;
    QObject::connect(&bridge, &tsm::DecodeBridge::decoded, &bridge,
                     [&](const tsm::DecodedImage& image, int size) { frames.emplace_back(image, size); });
    std::optional<tsm::Future<tsm::PathSet>> checked;
    QObject::connect(&bridge, &tsm::DecodeBridge::aiCacheChecked, &bridge,
                     [&](int, const tsm::Future<tsm::PathSet>& future) { checked = future; });
    std::optional<tsm::TaskFuture> extracted;
    QObject::connect(&bridge, &tsm::DecodeBridge::burstMaterialized, &bridge,
                     [&](const tsm::BurstFrame&, const QVariant&, const tsm::TaskFuture& future) { extracted = future; });
    tsm::MetadataRecords records;
    QObject::connect(&bridge, &tsm::DecodeBridge::metadataUpdated, &bridge,
                     [&](const tsm::MetadataRecords& batch) { records = batch; });

    std::unique_ptr<QThread> worker(QThread::create([&] {
        tsm::Promise<int> scan;
        scan.set_result(12);
        // The promise is a local of the worker and is gone before the handler runs, so the future
        // has to keep the result alive by itself. The conversion also turns an int into a variant,
        // which is why 12 is read back as text.
        emit bridge.directoryScanned(request, "/photos", tsm::task_future(scan.future()));
        emit bridge.failed(tsm::MediaValue(QString("/photos/a.CR3")), "broken");
        tsm::DecodedImage image{tsm::MediaValue(tsm::BurstFrame("/photos/r.CR3", 2, 9)), QImage(4, 2, QImage::Format_RGB888), 4, 2};
        emit bridge.decoded(image, 256);
        tsm::Promise<tsm::PathSet> missing;
        missing.set_result(tsm::PathSet{"/photos/b.jpg"});
        emit bridge.aiCacheChecked(3, missing.future());
        tsm::Promise<void> extraction;
        // A failure travels as a stored exception: the signal arrives like any other and the error
        // comes out only when the receiver asks for the result.
        extraction.set_exception(std::make_exception_ptr(std::runtime_error("disk full")));
        emit bridge.burstMaterialized(tsm::BurstFrame("/photos/r.CR3", 2, 9), QVariant(),
                                      tsm::task_future(extraction.future()));
        emit bridge.metadataUpdated({{"a.CR3", "{\"rating\":3}"}});
    }));
    worker->start();
    // This wait does not run the event loop, so the deliveries stay queued until the next line
    // turns it.
    ASSERT_TRUE(worker->wait(5000));
    // Events posted by one thread to one receiver keep their order. The metadata is emitted last,
    // so once it is here the five earlier payloads have arrived as well.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !records.isEmpty(); }, 30000));

    EXPECT_EQ(seen_on, QThread::currentThread());
    EXPECT_TRUE(state.accepts(seen_request));
    EXPECT_EQ(seen_value, "12");
    EXPECT_EQ(seen_failure, "/photos/a.CR3: broken");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(std::get<tsm::BurstFrame>(frames[0].first.path).index(), 2);
    EXPECT_EQ(frames[0].first.image.size(), QSize(4, 2));
    EXPECT_EQ(frames[0].second, 256);
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(checked->result(), tsm::PathSet{"/photos/b.jpg"});
    ASSERT_TRUE(extracted.has_value());
    EXPECT_THROW(extracted->result(), std::runtime_error);
    EXPECT_EQ(records.at(0).second, "{\"rating\":3}");
}

// The thumbnail feed on the GUI thread: a cache lookup that is already done when its completion is
// attached is handled at once, inside the tab's emission, and the decode it submits may be done
// already too. That second emission is delivered; it used to wait on the tab's lock for ever.
TEST(WorkspaceLink, AnEmissionFromInsideAHandlerOnItsOwnThreadIsDelivered)
{
    tsm::DecodeBridge bridge;
    tsm::WorkspaceLink link;
    link.bridge = &bridge;
    QStringList seen;
    QObject::connect(&bridge, &tsm::DecodeBridge::schedulerFinished, [&](const QVariant& completion) {
        seen << completion.toString();
        // Only the first completion emits again; without this condition each delivery would cause
        // another and the recursion would not end.
        if (seen.size() == 1)
            link.emit_on_bridge([](tsm::DecodeBridge& b) { emit b.schedulerFinished(QStringLiteral("decode")); });
    });
    link.emit_on_bridge([](tsm::DecodeBridge& b) { emit b.schedulerFinished(QStringLiteral("lookup")); });
    EXPECT_EQ(seen, (QStringList { "lookup", "decode" }));
}

// A long step's slices run one per turn, in order: what the window did between two slices (here
// a change posted by the first) is what the next one sees, nothing is lost or run twice.
TEST(RunInSlices, EachSliceRunsInItsOwnTurnAndSeesWhatChangedBefore)
{
    QObject context;
    int value = 0;
    QStringList seen;
    tsm::run_in_slices(&context,
                       { [&] {
                            seen << QString("first %1").arg(value);
                            // Posted during the first slice, this change has its turn before the
                            // second slice, which therefore reads 2 and no longer 1.
                            QMetaObject::invokeMethod(&context, [&] { value = 2; }, Qt::QueuedConnection);
                        },
                         [&] { seen << QString("second %1").arg(value); },
                         [&] { seen << QString("third %1").arg(value); } },
                       [] { return true; }, 16);
    EXPECT_TRUE(seen.isEmpty()) << "the first slice comes in a later turn";
    // Set after the slices were handed over but before the event loop turns, so the first slice
    // reads 1 and not the 0 of the moment of the call.
    value = 1;
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 3; }, 30000));
    EXPECT_EQ(seen, (QStringList { "first 1", "second 2", "third 2" }));
}

// The tab leaving the folder, or going, ends the slices still to come.
TEST(RunInSlices, TheRestIsDroppedOnceNoLongerWantedOrTheContextIsGone)
{
    QObject context;
    bool wanted = true;
    QStringList seen;
    // The first slice withdraws the wish itself, so the condition has to be asked again before the
    // second one and not just once at the start.
    tsm::run_in_slices(&context, { [&] { seen << "first"; wanted = false; }, [&] { seen << "second"; } },
                       [&] { return wanted; }, 0);
    auto gone = std::make_unique<QObject>();
    tsm::run_in_slices(gone.get(), { [&] { seen << "gone"; } }, {}, 0);
    // The context goes before the event loop has turned, so not even its first slice may run. No
    // condition is passed here: the lifetime of the object alone decides.
    gone.reset();
    bool later = false;
    QTimer::singleShot(50, &context, [&] { later = true; });  // due after every slice above
    ASSERT_TRUE(QTest::qWaitFor([&] { return later; }, 30000));
    EXPECT_EQ(seen, QStringList { "first" });
}

} // namespace
