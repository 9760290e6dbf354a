/*
 * Plays a cloud disk for tests on top of a local HTTP server: login with a code and token
 * exchange, a REST interface over a tree of files, and separate links for the bytes. The
 * constructor registers the routes, and each handler works on one shared State, whose mutex also
 * guards what the test thread adds or reads through FakeDisk. A client asks for a code, trades it
 * for tokens, calls the interface with an access token and follows the returned href for transfers
 * and long operations. Options change this behaviour while the server runs.
 */
#include "tests/support/fake_services/fake_disk.h"

#include "tests/support/http_server.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>
#include <map>

namespace tsm::test {

namespace {

using Request = TestHttpServer::Request;
using Response = TestHttpServer::Response;

Response json(const QJsonObject& object, int status = 200)
{
    return Response::json(QJsonDocument(object).toJson(QJsonDocument::Compact), status);
}

Response error(int status, const QString& message, const QString& code)
{
    return json({ { "message", message }, { "description", message }, { "error", code } }, status);
}

// Form fields of a body or query: "+" is a blank there.
QUrlQuery form_fields(QByteArray text)
{
    // QUrlQuery leaves "+" alone, so it is turned into %20 before parsing, while a real plus
    // arrives as %2B and survives: "a+b%2Bc" reads as "a b+c".
    return QUrlQuery(QString::fromLatin1(text.replace('+', "%20")));
}

// A key that is absent gives an empty string, so the handlers treat a missing field and an empty
// one alike.
QString field(const QUrlQuery& query, const char* name)
{
    return query.queryItemValue(QLatin1String(name), QUrl::FullyDecoded);
}

// Brings the spellings of a path to the one form used as a key in entries: "/a/b/" and "a/b" both
// become "disk:/a/b".
QString normalised(QString path)
{
    if (!path.startsWith(QLatin1String("disk:/")))
        path = QStringLiteral("disk:/") + (path.startsWith(QLatin1Char('/')) ? path.mid(1) : path);
    // Six is the length of "disk:/", so the root keeps its slash.
    while (path.size() > 6 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

QString parent_of(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // The slash of "disk:/" is at index 5. For "disk:/a/b" the last slash is at 7, which gives
    // "disk:/a"; for "disk:/a" it is at 5, which gives the root. The root is its own parent.
    return slash <= 5 ? QStringLiteral("disk:/") : path.left(slash);
}

QByteArray small_jpeg()
{
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(QColor(90, 140, 200));
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    return buffer.data();
}

} // namespace

struct FakeDisk::Entry {
    bool is_dir = false;
    QByteArray content;
    // A size without stored bytes: -1 means not set, and a value from 0 up takes precedence over
    // both the uploaded size and the content in size().
    qint64 generated_size = -1;
    // The body size the server reported for an upload, kept apart from content; -1 for entries
    // that were not uploaded.
    qint64 uploaded_size = -1;
    int revision = 1;
    qint64 size() const { return generated_size >= 0 ? generated_size : uploaded_size >= 0 ? uploaded_size : content.size(); }
};

// All the data behind the fake, shared by the route handlers and FakeDisk. Its methods expect the
// caller to hold lock, except token_answer, which takes it itself, and the origin functions, which
// read port and scheme.
class FakeDisk::State {
public:
    // Not recursive: a function that already holds it must not call token_answer or a public
    // FakeDisk method that locks.
    mutable std::mutex lock;
    Options options;
    quint16 port = 0;
    QString scheme;
    // Starts with the root folder, on which add() relies. Being a sorted map, it also gives folder
    // listings the same order on each request, so pages fit together.
    std::map<QString, Entry> entries { { QStringLiteral("disk:/"), Entry { true } } };
    QList<Login> logins;
    std::map<QString, qint64> access_tokens;  // token -> expiry (Unix seconds)
    QStringList refresh_tokens;
    // Token requests per grant type, counted before they are checked, so refused ones are
    // included.
    std::map<QString, int> grants;
    std::map<QString, int> operations;  // id -> polls left before success
    // One counter feeds login codes, tokens and operation ids, so numbers are not reused between
    // them but have gaps within each kind.
    int counter = 0;
    QByteArray preview = small_jpeg();

    // The server is reached under several loopback hosts that differ in the last number: 1 for
    // login and the interface, 2 for transfer links, 3 for the hostile host. Clients thus see
    // different origins on one port.
    QString origin(int host) const { return QStringLiteral("%1://127.0.0.%2:%3").arg(scheme).arg(host).arg(port); }
    QString link_origin() const { return origin(options.hostile ? 3 : 2); }

    // Stores an entry under its normalised path, replacing what was there, and first creates
    // missing folders above it. The walk up stops at the first ancestor that exists, so the root
    // has to be in the map: its parent is itself.
    void add(const QString& path, Entry entry)
    {
        const QString normal = normalised(path);
        for (QString parent = parent_of(normal); !entries.count(parent); parent = parent_of(parent))
            entries[parent] = Entry { true };
        entries[normal] = std::move(entry);
    }

    bool authorised(const Request& request) const
    {
        if (request.host == QLatin1String("127.0.0.3"))
            return true;  // the hostile third host: it answers whoever asks, and logs them
        const QByteArray header = request.headers.value("authorization");
        if (!header.startsWith("OAuth "))
            return false;
        // The 6 skips "OAuth ". Expiry is strict: a token issued with expires_in 0 is refused at
        // once, because its expiry second is not later than now.
        const auto token = access_tokens.find(QString::fromUtf8(header.mid(6)));
        return token != access_tokens.end() && token->second > QDateTime::currentSecsSinceEpoch();
    }

    QString link(const char* kind, const QString& path) const
    {
        QUrlQuery query;
        // Encoding the path before adding it keeps characters such as "&", "+" and "#" in a file
        // name from being read as part of the query.
        query.addQueryItem(QStringLiteral("path"), QString::fromLatin1(QUrl::toPercentEncoding(path)));
        return link_origin() + QLatin1Char('/') + QLatin1String(kind) + QLatin1Char('?') + query.toString(QUrl::FullyEncoded);
    }

    // Describes one entry as the interface returns it. Size, revision, type and preview are given
    // for files only, and the preview link only when the request named a preview size.
    QJsonObject resource(const QString& path, const Entry& entry, const QString& preview_size) const
    {
        const QString name = path == QLatin1String("disk:/") ? QString() : path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
        QJsonObject object { { "path", path }, { "name", name }, { "type", entry.is_dir ? "dir" : "file" },
            { "modified", "2024-05-01T10:00:00+00:00" }, { "resource_id", QStringLiteral("1:%1").arg(qHash(path)) } };
        if (!entry.is_dir) {
            object.insert("size", entry.size());
            object.insert("revision", entry.revision);
            object.insert("mime_type", path.endsWith(QLatin1String(".jpg")) ? "image/jpeg" : "application/octet-stream");
            if (!preview_size.isEmpty())
                object.insert("preview", link("preview", path) + QStringLiteral("&size=") + preview_size);
        }
        return object;
    }

    Response token_answer(const Request& request);

    // Registers an operation and returns the address to poll. The work is done by the handler in
    // the same request, so the operation only counts polls. The count is fixed here, and a later
    // set_options does not alter it.
    QString new_operation()
    {
        const QString id = QString::number(++counter);
        operations[id] = options.operation_polls;
        return origin(options.hostile ? 3 : 1) + QStringLiteral("/v1/disk/operations/") + id;
    }
};

// The token endpoint: a login's code checked against its S256 challenge, or a renewal.
Response FakeDisk::State::token_answer(const Request& request)
{
    // Taken here and not by the /token handler, which locks only after this function has returned.
    std::lock_guard guard(lock);

    const QUrlQuery form = form_fields(request.body);
    const QString grant = field(form, "grant_type");
    grants[grant] += 1;
    QString refresh;
    if (grant == QLatin1String("authorization_code")) {
        // A code matches only until its first exchange, so using it again gives the same answer as
        // an unknown code.
        auto login = std::find_if(logins.begin(), logins.end(),
            [&](const FakeDisk::Login& l) { return l.code == field(form, "code") && !l.exchanged; });
        if (login == logins.end())
            return json({ { "error", "invalid_grant" }, { "error_description", "Code has expired" } }, 400);
        const QByteArray verifier = field(form, "code_verifier").toLatin1();
        const QByteArray challenge = QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                                         .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        // Set before the check, so a wrong verifier also uses up the code and a second try with
        // the right one is refused.
        login->exchanged = true;
        // Three things must hold: the S256 method, a verifier whose unpadded base64url SHA-256
        // equals the stored challenge, and the device id given at /authorize. The result stays in
        // the login for tests to read.
        login->verified = login->method == QLatin1String("S256") && challenge == login->challenge.toLatin1()
            && field(form, "device_id") == login->device_id;
        if (!login->verified)
            return json({ { "error", "invalid_grant" }, { "error_description", "Code verifier mismatch" } }, 400);
    } else if (grant == QLatin1String("refresh_token")) {
        // A renewal adds a new pair of tokens and leaves the old refresh token in the list, so
        // that one can be used again.
        if (!refresh_tokens.contains(field(form, "refresh_token")))
            return json({ { "error", "invalid_grant" }, { "error_description", "Refresh token expired" } }, 400);
    } else {
        return json({ { "error", "unsupported_grant_type" } }, 400);
    }
    const int n = ++counter;
    const QString access = QStringLiteral("at-%1").arg(n);
    refresh = QStringLiteral("rt-%1").arg(n);
    // Stored as an absolute second, so later changes to the options do not move the expiry of
    // tokens already issued.
    access_tokens[access] = QDateTime::currentSecsSinceEpoch() + options.expires_in;
    refresh_tokens.append(refresh);
    Response answer = json({ { "token_type", "bearer" }, { "access_token", access }, { "refresh_token", refresh },
        { "expires_in", options.expires_in } });
    return answer;
}

FakeDisk::FakeDisk(TestHttpServer& server, const Options& options) : state_(std::make_shared<State>())
{
    state_->options = options;
    // Port and scheme are copied once, so the server must already know both when the fake is
    // built.
    state_->port = server.port();
    state_->scheme = server.origin().scheme();
    // The handlers capture this shared pointer and not the FakeDisk object, so the state lives as
    // long as a registered route still holds it.
    const std::shared_ptr<State> state = state_;

    // Stands in for the login page: it records the client, device and challenge for the later
    // exchange and answers with the code as plain text. The first login on a fresh state gets
    // 1000001.
    server.route("GET", "/authorize", [state](const Request& request) {
        std::lock_guard guard(state->lock);
        Login login { field(request.query, "client_id"), field(request.query, "device_id"),
            field(request.query, "code_challenge"), field(request.query, "code_challenge_method") };
        login.code = QStringLiteral("%1").arg(1000000 + ++state->counter);
        state->logins.append(login);
        Response page = Response::json(login.code.toUtf8());
        page.content_type = "text/plain; charset=utf-8";
        return page;
    });

    server.route("POST", "/token", [state](const Request& request) {
        // Must run before the guard below: it locks the same mutex.
        Response answer = state->token_answer(request);
        std::lock_guard guard(state->lock);
        answer.delay_ms = state->options.token_delay_ms;
        return answer;
    });


    server.route("GET", "/v1/disk", [state](const Request& request) {
        std::lock_guard guard(state->lock);
        // Comes before the token check, so in hostile mode even a request without a token is sent
        // on. The third host does not redirect again; it answers with the account data.
        if (state->options.hostile && request.host != QLatin1String("127.0.0.3"))
            return Response::redirect(307, state->origin(3) + QStringLiteral("/v1/disk"));
        if (!state->authorised(request))
            return error(401, QStringLiteral("Не авторизован."), QStringLiteral("UnauthorizedError"));
        return json({ { "user", QJsonObject { { "display_name", state->options.display_name }, { "login", state->options.login } } },
            { "total_space", 10LL << 30 }, { "used_space", 1LL << 30 } });
    });

    // One route serves several methods: PUT creates a folder, DELETE removes a subtree, and what
    // remains describes the entry, with a page of children for a folder.
    server.route("*", "/v1/disk/resources", [state](const Request& request) {
        std::lock_guard guard(state->lock);
        if (!state->authorised(request))
            return error(401, QStringLiteral("Не авторизован."), QStringLiteral("UnauthorizedError"));
        const QString path = normalised(field(request.query, "path"));
        const auto found = state->entries.find(path);
        if (request.method == "PUT") {
            // An existing file blocks the new folder just as an existing folder does.
            if (found != state->entries.end())
                return error(409, QStringLiteral("По указанному пути уже существует папка с таким именем."), QStringLiteral("DiskPathPointsToExistentDirectoryError"));
            state->add(path, Entry { true });
            return json({ { "href", state->origin(1) + QStringLiteral("/v1/disk/resources?path=") + path }, { "method", "GET" } }, 201);
        }
        if (found == state->entries.end())
            return error(404, QStringLiteral("Не удалось найти запрошенный ресурс."), QStringLiteral("DiskNotFoundError"));
        if (request.method == "DELETE") {
            // The added slash limits the match to real descendants: deleting "disk:/a" takes
            // "disk:/a/b" along but leaves "disk:/ab".
            const QString prefix = path + QLatin1Char('/');
            std::erase_if(state->entries, [&](const auto& entry) { return entry.first == path || entry.first.startsWith(prefix); });
            return json({ { "href", state->new_operation() }, { "method", "GET" } }, 202);
        }
        const QString preview_size = field(request.query, "preview_size");
        QJsonObject object = state->resource(path, found->second, preview_size);
        if (found->second.is_dir) {
            QJsonArray page;
            // Without a limit a page holds 20 items; a limit that is not a number becomes 0 and
            // gives an empty page.
            const int limit = field(request.query, "limit").isEmpty() ? 20 : field(request.query, "limit").toInt();
            const int offset = field(request.query, "offset").toInt();
            int index = 0;
            int total = 0;
            for (const auto& [child, entry] : state->entries) {
                // Keeps direct children only. The first test is needed for the root, which is its
                // own parent and would otherwise list itself.
                if (child == path || parent_of(child) != path)
                    continue;
                // The loop goes on after the page is full so that total covers the whole folder:
                // 1200 files with offset 1000 and limit 500 give 200 items and a total of 1200.
                ++total;
                if (index++ >= offset && page.size() < limit)
                    page.append(state->resource(child, entry, preview_size));
            }
            object.insert("_embedded", QJsonObject { { "items", page }, { "total", total }, { "limit", limit },
                                           { "offset", offset }, { "path", path } });
        }
        return json(object);
    });

    // Builds the handler that hands out a download or upload link; no bytes move here. An existing
    // target is refused here unless overwrite is "true", while /upload itself stores what it
    // receives. The captured kind is a bare pointer, so it must be a string that outlives the
    // route, such as a literal.
    const auto transfer_link = [state](const char* kind) {
        return [state, kind](const Request& request) {
            std::lock_guard guard(state->lock);
            if (!state->authorised(request))
                return error(401, QStringLiteral("Не авторизован."), QStringLiteral("UnauthorizedError"));
            const QString path = normalised(field(request.query, "path"));
            const bool exists = state->entries.count(path) > 0;
            if (QLatin1String(kind) == QLatin1String("download") && !exists)
                return error(404, QStringLiteral("Не удалось найти запрошенный ресурс."), QStringLiteral("DiskNotFoundError"));
            if (QLatin1String(kind) == QLatin1String("upload") && exists && field(request.query, "overwrite") != QLatin1String("true"))
                return error(409, QStringLiteral("Ресурс уже существует."), QStringLiteral("DiskResourceAlreadyExistsError"));
            return json({ { "href", state->link(kind, path) }, { "method", QLatin1String(kind) == QLatin1String("upload") ? "PUT" : "GET" } });
        };
    };
    server.route("GET", "/v1/disk/resources/download", transfer_link("download"));
    server.route("GET", "/v1/disk/resources/upload", transfer_link("upload"));

    const auto server_operation = [state](bool move) {
        return [state, move](const Request& request) {
            std::lock_guard guard(state->lock);
            if (!state->authorised(request))
                return error(401, QStringLiteral("Не авторизован."), QStringLiteral("UnauthorizedError"));
            const QString from = normalised(field(request.query, "from"));
            const QString to = normalised(field(request.query, "path"));
            const auto source = state->entries.find(from);
            if (source == state->entries.end())
                return error(404, QStringLiteral("Не удалось найти запрошенный ресурс."), QStringLiteral("DiskNotFoundError"));
            if (state->entries.count(to) && field(request.query, "overwrite") != QLatin1String("true"))
                return error(409, QStringLiteral("Ресурс уже существует."), QStringLiteral("DiskResourceAlreadyExistsError"));
            // Copied before the erase, which ends the life of what source points to. Erasing
            // before adding also keeps a move onto its own path, with overwrite, from losing the
            // entry.
            const Entry copied = source->second;
            if (move)
                state->entries.erase(source);
            state->add(to, copied);
            return json({ { "href", state->new_operation() }, { "method", "GET" } }, 202);
        };
    };
    server.route("POST", "/v1/disk/resources/move", server_operation(true));
    server.route("POST", "/v1/disk/resources/copy", server_operation(false));

    server.route("GET", "/v1/disk/operations/*", [state](const Request& request) {
        std::lock_guard guard(state->lock);
        if (!state->authorised(request))
            return error(401, QStringLiteral("Не авторизован."), QStringLiteral("UnauthorizedError"));
        const auto operation = state->operations.find(request.path.section(QLatin1Char('/'), -1));
        if (operation == state->operations.end())
            return error(404, QStringLiteral("Операция не найдена."), QStringLiteral("OperationNotFoundError"));
        // With 2 polls set, the first two requests say "in-progress" and the third, like those
        // after it, says "success". With 0 the first request already succeeds.
        if (operation->second > 0) {
            operation->second -= 1;
            return json({ { "status", "in-progress" } });
        }
        return json({ { "status", "success" } });
    });

    // Like the upload and preview routes, this one asks for no token: the link is enough. A folder
    // gives 404 as a missing file does.
    server.route("GET", "/download", [state](const Request& request) {
        std::lock_guard guard(state->lock);
        const auto found = state->entries.find(normalised(field(request.query, "path")));
        if (found == state->entries.end() || found->second.is_dir)
            return error(404, QStringLiteral("Не найдено."), QStringLiteral("NotFound"));
        Response file;
        file.content_type = "application/octet-stream";
        // Only the number is handed to the server here, so a large file needs no stored content in
        // the state.
        if (found->second.generated_size >= 0)
            file.generated_size = found->second.generated_size;
        else
            file.body = found->second.content;
        return file;
    });

    server.route("PUT", "/upload", [state](const Request& request) {
        std::lock_guard guard(state->lock);
        // Starts from a fresh entry, so uploading over a generated file drops its generated size.
        // Missing folders are created by add().
        Entry uploaded;
        uploaded.content = request.body;
        uploaded.uploaded_size = request.body_size;
        state->add(field(request.query, "path"), uploaded);
        return Response::json({}, 201);
    });

    // Sends the same small picture whatever path and size the link names.
    server.route("GET", "/preview", [state](const Request&) {
        std::lock_guard guard(state->lock);
        Response image = Response::json(state->preview);
        image.content_type = "image/jpeg";
        return image;
    });
}

void FakeDisk::add_folder(const QString& path)
{
    std::lock_guard guard(state_->lock);
    state_->add(path, Entry { true });
}

void FakeDisk::add_file(const QString& path, const QByteArray& content)
{
    std::lock_guard guard(state_->lock);
    Entry entry;
    entry.content = content;
    state_->add(path, entry);
}

void FakeDisk::add_generated_file(const QString& path, qint64 size)
{
    std::lock_guard guard(state_->lock);
    Entry entry;
    entry.generated_size = size;
    state_->add(path, entry);
}

// Returns the stored bytes, also for files the test added itself. A missing path and an empty or
// generated file all give an empty array; uploaded_size tells them apart.
QByteArray FakeDisk::uploaded(const QString& path) const
{
    std::lock_guard guard(state_->lock);
    const auto found = state_->entries.find(normalised(path));
    return found == state_->entries.end() ? QByteArray() : found->second.content;
}

qint64 FakeDisk::uploaded_size(const QString& path) const
{
    std::lock_guard guard(state_->lock);
    const auto found = state_->entries.find(normalised(path));
    return found == state_->entries.end() ? -1 : found->second.size();
}

bool FakeDisk::exists(const QString& path) const
{
    std::lock_guard guard(state_->lock);
    return state_->entries.count(normalised(path)) > 0;
}

QList<FakeDisk::Login> FakeDisk::logins() const
{
    std::lock_guard guard(state_->lock);
    return state_->logins;
}

int FakeDisk::token_grants(const QString& grant_type) const
{
    std::lock_guard guard(state_->lock);
    const auto found = state_->grants.find(grant_type);
    return found == state_->grants.end() ? 0 : found->second;
}

// Puts a working access token in place without a login. It comes with no refresh token and is not
// counted in token_grants.
QString FakeDisk::issue_token(qint64 expires_in)
{
    std::lock_guard guard(state_->lock);
    const QString token = QStringLiteral("issued-%1").arg(++state_->counter);
    state_->access_tokens[token] = QDateTime::currentSecsSinceEpoch() + expires_in;
    return token;
}

// Takes effect from the next request, as the handlers read the options under the lock each time.
void FakeDisk::set_options(const Options& options)
{
    std::lock_guard guard(state_->lock);
    state_->options = options;
}

QString FakeDisk::oauth_origin() const
{
    return state_->origin(1);
}

QString FakeDisk::api_origin() const
{
    return state_->origin(1);
}

// Gives the second host whatever the options say, whereas links handed out in hostile mode point
// to the third.
QString FakeDisk::link_origin() const
{
    return state_->origin(2);
}

// Sets up a disk with default options and sample data: twelve real pictures that fit on one
// default page, a folder that needs paging, and a 2 GiB file that exists only as a size.
std::unique_ptr<FakeService> start_fake_disk(TestHttpServer& server)
{
    auto disk = std::make_unique<FakeDisk>(server, FakeDisk::Options {});
    disk->add_folder(QStringLiteral("disk:/Фото"));
    for (int i = 1; i <= 12; ++i)
        disk->add_file(QStringLiteral("disk:/Фото/IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0')), small_jpeg());
    for (int i = 0; i < 1200; ++i)
        disk->add_file(QStringLiteral("disk:/Большая папка/file-%1.jpg").arg(i, 4, 10, QLatin1Char('0')), QByteArray("x"));
    disk->add_generated_file(QStringLiteral("disk:/big.bin"), 2LL << 30);
    return disk;
}

} // namespace tsm::test
