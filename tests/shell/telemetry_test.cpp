/*
 * Checks the telemetry client against a local HTTP server: what a session record holds, how unsent
 * records wait in a queue file, and what a send does to that queue. submit_snapshot posts queued
 * records together with a snapshot of the current session. An accepted answer removes the records
 * that travelled; a rejected one keeps them and queues the snapshot as well. With DISABLED_SETTING
 * on, nothing is sent or queued by start, submit_snapshot or stop. Clients work on the fixture's
 * settings object, so a change to it reaches a running client.
 */
#include "shell/telemetry.h"

#include "tests/support/fixtures.h"
#include "tests/support/http_server.h"
#include "tests/support/wait.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

namespace {

using tsm::test::LocalHttpServer;

class TelemetryTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        settings = std::make_unique<QSettings>(folder.filePath("settings.ini"), QSettings::IniFormat);
        // Set before a client exists, so that its requests go to the local server.
        settings->setValue(tsm::TELEMETRY_URL_SETTING, server.url("/api/tsmaro/telemetry/"));
    }

    std::unique_ptr<tsm::TelemetryClient> client(int first_send_ms = 3600000)
    {
        // The first send is put off by 3600000 ms, one hour, so a test sees only the sends it asks
        // for. The client gets a plain pointer to the settings, which must outlive it.
        return std::make_unique<tsm::TelemetryClient>(
            settings.get(), tsm::TelemetryOptions{folder.filePath("logs"), first_send_ms, 3600000});
    }

    static QJsonObject record(const QString& session, int duration = 5)
    {
        return QJsonObject{{"installation_id", "i"}, {"session_id", session}, {"duration_seconds", duration}};
    }

    QJsonArray sent_sessions(int request) const
    {
        return QJsonDocument::fromJson(server.requests().at(request).body).object().value("sessions").toArray();
    }

    void send_and_wait(tsm::TelemetryClient& telemetry, bool accepted)
    {
        // The spy is connected before the send so that an early answer is not missed, and a fresh
        // one for each call lets the count be exactly 1.
        QSignalSpy finished(&telemetry, &tsm::TelemetryClient::sendFinished);
        telemetry.submit_snapshot();
        TSM_TRY_VERIFY(finished.count() == 1, 10000);
        EXPECT_EQ(finished.first().first().toBool(), accepted);
    }

    QTemporaryDir folder;
    LocalHttpServer server;
    std::unique_ptr<QSettings> settings;
};

TEST_F(TelemetryTest, RecordHoldsOnlyAnonymousFieldsAndAtLeastOneSecond)
{
    auto telemetry = client();
    const QJsonObject snapshot = telemetry->session_record();
    // QJsonObject gives its keys sorted, so the expected list is alphabetical. Comparing the whole
    // list makes a newly added field fail here until it is listed on purpose.
    EXPECT_EQ(snapshot.keys(), (QStringList{"app_version", "duration_seconds", "installation_id", "os_version",
                                            "platform", "session_id", "started_at"}));
    // The session has only just begun; a length below one second is reported as 1.
    EXPECT_EQ(snapshot.value("duration_seconds").toInt(), 1);
    EXPECT_EQ(snapshot.value("platform").toString(), "Linux");
    EXPECT_LE(snapshot.value("os_version").toString().size(), 128);
    EXPECT_FALSE(QUuid::fromString(snapshot.value("session_id").toString()).isNull());
    EXPECT_EQ(QUuid::fromString(snapshot.value("installation_id").toString()).version(), QUuid::Random);
    // The id is written to the settings, which is where the second client below finds it again.
    EXPECT_EQ(settings->value(tsm::INSTALLATION_SETTING).toString(), snapshot.value("installation_id").toString());
    EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00$)")
                    .match(snapshot.value("started_at").toString())
                    .hasMatch())
        << snapshot.value("started_at").toString().toStdString();
    // A second run keeps the installation, not the session.
    auto later = client();
    EXPECT_EQ(later->installation_id(), telemetry->installation_id());
    EXPECT_NE(later->session_id(), telemetry->session_id());
}

