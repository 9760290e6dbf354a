/*
 * Tests the update check from its parts up to the whole request: parsing and comparing versions,
 * building an offer from the server's JSON, cleaning the release notes, choosing the download page
 * and fetching the answer. The offer tests work on JSON built in memory by a shared helper, while
 * the fetch tests talk to a local server and run the call on another thread. Bad version text
 * surfaces as std::invalid_argument, and failed or malformed answers as std::runtime_error.
 */
#include "shell/updater.h"

#include "tests/support/http_server.h"
#include "tests/support/off_gui_thread.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

using tsm::test::LocalHttpServer;

// As the update pool calls it: never on the GUI thread, which the tests' main thread is.
QJsonObject fetch_release_info(const QString& current, const QString& url)
{
    return tsm::test::off_gui_thread([&] { return tsm::fetch_release_info(current, url); });
}

TEST(UpdateVersions, KeysAndComparison)
{
    // Surrounding spaces and leading "v" letters are dropped, even repeated ones. What remains
    // must be digits separated by single dots, so an empty part, a letter or an inner space
    // throws.
    EXPECT_EQ(tsm::version_key(" v1.10.2 "), (QList<qint64>{1, 10, 2}));
    EXPECT_EQ(tsm::version_key("vv7"), (QList<qint64>{7}));
    for (const char* bad : {"", "1..2", "1.x", "1.2.", ".1", "1 .2", "v"})
        EXPECT_THROW(tsm::version_key(bad), std::invalid_argument) << bad;
    // The loop above already shows that "1.x" throws; this second call is there to read the
    // message, which must quote the rejected text.
    try {
        tsm::version_key("1.x");
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Invalid version: '1.x'");
    }

    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    // Parts are compared as numbers, so 1.10 is newer than 1.9.9. Missing parts count as zero,
    // which makes 1.7 and 1.7.0 equal, and equal is not newer.
    for (const Case& c : {Case{"1.7", "1.7.0", false}, Case{"1.7.0", "1.7", false}, Case{"v1.10", "1.9.9", true},
                          Case{"1.8", "1.7.307", true}, Case{"1.7.307", "1.7.307", false},
                          Case{"1.7.306", "1.7.307", false}, Case{"2", "1.99.99", true}})
        EXPECT_EQ(tsm::is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

// Builds a server answer with a well-formed "latest" entry, so a test states only what it varies.
QJsonObject answer(const QJsonArray& releases, const QString& latest = "v1.8",
                   const QString& landing = "https://example.org/get")
{
    return QJsonObject{{"latest", QJsonObject{{"version", latest}, {"landing_url", landing}}}, {"releases", releases}};
}

// The running version, 1.7.307, and the older 1.6 are left out, as are entries that are no object
// or carry no version. The two newer ones keep the server's order, each under its own heading.
TEST(UpdateOffer, ListsOnlyTheReleasesNewerThanTheRunningOne)
{
    const QJsonArray releases{
        QJsonObject{{"version", "1.8"}, {"changelog", "<p>Eight</p>"}},
        QJsonObject{{"version", "1.7.400"}, {"changelog", "<ul><li>Four hundred</li></ul>"}},
        QJsonObject{{"version", "1.7.307"}, {"changelog", "<p>Running</p>"}},
        QJsonObject{{"version", "1.6"}, {"changelog", "<p>Old</p>"}},
        "not an object",
        QJsonObject{{"changelog", "<p>No version</p>"}},
    };
    const tsm::UpdateOffer offer = tsm::update_offer(answer(releases), "1.7.307");
    EXPECT_TRUE(offer.newer);
    // The offer keeps the server's spelling, "v" included; only comparisons work on the parsed
    // form.
    EXPECT_EQ(offer.version, "v1.8");
    EXPECT_EQ(offer.notes_html,
              "<h4>Версия 1.8</h4><p>Eight</p><h4>Версия 1.7.400</h4><ul><li>Four hundred</li></ul>");
    EXPECT_EQ(offer.download_page, QUrl("https://example.org/get"));

    EXPECT_FALSE(tsm::update_offer(answer(releases, "1.7.307"), "1.7.307").newer);
    // An offer can be newer and still have no notes.
    EXPECT_TRUE(tsm::update_offer(answer({}), "1.7.307").notes_html.isEmpty());
    // A considered release with a broken version fails the whole check, as does a broken latest.
    EXPECT_THROW(tsm::update_offer(answer({QJsonObject{{"version", "1.x"}}}), "1.7.307"), std::invalid_argument);
    EXPECT_THROW(tsm::update_offer(QJsonObject{{"latest", QJsonObject{}}}, "1.7.307"), std::invalid_argument);
}

// Allowed tags survive without their attributes. Scripts, styles and frames vanish with their
// contents, whereas a link loses only its tags and keeps its text. Loose "<" and "&" are escaped,
// but an existing "&amp;" is not escaped twice. An unclosed script swallows the rest of the input.
TEST(UpdateOffer, NotesKeepFormattingButNoScriptsImagesOrLinks)
{
    struct Case {
        const char* html;
        const char* kept;
    };
    for (const Case& c : {
             Case{"<p class=\"x\" onclick=\"evil()\">Fixed <b>crash</b></p>", "<p>Fixed <b>crash</b></p>"},
             Case{"<script>alert(1)</script>Safe", "Safe"},
             Case{"<SCRIPT type=x>alert(1)</SCRIPT >Safe", "Safe"},
             Case{"<style>p{}</style><img src=\"https://tracker.example/p.png\">Text", "Text"},
             Case{"<a href=\"javascript:alert(1)\">Link</a> text", "Link text"},
             Case{"<iframe src=x>inside</iframe>after", "after"},
             Case{"a < b & c &amp; d", "a &lt; b &amp; c &amp; d"},
             Case{"<!-- hidden --><h4>Title</h4>", "<h4>Title</h4>"},
             Case{"<script>never closed", ""},
         })
        EXPECT_EQ(tsm::sanitize_release_notes(c.html), c.kept) << c.html;
}

TEST(UpdateOffer, OnlyHttpsDownloadPagesAreOpened)
{
    const QUrl fallback(tsm::DEFAULT_DOWNLOAD_PAGE);
    EXPECT_EQ(fallback.scheme(), "https");
    EXPECT_EQ(tsm::download_page("https://example.org/tesmaro"), QUrl("https://example.org/tesmaro"));
    for (const char* refused : {"http://example.org/tesmaro", "", "javascript:alert(1)", "file:///etc/passwd",
                                "https://", "ftp://example.org/x"})
        EXPECT_EQ(tsm::download_page(refused), fallback) << refused;
}

TEST(UpdateFetch, AsksWithTheRunningVersionAndReadsTheAnswer)
{
    LocalHttpServer server;
    server.set_answer({200, QJsonDocument(answer({})).toJson()});
    // The address already carries a query, so the test shows that the version is added to it and
    // "channel" is kept.
    const QJsonObject info = fetch_release_info("1.7.307", server.url("/tsmaro/api/version/?channel=x"));
    EXPECT_EQ(info.value("latest").toObject().value("version").toString(), "v1.8");
    ASSERT_EQ(server.requests().size(), 1);
    const auto request = server.requests().first();
    EXPECT_EQ(request.method, "GET");
    // The request target has only path and query; a placeholder scheme and host let QUrl split it.
    const QUrl sent("http://host" + QString::fromLatin1(request.target));
    EXPECT_EQ(sent.path(), "/tsmaro/api/version/");
    EXPECT_EQ(QUrlQuery(sent).queryItemValue("current"), "1.7.307");
    EXPECT_EQ(QUrlQuery(sent).queryItemValue("channel"), "x");
    EXPECT_EQ(request.headers.value("accept"), "application/json");
    EXPECT_EQ(request.headers.value("user-agent"), "Tsmaro/1.7.307");
}

TEST(UpdateFetch, FailuresAreErrors)
{
    LocalHttpServer server;
    struct Case {
        int status;
        QByteArray body;
        // Only the two answers that are valid JSON of the wrong shape have a fixed message. The
        // status 500 and the unparsable body are merely required to throw.
        const char* message;  // empty: any message
    };
    for (const Case& c : {Case{500, "{}", ""}, Case{200, "not json", ""}, Case{200, "[1, 2]", "Invalid update server response"},
                          Case{200, "{\"latest\": \"1.8\"}", "Invalid update server response"}}) {
        // Replaces the previous answer, so one server can serve the whole table.
        server.set_answer({c.status, c.body});
        try {
            fetch_release_info("1.7.307", server.url("/v"));
            // Reached only when the call returned normally, which would otherwise pass unnoticed.
            ADD_FAILURE() << "no error for " << c.status << " " << c.body.toStdString();
        } catch (const std::runtime_error& error) {
            if (*c.message) {
                EXPECT_STREQ(error.what(), c.message);
            }
        }
    }
    // Nobody listening: a transport error.
    EXPECT_THROW(fetch_release_info("1.7.307", "http://127.0.0.1:1/v"), std::runtime_error);
}

} // namespace
