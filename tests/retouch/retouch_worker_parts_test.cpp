// The retouch worker's parts in process: the protocol's lines, the batch run with its control and
// memory failures, frames in work, reading frames and writing results.
#include "retouch/retouch_worker.h"

#include "imaging/imaging.h"
#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tsm {
namespace {

QString sample(const QString& relative)
{
    return test::sample(relative);
}

// ---- protocol ----

TEST(RetouchProtocol, JobLinesRoundTrip)
{
    RetouchJob job;
    job.settings.tone_strength = 0.25;
    job.settings.neural_retouch = false;
    job.settings.lut_path = QStringLiteral("/таблицы/тёплая.cube");
    job.tasks = { { QStringLiteral("/фото/a.jpg"), QStringLiteral("/out/a.jpg"), std::nullopt, std::nullopt } };
    const QByteArray line = job.to_line();
    EXPECT_TRUE(line.endsWith('\n'));
    // The line end must be the only one: JsonLineSplitter cuts the stream at '\n', so a newline
    // inside the object would tear the job in two.
    EXPECT_EQ(line.count('\n'), 1);
    EXPECT_TRUE(line.startsWith(R"({"settings":{)"));
    EXPECT_TRUE(line.contains("тёплая")); // not escaped
    // A missing max_side is written out as null, whereas an empty target is left out of the line
    // altogether, as the preview job below shows.
    EXPECT_TRUE(line.contains(R"("max_side":null)"));
    const RetouchInput input = parse_input_line(line);
    // parse_input_line only tells commands from other JSON. A job arrives as a plain value, and
    // its contents are checked later, in RetouchJob::from_json.
    ASSERT_TRUE(std::holds_alternative<QJsonValue>(input));
    const RetouchJob back = RetouchJob::from_json(std::get<QJsonValue>(input));
    EXPECT_EQ(back.settings.tone_strength, 0.25);
    EXPECT_FALSE(back.settings.neural_retouch);
    EXPECT_EQ(back.settings.lut_path, job.settings.lut_path);
    ASSERT_EQ(back.tasks.size(), 1);
    EXPECT_EQ(back.tasks[0].target, QStringLiteral("/out/a.jpg"));
    EXPECT_FALSE(back.preview);

    RetouchJob preview;
    preview.preview = true;
    // A preview task has no target but carries a size limit and a region, and both must survive
    // the trip. The region is x, y, width and height.
    preview.tasks = { { QStringLiteral("a.jpg"), {}, 2160, QRect(10, 20, 300, 200) } };
    const RetouchJob preview_back = RetouchJob::from_json(std::get<QJsonValue>(parse_input_line(preview.to_line())));
    EXPECT_TRUE(preview_back.preview);
    EXPECT_EQ(preview_back.tasks[0].max_side, 2160);
    EXPECT_EQ(preview_back.tasks[0].region, QRect(10, 20, 300, 200));
    EXPECT_FALSE(preview.to_line().contains("target"));
}

TEST(RetouchProtocol, SettingsTakeDefaultsAndRefuseStrangers)
{
    // An empty object is valid and yields the defaults. An unknown key or a value of the wrong
    // type throws instead of silently falling back to them.
    const RetouchSettings defaults = settings_from_json(QJsonObject {});
    EXPECT_EQ(defaults.tone_strength, 0.5);
    EXPECT_TRUE(defaults.neural_retouch);
    EXPECT_EQ(defaults.lut_strength, 1.0);
    EXPECT_EQ(settings_from_json(QJsonObject { { "contrast", 5 } }).contrast, 5.0); // clamped by the stage, not here
    EXPECT_THROW(settings_from_json(QJsonObject { { "sharpness", 1 } }), RetouchError);
    EXPECT_THROW(settings_from_json(QJsonObject { { "tone_strength", "much" } }), RetouchError);
    // A job must have settings, while tasks may be absent. has_tasks then records the absence, so
    // it can be told from a job whose list is empty.
    EXPECT_THROW(RetouchJob::from_json(QJsonObject { { "tasks", QJsonArray {} } }), RetouchError);
    EXPECT_THROW(RetouchJob::from_json(QJsonValue(5)), RetouchError);
    EXPECT_FALSE(RetouchJob::from_json(QJsonObject { { "settings", QJsonObject {} } }).has_tasks);
    EXPECT_THROW(RetouchTask::from_json(QJsonObject { { "source", "a" }, { "region", QJsonArray { 1, 2, 3 } } }), RetouchError);
    // Zero stands for no size limit and comes back unset. An empty region array is accepted as
    // well, unlike the one with three numbers above.
    EXPECT_FALSE(RetouchTask::from_json(QJsonObject { { "source", "a" }, { "region", QJsonArray {} }, { "max_side", 0 } }).max_side);
}

TEST(RetouchProtocol, InputLines)
{
    // monostate means that the line holds nothing to act on. Blank text, text that is not JSON,
    // invalid UTF-8 and a second value after the first all end there, without an exception.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(parse_input_line("   ")));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(parse_input_line("not json")));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(parse_input_line("{\"a\": \"\xff\xfe\"}")));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(parse_input_line("{} {}")));
    const RetouchInput command = parse_input_line(R"({"command": "pause"})");
    ASSERT_TRUE(std::holds_alternative<RetouchCommand>(command));
    EXPECT_EQ(std::get<RetouchCommand>(command).command, QStringLiteral("pause"));
    // An empty command does not count as a command and passes as an ordinary value, as does a bare
    // number. RetouchJob::from_json is what refuses the number, as the settings test shows.
    EXPECT_TRUE(std::holds_alternative<QJsonValue>(parse_input_line(R"({"command": ""})")));
    EXPECT_TRUE(std::holds_alternative<QJsonValue>(parse_input_line("5")));
    EXPECT_EQ(RetouchCommand { QStringLiteral("stop") }.to_line(), QByteArray("{\"command\":\"stop\"}\n"));
}

TEST(RetouchProtocol, EventLinesRoundTripAndRefuseWhatIsMalformed)
{
    const std::vector<RetouchEvent> events {
        RetouchEvent::preview("\xff\xd8jpeg", QByteArray("\xff\xd8 before"), QPoint(3, 4), QSize(6000, 4000), true),
        RetouchEvent::preview("\xff\xd8jpeg", std::nullopt, QPoint(0, 0), QSize(10, 20), false),
        RetouchEvent::finished(),
        RetouchEvent::error(QStringLiteral("IMG_1.jpg: файл повреждён")),
        RetouchEvent::progress(1, 3, QStringLiteral("/a/ф.jpg"), QStringLiteral("/b/ф.jpg")),
        RetouchEvent::stopped(1, 3),
        RetouchEvent::completed(2, 3, 1),
    };
    for (const RetouchEvent& event : events) {
        const QByteArray line = event.to_line();
        ASSERT_TRUE(line.startsWith("{\"event\":\"" + event.name().toUtf8() + "\"")) << line.toStdString();
        // from_line takes the line without its newline, which is also how JsonLineSplitter hands
        // lines out.
        const std::optional<RetouchEvent> back = RetouchEvent::from_line(line.chopped(1));
        ASSERT_TRUE(back) << line.toStdString();
        // Comparing the written lines covers every field the line carries, without a separate
        // comparison for each kind of event.
        EXPECT_EQ(back->to_line(), line);
    }
    // Pins the exact bytes, key order included. A QJsonObject would sort its keys and put "before"
    // first, so writing the event through one would break this.
    EXPECT_EQ(events[0].to_line(), QByteArray(R"({"event":"preview","jpeg":"/9hqcGVn","origin":[3,4],"full_size":[6000,4000],)"
                                              R"("exact":true,"before":"/9ggYmVmb3Jl"})" "\n"));
    // In turn: image data that is not base64, a count given as a string, a negative count, an
    // unknown event, JSON that is not an object, and a cut-off line. Each must give an empty
    // optional, not an exception.
    for (const QByteArray& hostile : { QByteArray(R"({"event":"preview","jpeg":"*not*","origin":[0,0],"full_size":[1,1],"exact":true})"),
                                       QByteArray(R"({"event":"progress","done":"1","total":3})"),
                                       QByteArray(R"({"event":"completed","done":-1,"total":3,"failed":0})"),
                                       QByteArray(R"({"event":"explode"})"), QByteArray("[1]"), QByteArray("{") })
        EXPECT_FALSE(RetouchEvent::from_line(hostile)) << hostile.toStdString();
}

TEST(RetouchProtocol, SplitterKeepsPiecesAndDropsOverlongLines)
{
    // The limit is 10 bytes a line. feed() returns the lines completed so far and keeps the
    // unfinished rest for the next call.
    JsonLineSplitter splitter(10);
    EXPECT_TRUE(splitter.feed("{\"a\"").isEmpty());
    EXPECT_EQ(splitter.feed(":1}\n{}\n{"), (QList<QByteArray> { "{\"a\":1}", "{}" }));
    EXPECT_EQ(splitter.feed("}\n"), (QList<QByteArray> { "{}" }));
    // The 25 bytes exceed the limit, so that line vanishes, but the one after it in the same piece
    // must still come out.
    EXPECT_EQ(splitter.feed(QByteArray(25, 'x') + "\n{}\n"), (QList<QByteArray> { "{}" }));
    // Neither piece is too long alone, but 8 + 8 = 16 passes the limit, so the length has to be
    // counted across calls. The newline then ends the dropped line and "[]" gets through.
    EXPECT_TRUE(splitter.feed(QByteArray(8, 'x')).isEmpty());
    EXPECT_TRUE(splitter.feed(QByteArray(8, 'x')).isEmpty());
    EXPECT_EQ(splitter.feed("\n[]\n"), (QList<QByteArray> { "[]" }));
}

// ---- frames in work ----

TEST(RetouchBatchSizing, FrameWorkersRows)
{
    struct Row { int processors; double memory; double megapixels; bool neural; bool gpu; int frames; };
    // The result is at least 1, even with two processors or one gigabyte. The second and third
    // rows differ only in the neural flag, which costs one frame: 5 against 6. With the GPU flag
    // set, 24 processors and 64 gigabytes still give only 2.
    const std::vector<Row> rows {
        { 8, 16, 24, true, false, 2 },   { 16, 32, 45, true, false, 5 },  { 16, 32, 45, false, false, 6 },
        { 12, 16, 100, true, false, 2 }, { 12, 4, 24, true, false, 1 },   { 2, 16, 24, true, false, 1 },
        { 24, 64, 61, true, true, 2 },
        // Small frames count as 4 megapixels; memory below the reserve still allows one frame.
        { 8, 3, 1, false, false, 4 },    { 8, 1, 24, false, false, 1 },
    };
    for (const Row& row : rows)
        EXPECT_EQ(frame_workers(row.processors, row.memory, row.megapixels, row.neural, row.gpu), row.frames)
            << row.processors << " " << row.memory << " " << row.megapixels << " " << row.neural << " " << row.gpu;
}

TEST(RetouchBatchSizing, LargestFrameFromHeaders)
{
    RetouchTask landscape { sample("jpeg/orientation/Landscape_6.jpg"), {}, std::nullopt, std::nullopt };
    RetouchTask missing { QStringLiteral("/no/such.jpg"), {}, std::nullopt, std::nullopt };
    // An unreadable file is passed over and does not spoil the estimate: the other one gives 1800
    // x 1200, or 2.16 megapixels.
    EXPECT_NEAR(batch_megapixels({ landscape, missing }), 1800.0 * 1200 / 1e6, 1e-9);
    // The size limit counts before the estimate: 1800 x 1200 bounded to 900 becomes 900 x 600, or
    // 0.54 megapixels.
    landscape.max_side = 900;
    EXPECT_NEAR(batch_megapixels({ landscape }), 900.0 * 600 / 1e6, 1e-9);
    // When no header can be read, or there are no tasks at all, 24 megapixels are assumed.
    EXPECT_EQ(batch_megapixels({ missing }), 24.0);
    EXPECT_EQ(batch_megapixels({}), 24.0);
    const RetouchTask raw { sample("raw/Canon_EOS_6D_ACR.dng"), {}, std::nullopt, std::nullopt };
    EXPECT_GT(batch_megapixels({ raw }), 0.5);
    EXPECT_GT(available_memory_gb(), 0.0);
}

TEST(RetouchBatchSizing, OneOutputFolder)
{
    const auto task = [](const char* target) { return RetouchTask { QStringLiteral("s.jpg"), QString::fromUtf8(target), {}, {} }; };
    // Folders are compared after the path is cleaned, so "/out/./b.jpg" lies in "/out". A
    // subfolder counts as a different folder and throws, since enter_retouch_sandbox takes a
    // single one.
    EXPECT_EQ(batch_output_folder({ task("/out/a.jpg"), task("/out/./b.jpg") }), QStringLiteral("/out"));
    EXPECT_FALSE(batch_output_folder({}));
    EXPECT_THROW(batch_output_folder({ task("/out/a.jpg"), task("/out/sub/b.jpg") }), RetouchError);
    EXPECT_THROW(batch_output_folder({ task("") }), RetouchError);
}

// ---- the run ----

struct Recorder {
    // Guards events while a run is on. The tests read the vector directly only after run_batch has
    // returned.
    std::mutex mutex;
    std::vector<RetouchEvent> events;
    // The sink keeps a pointer to this recorder, which therefore has to outlive the run it is
    // passed to.
    EventSink sink()
    {
        return [this](const RetouchEvent& event) {
            std::lock_guard lock(mutex);
            events.push_back(event);
        };
    }
    QStringList names()
    {
        std::lock_guard lock(mutex);
        QStringList result;
        for (const RetouchEvent& event : events)
            result << event.name();
        return result;
    }
};

// The paths need not exist: run_batch leaves the work to the render callback, and the callbacks in
// these tests touch no files.
QList<RetouchTask> tasks_named(std::initializer_list<const char*> names)
{
    QList<RetouchTask> tasks;
    for (const char* name : names)
        tasks.append({ QStringLiteral("/in/") + QString::fromUtf8(name), QStringLiteral("/out/") + QString::fromUtf8(name), {}, {} });
    return tasks;
}

TEST(RetouchBatchRun, FailuresAreCountedAndTheRunGoesOn)
{
    Recorder recorder;
    // Two frames may be in work at once, so the order of the progress and error events is not
    // fixed. The error is therefore searched for, and only the completed event is tied to a place,
    // the last.
    run_batch(tasks_named({ "a.jpg", "b.jpg", "c.jpg" }), 2,
              [](const RetouchTask& task) {
                  if (task.source.endsWith(QLatin1String("b.jpg")))
                      throw RetouchError(QStringLiteral("файл повреждён"));
              },
              nullptr, recorder.sink());
    EXPECT_EQ(recorder.names().count(QStringLiteral("progress")), 2);
    const auto& events = recorder.events;
    ASSERT_EQ(events.size(), 4u);
    const auto error = std::find_if(events.begin(), events.end(), [](const RetouchEvent& e) { return e.kind == RetouchEvent::Kind::Error; });
    ASSERT_NE(error, events.end());
    // The message carries the file name without its folder, followed by the text of the exception.
    EXPECT_EQ(error->message, QStringLiteral("b.jpg: файл повреждён"));
    EXPECT_EQ(events.back().kind, RetouchEvent::Kind::Completed);
    // done counts successes only: two frames rendered and one failed, out of three.
    EXPECT_EQ(std::make_tuple(events.back().done, events.back().total, events.back().failed), std::make_tuple(2, 3, 1));

    Recorder empty;
    // A run without tasks still reports its end, so whoever waits for the completed event is not
    // left hanging.
    run_batch({}, 3, [](const RetouchTask&) {}, nullptr, empty.sink());
    ASSERT_EQ(empty.events.size(), 1u);
    EXPECT_EQ(std::make_tuple(empty.events[0].done, empty.events[0].total, empty.events[0].failed), std::make_tuple(0, 0, 0));
}

TEST(RetouchBatchRun, AMemoryFailurePostponesTheFrameAndNarrowsTheRun)
{
    // The first round lets the retry succeed, the second lets it fail as well.
    for (const bool fails_again : { false, true }) {
        Recorder recorder;
        // Starts and ends of renders in the order they happen.
        std::mutex log_mutex;
        std::vector<std::pair<QString, bool>> log;
        const auto note = [&](const QString& name, bool start) {
            std::lock_guard lock(log_mutex);
            log.emplace_back(name, start);
        };
        // A plain int is enough: the && below lets only b.jpg reach it, and the second attempt at
        // that frame starts after the first has failed.
        int attempts_of_b = 0;
        run_batch(tasks_named({ "a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg" }), 3,
                  [&](const RetouchTask& task) {
                      const QString name = QFileInfo(task.source).fileName();
                      note(name, true);
                      // Gives each render some length, so that frames running side by side show up
                      // as interleaved entries in the log.
                      std::this_thread::sleep_for(std::chrono::milliseconds(10));
                      // The first attempt sees 0 and fails in both rounds. The second sees 1, so
                      // its outcome depends on fails_again alone.
                      const bool fail = name == QLatin1String("b.jpg") && (attempts_of_b++ == 0 || fails_again);
                      note(name, false);
                      if (fail)
                          throw std::bad_alloc();
                  },
                  nullptr, recorder.sink());
        // One retry and no more: a second memory failure makes the frame a failed one.
        EXPECT_EQ(attempts_of_b, 2);
        const RetouchEvent& completed = recorder.events.back();
        ASSERT_EQ(completed.kind, RetouchEvent::Kind::Completed);
        if (fails_again) {
            EXPECT_EQ(std::make_tuple(completed.done, completed.failed), std::make_tuple(5, 1));
            // The entry just before the completed event belongs to b.jpg in both rounds, which
            // shows that the postponed frame waits until the others are through.
            EXPECT_EQ(recorder.events[recorder.events.size() - 2].message, QStringLiteral("Не хватило памяти на кадр b.jpg"));
        } else {
            EXPECT_EQ(std::make_tuple(completed.done, completed.failed), std::make_tuple(6, 0));
            EXPECT_EQ(recorder.events[recorder.events.size() - 2].source, QStringLiteral("/in/b.jpg")); // retried last
            EXPECT_EQ(recorder.names().count(QStringLiteral("error")), 0);
        }
        // Renders that start after the failure never overlap one another (those already in work
        // when it happened may finish beside them).
        const auto failure = std::find(log.begin(), log.end(), std::make_pair(QStringLiteral("b.jpg"), false));
        ASSERT_NE(failure, log.end());
        int running_after = 0;
        for (auto it = failure + 1; it != log.end(); ++it) {
            // Looks for this frame's start between the failure and the current entry. find returns
            // `it` when there is none, meaning that the frame was already in work, so its end must
            // not lower the count.
            const bool started_after = std::find(failure, it, std::make_pair(it->first, true)) != it;
            if (it->second) {
                ++running_after;
                EXPECT_EQ(running_after, 1) << it->first.toStdString() << " started beside another late frame";
            } else if (started_after) {
                --running_after;
            }
        }
    }
}

TEST(RetouchBatchRun, PauseHoldsNewFramesAndStopEndsTheRun)
{
    Recorder recorder;
    BatchControl control;
    std::atomic<int> rendered { 0 };
    // Waits until the first frame is being rendered before it pauses the run. The unknown command
    // after that must change nothing: the pause has to hold.
    std::thread commands([&] {
        while (rendered < 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        control.apply(QStringLiteral("pause"));
        control.apply(QStringLiteral("bogus"));
    });
    std::atomic<bool> paused_seen { false };
    std::thread stopper;
    run_batch(tasks_named({ "a.jpg", "b.jpg", "c.jpg", "d.jpg" }), 1,
              [&](const RetouchTask&) {
                  if (++rendered == 1) {
                      // Joining inside the render makes sure that the pause is in force before
                      // this frame ends. Without it, the single worker could take the second frame
                      // first.
                      commands.join();
                      // Paused while this frame was in work: it finishes, then nothing starts until
                      // the stop that the other thread sends.
                      stopper = std::thread([&] {
                          std::this_thread::sleep_for(std::chrono::milliseconds(100));
                          // Still 1 after 100 milliseconds means that no second frame has started
                          // during the pause.
                          paused_seen = rendered == 1;
                          control.apply(QStringLiteral("stop"));
                      });
                  }
              },
              &control, recorder.sink());
    // run_batch can return while this thread is still on its way out of apply(), and a std::thread
    // destroyed unjoined ends the program.
    stopper.join();
    EXPECT_TRUE(paused_seen);
    EXPECT_EQ(rendered, 1);
    // The frame in work when the pause came still reports its progress. The stop follows, and the
    // completed event closes the run even then.
    EXPECT_EQ(recorder.names(), (QStringList { "progress", "stopped", "completed" }));
    // One frame of four is done and none has failed: frames that were not started count as
    // neither.
    EXPECT_EQ(std::make_tuple(recorder.events[2].done, recorder.events[2].total, recorder.events[2].failed), std::make_tuple(1, 4, 0));
    control.apply(QStringLiteral("resume"));
    // The false result tells the caller to give up. A resume after a stop must not bring the run
    // back to life.
    EXPECT_FALSE(control.wait_while_paused()); // stopped stays stopped
}

TEST(RetouchBatchRun, StopLeavesPostponedFramesNeitherDoneNorFailed)
{
    Recorder recorder;
    BatchControl control;
    // The first frame asks for the stop and then runs out of memory, so it is postponed for a
    // retry that does not come, and the second is not started. Neither a progress nor an error
    // event is sent.
    run_batch(tasks_named({ "a.jpg", "b.jpg" }), 1,
              [&](const RetouchTask& task) {
                  if (task.source.endsWith(QLatin1String("a.jpg"))) {
                      control.apply(QStringLiteral("stop"));
                      throw std::bad_alloc();
                  }
              },
              &control, recorder.sink());
    EXPECT_EQ(recorder.names(), (QStringList { "stopped", "completed" }));
    EXPECT_EQ(std::make_tuple(recorder.events[1].done, recorder.events[1].failed), std::make_tuple(0, 0));
}

// ---- reading and writing ----

TEST(RetouchFrames, ACropIsClampedUprightAndInSrgb)
{
    const QString adobe = sample("jpeg/icc/photoprism_chameleon_AdobeRGB.jpg");
    const FrameRead whole = read_frame(adobe, std::nullopt, std::nullopt);
    EXPECT_EQ(whole.full_size, QSize(497, 331));
    // The rectangle is x, y, width and height, while crop() below takes corners: 100 + 200 = 300
    // and 50 + 120 = 170.
    const FrameRead crop = read_frame(adobe, std::nullopt, QRect(100, 50, 200, 120));
    EXPECT_EQ(crop.origin, QPoint(100, 50));
    EXPECT_EQ(crop.full_size, QSize(497, 331));
    ASSERT_EQ(std::make_pair(crop.rgb.width, crop.rgb.height), std::make_pair(200, 120));
    // Converted like the whole frame: the same pixels as the whole frame's region.
    EXPECT_EQ(crop.rgb.pixels, whole.rgb.crop(100, 50, 300, 170).pixels);

    // This rectangle misses the 497 x 331 image altogether. It is pulled to the nearest pixel,
    // column 496 and row 0, and yields a single pixel instead of an empty frame.
    const FrameRead outside = read_frame(adobe, std::nullopt, QRect(900, -20, 50, 10));
    EXPECT_EQ(outside.origin, QPoint(496, 0));
    EXPECT_EQ(std::make_pair(outside.rgb.width, outside.rgb.height), std::make_pair(1, 1));

    // A region as wide as the upright image comes back at its full 1800 pixels, so regions are
    // given in upright coordinates.
    const FrameRead turned = read_frame(sample("jpeg/orientation/Landscape_6.jpg"), std::nullopt, QRect(0, 0, 1800, 10));
    EXPECT_EQ(turned.full_size, QSize(1800, 1200));
    EXPECT_EQ(turned.rgb.width, 1800);
    // The limit of 600 scales the frame to a third, 600 x 400, while full_size still reports the
    // size before scaling.
    const FrameRead bounded = read_frame(sample("jpeg/orientation/Landscape_6.jpg"), 600, std::nullopt);
    EXPECT_EQ(std::make_pair(bounded.rgb.width, bounded.rgb.height), std::make_pair(600, 400));
    EXPECT_EQ(bounded.full_size, QSize(1800, 1200));

    // A RAW file's crop is ignored: its whole preview, at origin 0.
    const FrameRead raw = read_frame(sample("raw/Canon_EOS_6D_ACR.dng"), std::nullopt, QRect(10, 10, 20, 20));
    EXPECT_EQ(raw.origin, QPoint(0, 0));
    EXPECT_EQ(raw.full_size, QSize(raw.rgb.width, raw.rgb.height));
    EXPECT_GT(raw.rgb.width, 100);
}

// Returns an empty string when the program cannot be started or does not finish within a minute.
QString exiftool(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("exiftool"), arguments);
    if (!process.waitForFinished(60000))
        return {};
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Each test gets a fixture of its own and with it an empty directory, so the exact file listings
// at the end of the tests hold.
class RetouchWrites : public ::testing::Test {
protected:
    // A small grey frame, smaller than the sample photos whose metadata is copied, so a size tag
    // taken over from a source would stand out.
    RgbFrame frame() const
    {
        RgbFrame result(40, 30);
        result.pixels.fill(char(120));
        return result;
    }
    QTemporaryDir dir;
};

TEST_F(RetouchWrites, ResultsCarryTheSourcesExifAndProfile)
{
    if (QStandardPaths::findExecutable(QStringLiteral("exiftool")).isEmpty())
        GTEST_SKIP() << "exiftool is not installed";
    // The folder "new" does not exist yet, so write_result has to create it.
    const QString tagged = dir.filePath(QStringLiteral("new/tagged.jpg"));
    write_result(tagged, frame(), sample("jpeg/icc/photoprism_chameleon_AdobeRGB.jpg"));
    const QString plain = dir.filePath(QStringLiteral("new/plain.jpg"));
    write_result(plain, frame(), sample("jpeg/orientation/Landscape_6.jpg"));
    const QString tags = exiftool({ QStringLiteral("-s"), QStringLiteral("-Orientation"), QStringLiteral("-ProfileDescription"),
                                    QStringLiteral("-YCbCrSubSampling"), QStringLiteral("-ImageWidth"), QStringLiteral("-Make"), tagged });
    // The source is an Adobe RGB photo, but frames are in sRGB, so the result must name sRGB.
    // Copying the old profile would make viewers show wrong colours.
    EXPECT_TRUE(tags.contains(QStringLiteral("sRGB"))) << tags.toStdString();
    EXPECT_TRUE(tags.contains(QStringLiteral("4:4:4"))) << tags.toStdString();
    // 40 is the width of the written frame; the source is 497 wide.
    EXPECT_TRUE(tags.contains(QStringLiteral("ImageWidth                      : 40"))) << tags.toStdString();
    const QString plain_tags = exiftool({ QStringLiteral("-s"), QStringLiteral("-Orientation"), QStringLiteral("-ProfileDescription"), plain });
    // Frames are already upright, so an orientation tag carried over from the source would make
    // viewers turn the picture once more. No profile is expected in this result either.
    EXPECT_FALSE(plain_tags.contains(QStringLiteral("Orientation"))) << plain_tags.toStdString();
    EXPECT_FALSE(plain_tags.contains(QStringLiteral("Profile"))) << plain_tags.toStdString();
    // The exact listing also shows that no temporary file stays behind after a successful write.
    EXPECT_EQ(QDir(dir.filePath("new")).entryList(QDir::Files), (QStringList { "plain.jpg", "tagged.jpg" }));
}

TEST_F(RetouchWrites, NeverReplacesAndLeavesNoTemporary)
{
    const QString existing = dir.filePath(QStringLiteral("taken.jpg"));
    test::write_file(existing, "someone else's file");
    // A taken name is an error, and the bytes read back below show that the existing file was not
    // touched on the way to it.
    EXPECT_THROW(write_result(existing, frame(), sample("jpeg/orientation/Landscape_1.jpg")), RetouchError);
    QFile file(existing);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("someone else's file"));
    // A folder under the target's name must be refused just like a file.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder.jpg")));
    // Caught by hand because the message has to be looked at too: it must name the target.
    try {
        write_result(dir.filePath(QStringLiteral("folder.jpg")), frame(), sample("jpeg/orientation/Landscape_1.jpg"));
        FAIL() << "wrote over a folder";
    } catch (const RetouchError& error) {
        EXPECT_TRUE(error.message().contains(QStringLiteral("folder.jpg"))) << error.message().toStdString();
    }
    // Both failed writes must have cleaned up after themselves: only the file and the folder made
    // by the test are left.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot),
              (QStringList { "folder.jpg", "taken.jpg" }));
}

} // namespace
} // namespace tsm