TEST_F(TelemetryTest, AcceptedSendCarriesTheQueueAndRemovesWhatItCarried)
{
    server.set_answer({200, R"({"ok": true})"});
    auto telemetry = client();
    for (int i = 0; i < 22; ++i)
        telemetry->queue_record(record(QStringLiteral("earlier-%1").arg(i)));
    // 22 records were queued and the limit keeps the newest 20, so earlier-0 and earlier-1 are
    // gone and earlier-2 is first.
    ASSERT_EQ(telemetry->read_queue().size(), tsm::TELEMETRY_QUEUE_LIMIT);
    EXPECT_EQ(telemetry->read_queue().first().toObject().value("session_id").toString(), "earlier-2");

    send_and_wait(*telemetry, true);
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().first().method, "POST");
    EXPECT_EQ(server.requests().first().headers.value("content-type"), "application/json");
    const QJsonArray sessions = sent_sessions(0);
    // The snapshot takes one of the 20 places, which leaves 19 for queued records: earlier-3 to
    // earlier-21.
    ASSERT_EQ(sessions.size(), tsm::TELEMETRY_QUEUE_LIMIT);
    // The 19 newest earlier records, then this run's snapshot.
    EXPECT_EQ(sessions.first().toObject().value("session_id").toString(), "earlier-3");
    EXPECT_EQ(sessions.last().toObject().value("session_id").toString(), telemetry->session_id());
    // earlier-2 did not travel, so it stays.
    const QJsonArray left = telemetry->read_queue();
    // Only records that were carried may be removed; clearing the whole queue after a success
    // would lose this one unsent.
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left.first().toObject().value("session_id").toString(), "earlier-2");
}

TEST_F(TelemetryTest, RejectedSendKeepsTheQueueAndQueuesTheSnapshot)
{
    auto telemetry = client();
    telemetry->queue_record(record("earlier"));
    // Status 200 is not enough: the body must be a JSON object whose "ok" is true. The 500 answer
    // below shows the reverse, that "ok" does not count without a good status.
    for (const QByteArray& body : {QByteArray(R"({"ok": false})"), QByteArray("[]"), QByteArray("oops")}) {
        server.set_answer({200, body});
        send_and_wait(*telemetry, false);
    }
    server.set_answer({500, R"({"ok": true})"});
    send_and_wait(*telemetry, false);
    const QJsonArray queue = telemetry->read_queue();
    ASSERT_EQ(queue.size(), 2);  // the snapshot replaced its own older record each time
    EXPECT_EQ(queue.at(0).toObject().value("session_id").toString(), "earlier");
    EXPECT_EQ(queue.at(1).toObject().value("session_id").toString(), telemetry->session_id());
    // The queued snapshot of this session never travels twice in one send.
    EXPECT_EQ(sent_sessions(3).size(), 2);
}

TEST_F(TelemetryTest, TurnedOffSendsNothingAndEmptiesTheQueueAtStart)
{
    server.set_answer({200, R"({"ok": true})"});
    settings->setValue(tsm::DISABLED_SETTING, true);
    // A first-send delay of 0 would make an enabled client send almost at once, so the silence
    // below comes from the setting.
    auto telemetry = client(0);
    telemetry->queue_record(record("earlier"));
    telemetry->start();
    telemetry->submit_snapshot();
    QTest::qWait(300);
    telemetry->stop();
    EXPECT_TRUE(server.requests().isEmpty());
    // The file is read directly because read_queue also returns an empty array for a broken file;
    // only the raw text shows that the queue was written out empty.
    QFile queue(telemetry->queue_path());
    ASSERT_TRUE(queue.open(QIODevice::ReadOnly));
    EXPECT_EQ(queue.readAll(), "[]");
    EXPECT_FALSE(settings->value(tsm::INSTALLATION_SETTING).toString().isEmpty());
}

TEST_F(TelemetryTest, TurningOffDuringTheRunStopsSendsAndTheFinalRecord)
{
    server.set_answer({200, R"({"ok": true})"});
    auto telemetry = client();
    telemetry->start();
    send_and_wait(*telemetry, true);
    settings->setValue(tsm::DISABLED_SETTING, true);
    telemetry->submit_snapshot();
    telemetry->stop();
    QTest::qWait(300);
    // The one request is the send accepted before the switch; the pause above gives a stray second
    // one time to arrive.
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(telemetry->read_queue().isEmpty());
}

TEST_F(TelemetryTest, StopQueuesTheFinalRecordOnceAndBrokenQueuesReadEmpty)
{
    auto telemetry = client();
    tsm::test::write_file(telemetry->queue_path(), "{not an array");
    EXPECT_TRUE(telemetry->read_queue().isEmpty());
    // The first stop replaces the broken file with a queue of one record; the second must not add
    // the session again.
    telemetry->stop();
    telemetry->stop();
    const QJsonArray queue = telemetry->read_queue();
    ASSERT_EQ(queue.size(), 1);
    EXPECT_EQ(queue.first().toObject().value("session_id").toString(), telemetry->session_id());
    // No temporary file may be left beside the queue once it has been written.
    EXPECT_FALSE(QFile::exists(QDir(folder.filePath("logs")).filePath("telemetry.tmp")));
    // The mask picks out the read bits of group and others, and both must be off.
    EXPECT_EQ(QFile(telemetry->queue_path()).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
              QFileDevice::Permissions());
}

} // namespace
