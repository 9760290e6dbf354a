/*
 * Runs MetadataPipeline end to end on a temporary folder holding 70 copies of one sample photo. A
 * scan takes paths, a FolderCache and a callback. Batches of records come back through that
 * callback on another thread, so tests wait on a condition variable, for at most 60 seconds,
 * before looking. Results show in two places: the batches received, and the paths the cache still
 * reports as missing metadata. The batch list is read without its lock, which is why shutdown()
 * comes before each such read.
 */
#include "imaging/metadata_pipeline.h"

#include "imaging/cache.h"
#include "shell/task_lifecycle.h"
#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

namespace tsm {
namespace {

// The test binary is also the pool's worker: it must know the task before main serves it.
const bool registered = (register_metadata_pool_tasks(), true);

// Collects the batches the completion callback hands over, from the pool's thread.
struct Batches {
    // Guards received while the pipeline can still call back.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<MetadataPipeline::Results> received;

    MetadataPipeline::Callback callback()
    {
        // The callback keeps a bare pointer to this object, so Batches has to outlive the
        // pipeline. Tests declare it first, and it is then destroyed last.
        return [this](const MetadataPipeline::Results& results) {
            std::lock_guard lock(mutex);
            received.push_back(results);
            arrived.notify_all();
        };
    }
    bool wait_for(size_t count)
    {
        // The predicate is tested before sleeping, so batches that came in earlier count too.
        // False means the time ran out.
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(60), [&] { return received.size() >= count; });
    }
};

// Everything written to the error stream, from any thread, while it lives.
class ErrorStreamCapture : public std::streambuf {
public:
    // The swap happens while previous_, the last member, is initialised. The mutex, condition
    // variable and text above it already exist by then, so another thread may write at once.
    // Moving previous_ up would break that.
    ErrorStreamCapture() : previous_(std::cerr.rdbuf(this)) { }
    ~ErrorStreamCapture() override { std::cerr.rdbuf(previous_); }

    bool wait_for(const std::string& part)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return text_.find(part) != std::string::npos; });
    }
    std::string text()
    {
        std::lock_guard lock(mutex_);
        return text_;
    }

protected:
    // No put area is ever set, so single characters land here. The lock is left to xsputn: taking
    // the non-recursive mutex_ here as well would deadlock.
    int_type overflow(int_type c) override
    {
        if (c != traits_type::eof()) {
            const char character = traits_type::to_char_type(c);
            xsputn(&character, 1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* text, std::streamsize size) override
    {
        std::lock_guard lock(mutex_);
        text_.append(text, size_t(size));
        changed_.notify_all();
        return size;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    std::streambuf* previous_;
};

class MetadataPipelineTest : public testing::Test {
protected:
    void SetUp() override
    {
        const QString sample = test::sample(QStringLiteral("jpeg/camera/exiv2_Canon300D_rot90.jpg"));
        QSet<QString> names;
        for (int i = 0; i < 70; ++i) {
            // Padded to two digits, so 5 becomes p05.jpg and name order matches input order.
            const QString name = QStringLiteral("p%1.jpg").arg(i, 2, 10, QLatin1Char('0'));
            ASSERT_TRUE(QFile::copy(sample, folder.filePath(name)));
            paths.append(folder.filePath(name));
            names.insert(name);
        }
        cache = std::make_shared<FolderCache>(folder.path(), names, true, root.path());
    }

    QTemporaryDir folder;
    QTemporaryDir root;
    QStringList paths;
    std::shared_ptr<FolderCache> cache;
};

TEST_F(MetadataPipelineTest, SeventyPhotosGoInBatchesOf32InInputOrder)
{
    ASSERT_TRUE(registered);
    Batches batches;
    MetadataPipeline pipeline;
    pipeline.scan(paths, cache, batches.callback());
    ASSERT_TRUE(batches.wait_for(3));
    pipeline.shutdown();

    ASSERT_EQ(batches.received.size(), 3u);
    QStringList order;
    std::vector<size_t> sizes;
    for (const auto& batch : batches.received) {
        sizes.push_back(batch.size());
        for (const auto& [path, record] : batch)
            order.append(path);
    }
    // 70 paths split as 32 + 32 + 6.
    EXPECT_EQ(sizes, (std::vector<size_t> { 32, 32, 6 }));
    EXPECT_EQ(order, paths);
    EXPECT_TRUE(
        batches.received[0][0].second.contains(QLatin1String("\"model\":\"Canon EOS 300D DIGITAL\"")));
    EXPECT_TRUE(cache->missing_metadata_paths(paths).isEmpty());
    // Details are keyed by file name, while records carry the full path.
    EXPECT_EQ(cache->load_photo_details()
                  .value(QStringLiteral("p05.jpg"))
                  .value(QStringLiteral("orientation"))
                  .toInt(),
        6);
}

TEST_F(MetadataPipelineTest, NothingMissingStartsNoWorker)
{
    std::vector<std::pair<QString, QString>> records;
    for (const QString& path : paths)
        records.emplace_back(path, QStringLiteral("{\"orientation\":1}"));
    // With a record stored for each path, nothing is missing and the scan has no batch to submit.
    cache->store_photo_metadata(records);
    MetadataPipeline pipeline;
    pipeline.scan(paths, cache).wait();
    EXPECT_FALSE(pipeline.has_worker_pool());
    EXPECT_TRUE(pipeline.pending_futures().empty());
}

TEST_F(MetadataPipelineTest, ShutdownDropsQueuedAndRunningBatches)
{
    Batches batches;
    {
        MetadataPipeline pipeline;
        pipeline.scan(paths, cache, batches.callback()).wait();
        // Waiting on the scan covers the submission and not the results: the three batches are
        // still pending here.
        EXPECT_EQ(pipeline.pending_futures().size(), 3u);
        pipeline.shutdown();
        EXPECT_TRUE(pipeline.pending_futures().empty());
        pipeline.scan(paths, cache, batches.callback());
        EXPECT_FALSE(pipeline.has_worker_pool());
    }
    // The block has already destroyed the pipeline. Waiting for its executors gives a stray
    // callback time to show up before the list is checked.
    wait_for_retired_executors();
    EXPECT_TRUE(batches.received.empty());
    EXPECT_EQ(cache->missing_metadata_paths(paths).size(), 70);
}

// The tab shuts the pipeline down and closes the old folder's cache; a late scan must not reach it.
TEST_F(MetadataPipelineTest, ScanAfterShutdownLeavesAClosedCacheAlone)
{
    MetadataPipeline pipeline;
    pipeline.shutdown();
    cache->close();
    EXPECT_NO_THROW(pipeline.scan(paths, cache));
    EXPECT_NO_THROW(pipeline.scan(paths, nullptr));
    EXPECT_FALSE(pipeline.has_worker_pool());
}

// The tab closed the cache while a batch was out: storing its records fails, the error log says
// so, and nothing reaches the callback. The log line is awaited before the shutdown, which would
// otherwise drop the batch before it reaches the closed cache.
TEST_F(MetadataPipelineTest, AClosedCacheIsLoggedAndNothingElseHappens)
{
    Batches batches;
    ErrorStreamCapture errors;
    MetadataPipeline pipeline;
    // Three paths fit in one batch, so one failed store is expected.
    pipeline.scan(paths.mid(0, 3), cache, batches.callback()).wait();
    cache->close();
    EXPECT_TRUE(errors.wait_for("Не удалось обработать результаты Exiv2\n")) << errors.text();
    pipeline.shutdown();
    wait_for_retired_executors();
    EXPECT_TRUE(batches.received.empty());
}

} // namespace
} // namespace tsm
