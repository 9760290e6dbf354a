/*
 * Talks to the Yandex Disk REST service and keeps an account's OAuth tokens. YandexOAuth runs the
 * sign-in in two steps, authorization_url() and then complete(), which needs the verifier stored
 * by the first; after that access_token() returns the stored token or renews it. YandexDiskClient
 * sends its JSON calls through request(), which adds the token in credential_request() and parses
 * the reply in read_json(). For file contents the service is first asked for a link, whose origin
 * is checked before use. Tokens and verifier live in the credential store, expiry time and device
 * identifier in the settings.
 */
#include "yandex/yandex_disk.h"

#include "shell/blocking_http.h"
#include "shell/credential_store.h"
#include "shell/file_rename.h"
#include "shell/http_origin.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSettings>
#include <QThread>
#include <QUrlQuery>
#include <QUuid>
#include <cstring>
#include <future>

namespace tsm {

namespace {

const char* const NOT_CONNECTED = "Не удалось подключиться к Яндекс.Диску.";
const char* const STORE_UNREADABLE = "Нет доступа к хранилищу паролей системы.";
const char* const STORE_UNWRITABLE = "Нет доступа к хранилищу паролей системы. Вход в Яндекс.Диск не сохранён.";

constexpr int JSON_TIMEOUT_MS = 30000;
constexpr int PREVIEW_TIMEOUT_MS = 60000;
constexpr int TRANSFER_TIMEOUT_MS = 300000;
constexpr qint64 MAX_JSON_BYTES = 32 << 20;
constexpr qint64 MAX_PREVIEW_BYTES = 64 << 20;
constexpr qint64 DOWNLOAD_BLOCK_BYTES = 8 << 20;
constexpr qint64 UPLOAD_BLOCK_BYTES = 1 << 20;
// A token this close to its expiry is treated as expired, so that a request does not start with
// one about to run out.
constexpr int RENEW_MARGIN_SECONDS = 60;
constexpr int OPERATION_POLLS = 600;
// With 600 polls there are 599 pauses, so waiting lasts about 150 seconds plus the time of the
// requests.
constexpr unsigned long OPERATION_POLL_MS = 250;

[[noreturn]] void fail(const char* message)
{
    throw YandexDiskError(QString::fromUtf8(message));
}

QByteArray url_safe_base64(const QByteArray& bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

qint64 now_seconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

QUrl origin_setting(const QSettings& settings, const char* name, const char* fallback)
{
    const QString value = settings.value(QStringLiteral("yandex_disk/") + QLatin1String(name), QString::fromLatin1(fallback))
                              .toString()
                              .trimmed();
    QString origin = value;
    while (origin.endsWith(QLatin1Char('/')))
        origin.chop(1);
    return QUrl(origin);
}

QString text_of(const QJsonValue& value)
{
    if (value.isString())
        return value.toString();
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', 17);
    if (value.isBool())
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    return {};
}

std::optional<QString> non_empty(const QJsonValue& value)
{
    const QString text = text_of(value);
    if (value.isUndefined() || value.isNull() || text.isEmpty())
        return std::nullopt;
    return text;
}

// The JSON reply of a request; every failure becomes the user's sentence.
QJsonObject read_json(HttpRequest request)
{
    request.timeout_ms = JSON_TIMEOUT_MS;
    request.max_response_bytes = MAX_JSON_BYTES;
    const HttpResponse response = run_http_request(request);
    if (!response.ok())
        fail(NOT_CONNECTED);
    if (response.status < 200 || response.status > 299) {
        // The service's own message is preferred to the bare status number; a body that is not a
        // JSON object, or has no message, falls back to the number.
        const QJsonDocument error = QJsonDocument::fromJson(response.body);
        const QString message = error.isObject() ? text_of(error.object().value(QStringLiteral("message"))) : QString();
        if (!message.isEmpty())
            throw YandexDiskError(message);
        throw YandexDiskError(QStringLiteral("Ошибка Яндекс.Диска: HTTP %1").arg(response.status));
    }
    // A successful reply without a body is valid and reads as an empty object; wait_operation()
    // takes that as nothing to wait for.
    if (response.body.isEmpty())
        return {};
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(response.body, &parsed);
    if (parsed.error != QJsonParseError::NoError || !document.isObject())
        fail(NOT_CONNECTED);
    return document.object();
}

// Merged renewals: one request per account at a time, whose token or failure every waiter gets.
std::mutex renewals_lock;
// Shared by the whole process and keyed by account id, so separate YandexOAuth objects of one
// account also merge. Read and changed under renewals_lock.
QHash<QString, std::shared_future<QString>> renewals;

} // namespace

YandexDiskError::YandexDiskError(const QString& message) : std::runtime_error(message.toStdString()) {}

QString YandexDiskError::message() const
{
    return QString::fromUtf8(what());
}

YandexHosts YandexHosts::defaults()
{
    return { QUrl(QStringLiteral("https://oauth.yandex.ru")), QUrl(QStringLiteral("https://cloud-api.yandex.net")),
        QUrl(QStringLiteral("https://downloader.disk.yandex.ru")), QUrl(QStringLiteral("https://downloader.disk.yandex.ru")) };
}

YandexHosts YandexHosts::from_settings(const QSettings& settings)
{
    return { origin_setting(settings, "oauth_host", "https://oauth.yandex.ru"),
        origin_setting(settings, "api_host", "https://cloud-api.yandex.net"),
        origin_setting(settings, "download_host", "https://downloader.disk.yandex.ru"),
        origin_setting(settings, "preview_host", "https://downloader.disk.yandex.ru") };
}

QString YandexHosts::authorize_url() const
{
    return oauth.toString() + QStringLiteral("/authorize");
}

QString YandexHosts::token_url() const
{
    return oauth.toString() + QStringLiteral("/token");
}

QString YandexHosts::verification_code_url() const
{
    return oauth.toString() + QStringLiteral("/verification_code");
}

QString YandexHosts::disk_api_url() const
{
    return api.toString() + QStringLiteral("/v1/disk");
}

YandexOAuthConfig YandexOAuthConfig::from_local_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail("Не найдены параметры OAuth Яндекс.Диска.");
    const QString text = QString::fromUtf8(file.readAll());
    // readAll returns what it got before an error, so a broken read has to be told apart from a
    // short file.
    if (file.error() != QFileDevice::NoError)
        fail("Не найдены параметры OAuth Яндекс.Диска.");
    QHash<QString, QString> values;
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        // The first space splits key from value, and the key is case-folded: Client_ID abc gives
        // client_id with abc. A line without a space is skipped, and a repeated key takes its last
        // value.
        const qsizetype blank = line.indexOf(QLatin1Char(' '));
        if (blank <= 0)
            continue;
        values.insert(line.left(blank).toCaseFolded(), line.mid(blank + 1).trimmed());
    }
    YandexOAuthConfig config;
    config.client_id = values.value(QStringLiteral("client_id"));
    if (config.client_id.isEmpty())
        fail("В параметрах OAuth отсутствует client_id.");
    config.redirect_uri = values.value(QStringLiteral("redirect_uri"));
    return config;
}

YandexDiskItem YandexDiskItem::from_json(const QJsonObject& resource)
{
    YandexDiskItem item;
    item.path = text_of(resource.value(QStringLiteral("path")));
    item.name = text_of(resource.value(QStringLiteral("name")));
    item.is_dir = resource.value(QStringLiteral("type")).toString() == QLatin1String("dir");
    item.size = resource.value(QStringLiteral("size")).toInteger(0);
    item.modified = text_of(resource.value(QStringLiteral("modified")));
    item.preview_url = non_empty(resource.value(QStringLiteral("preview")));
    item.mime_type = non_empty(resource.value(QStringLiteral("mime_type")));
    item.resource_id = non_empty(resource.value(QStringLiteral("resource_id")));
    // An absent revision stays unset, which is different from 0; a present value that is not an
    // integer becomes 0.
    const QJsonValue revision = resource.value(QStringLiteral("revision"));
    if (!revision.isUndefined() && !revision.isNull())
        item.revision = revision.toInteger(0);
    return item;
}

QByteArray form_encode(const std::vector<std::pair<QString, QString>>& fields)
{
    const auto encode = [](const QString& text) {
        // A plus sign in the text is already %2B by now, so the replacement touches spaces alone:
        // a b+c becomes a+b%2Bc.
        return QUrl::toPercentEncoding(text).replace("%20", "+");
    };
    QByteArray query;
    for (const auto& [key, value] : fields) {
        if (!query.isEmpty())
            query += '&';
        query += encode(key) + '=' + encode(value);
    }
    return query;
}

// ---- OAuth -----------------------------------------------------------------------------------

YandexOAuth::YandexOAuth(const SettingsOpener& settings, const YandexOAuthConfig& config, const QString& account_id,
    const YandexHosts& hosts, CredentialStore& credentials)
    : settings_(settings()), config_(config), account_id_(account_id), hosts_(hosts), credentials_(credentials)
{
    // authorization_url() sends this value, so an empty setting is replaced by the provider's code
    // page, built from the configured host.
    if (config_.redirect_uri.isEmpty())
        config_.redirect_uri = hosts_.verification_code_url();
}

YandexOAuth::~YandexOAuth() = default;

// YandexAccounts::credential_keys builds the same paths to remove these entries; a change here has
// to be made there as well.
QString YandexOAuth::key(const QString& name) const
{
    return QStringLiteral("yandex_disk/accounts/%1/%2").arg(account_id_, name);
}

QString YandexOAuth::setting(const QString& name) const
{
    // One QSettings object is not meant for use from several threads at once, and transfer threads
    // use clients too, so reads and writes of settings_ take this lock.
    std::lock_guard guard(settings_lock_);
    return settings_->value(key(name)).toString();
}

void YandexOAuth::set_setting(const QString& name, const QVariant& value)
{
    std::lock_guard guard(settings_lock_);
    settings_->setValue(key(name), value);
}

QString YandexOAuth::read_credential(const QString& name)
{
    // A store that cannot be read throws, while a store that has no such entry goes on to the
    // settings, so an unreachable store is not mistaken for a missing token.
    const CredentialRead stored = credentials_.read(key(name));
    if (!stored.ok())
        fail(STORE_UNREADABLE);
    if (stored.value)
        return *stored.value;
    // An older version kept it in the settings: move it over, then use it.
    const QString legacy = setting(name);
    if (legacy.isEmpty())
        return {};
    // write returns an error text, empty on success. The settings copy is removed only once the
    // store has the value; otherwise it stays for another attempt and the value is still returned.
    if (credentials_.write(key(name), legacy).isEmpty()) {
        std::lock_guard guard(settings_lock_);
        settings_->remove(key(name));
    }
    return legacy;
}

void YandexOAuth::write_credential(const QString& name, const QString& value)
{
    if (!credentials_.write(key(name), value).isEmpty())
        fail(STORE_UNWRITABLE);
}

void YandexOAuth::remove_credential(const QString& name)
{
    credentials_.remove(key(name));
}

std::pair<QString, QString> YandexOAuth::pkce_pair()
{
    // The 64 bytes are filled as 16 words of 32 bits, so the length must remain a multiple of
    // four.
    QByteArray random(64, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(random.data()), random.size() / 4);
    const QByteArray verifier = url_safe_base64(random);
    // The hash is taken over the encoded verifier text, not the random bytes, because that text is
    // what complete() sends for the comparison.
    const QByteArray challenge = url_safe_base64(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256));
    return { QString::fromLatin1(verifier), QString::fromLatin1(challenge) };
}

QString YandexOAuth::authorization_url()
{
    const auto [verifier, challenge] = pkce_pair();
    // Made once and then reused, since complete() sends the same device_id from the settings.
    QString device_id = setting(QStringLiteral("device_id"));
    if (device_id.isEmpty()) {
        device_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        set_setting(QStringLiteral("device_id"), device_id);
    }
    // Stored before the address is handed out, so complete() can find it even through another
    // object. Each call replaces the verifier, and a code from an earlier address no longer
    // matches.
    write_credential(QStringLiteral("pkce_verifier"), verifier);
    return hosts_.authorize_url() + QLatin1Char('?')
        + QString::fromLatin1(form_encode({ { QStringLiteral("response_type"), QStringLiteral("code") },
            { QStringLiteral("client_id"), config_.client_id }, { QStringLiteral("redirect_uri"), config_.redirect_uri },
            { QStringLiteral("device_id"), device_id }, { QStringLiteral("device_name"), QStringLiteral("Tesmaro") },
            { QStringLiteral("code_challenge"), challenge }, { QStringLiteral("code_challenge_method"), QStringLiteral("S256") } }));
}

void YandexOAuth::complete(const QString& code)
{
    const QString verifier = read_credential(QStringLiteral("pkce_verifier"));
    if (verifier.isEmpty())
        fail("Сначала откройте страницу входа Яндекс.Диска.");
    const QJsonObject reply = post_form(hosts_.token_url(),
        { { QStringLiteral("grant_type"), QStringLiteral("authorization_code") }, { QStringLiteral("code"), code.trimmed() },
            { QStringLiteral("client_id"), config_.client_id }, { QStringLiteral("device_id"), setting(QStringLiteral("device_id")) },
            { QStringLiteral("code_verifier"), verifier } });
    store_tokens(reply);
    // Removed after the tokens are stored; if the exchange fails, the verifier remains for another
    // try.
    remove_credential(QStringLiteral("pkce_verifier"));
}

void YandexOAuth::store_tokens(const QJsonObject& reply)
{
    const QString access = text_of(reply.value(QStringLiteral("access_token")));
    if (access.isEmpty())
        fail("Яндекс не вернул токен доступа.");
    write_credential(QStringLiteral("access_token"), access);
    const QString refresh = text_of(reply.value(QStringLiteral("refresh_token")));
    // A reply may leave out the refresh token, and the stored one then stays in use.
    if (!refresh.isEmpty())
        write_credential(QStringLiteral("refresh_token"), refresh);
    // expires_in counts seconds from now: 3600 received at second 1000 is stored as 4600, and
    // usable_token() accepts the token up to second 4539. Without expires_in the token is already
    // due and the next use renews it.
    set_setting(QStringLiteral("expires_at"), now_seconds() + reply.value(QStringLiteral("expires_in")).toInteger(0));
}

std::optional<QString> YandexOAuth::usable_token()
{
    const QString token = read_credential(QStringLiteral("access_token"));
    const qint64 expires_at = setting(QStringLiteral("expires_at")).toLongLong();
    if (!token.isEmpty() && expires_at > now_seconds() + RENEW_MARGIN_SECONDS)
        return token;
    return std::nullopt;
}

QString YandexOAuth::access_token()
{
    if (const auto token = usable_token())
        return *token;
    // The first thread to find no entry becomes the leader and renews; the others take a copy of
    // its shared future and wait in get(). leader stays empty for them.
    std::shared_future<QString> result;
    std::shared_ptr<std::promise<QString>> leader;
    {
        std::lock_guard guard(renewals_lock);
        auto running = renewals.constFind(account_id_);
        if (running != renewals.constEnd()) {
            result = *running;
        } else {
            leader = std::make_shared<std::promise<QString>>();
            result = leader->get_future().share();
            renewals.insert(account_id_, result);
        }
    }
    if (leader) {
        // The renewal runs outside the lock, so other accounts are not held up by its network
        // request.
        try {
            // Another thread may have renewed between the first look and taking the lead.
            const auto token = usable_token();
            leader->set_value(token ? *token : renew());
        } catch (...) {
            // The failure goes through the future, so the leader and the waiters get the same
            // exception from get(). Letting it escape here would skip the removal below and leave
            // a dead entry for later callers.
            leader->set_exception(std::current_exception());
        }
        // The entry goes after the promise is settled: a thread that comes earlier shares the
        // outcome, a later one looks at the stored token first. A failure is therefore not
        // remembered.
        std::lock_guard guard(renewals_lock);
        renewals.remove(account_id_);
    }
    return result.get();
}

QString YandexOAuth::renew()
{
    const QString refresh = read_credential(QStringLiteral("refresh_token"));
    if (refresh.isEmpty())
        fail("Войдите в Яндекс.Диск.");
    store_tokens(post_form(hosts_.token_url(), { { QStringLiteral("grant_type"), QStringLiteral("refresh_token") },
                                                   { QStringLiteral("refresh_token"), refresh },
                                                   { QStringLiteral("client_id"), config_.client_id } }));
    return read_credential(QStringLiteral("access_token"));
}

QJsonObject YandexOAuth::post_form(const QString& url, const std::vector<std::pair<QString, QString>>& fields)
{
    HttpRequest request;
    request.method = "POST";
    request.url = QUrl(url);
    request.body = form_encode(fields);
    request.headers = { { "Content-Type", "application/x-www-form-urlencoded" } };
    return read_json(request);
}

// ---- REST client -----------------------------------------------------------------------------

namespace {

QString bool_word(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString with_query(const QString& path, const std::vector<std::pair<QString, QString>>& fields)
{
    return path + QLatin1Char('?') + QString::fromLatin1(form_encode(fields));
}

HttpRequest credential_request(const QUrl& url, const QUrl& credential_origin, YandexOAuth& oauth)
{
    HttpRequest request;
    request.url = url;
    // The token goes only to the given origin; for another host the request is returned without
    // it. access_token() may itself send a renewal request or throw.
    if (belongs_to_origin(url, credential_origin))
        request.headers.emplace_back("Authorization", "OAuth " + oauth.access_token().toUtf8());
    return request;
}

[[noreturn]] void fail_transfer(const QString& message)
{
    // A plain runtime_error, so a handler for YandexDiskError alone does not catch these failures.
    throw std::runtime_error(message.toStdString());
}

} // namespace

YandexDiskClient::YandexDiskClient(std::shared_ptr<YandexOAuth> oauth) : oauth_(std::move(oauth)) {}

QJsonObject YandexDiskClient::request(const QByteArray& method, const QString& suffix)
{
    // The suffix must already be percent-encoded, as with_query() leaves it, because fromEncoded
    // takes the text as encoded.
    HttpRequest outgoing = credential_request(QUrl::fromEncoded((oauth_->hosts().disk_api_url() + suffix).toUtf8()),
        oauth_->hosts().api, *oauth_);
    outgoing.method = method;
    return read_json(outgoing);
}

std::vector<YandexDiskItem> YandexDiskClient::list_directory(const QString& path, int limit)
{
    std::vector<YandexDiskItem> items;
    qint64 offset = 0;
    for (;;) {
        const QJsonObject page = request("GET", with_query(QStringLiteral("/resources"),
            { { QStringLiteral("path"), path }, { QStringLiteral("limit"), QString::number(limit) },
                { QStringLiteral("offset"), QString::number(offset) }, { QStringLiteral("preview_size"), QStringLiteral("M") } }));
        const QJsonObject embedded = page.value(QStringLiteral("_embedded")).toObject();
        const QJsonArray entries = embedded.value(QStringLiteral("items")).toArray();
        for (const QJsonValue& entry : entries)
            items.push_back(YandexDiskItem::from_json(entry.toObject()));
        // The offset advances by what arrived, not by limit, so a short page skips nothing: with
        // 250 entries and a limit of 100 the requests start at 0, 100 and 200.
        offset += entries.size();
        qint64 total = embedded.value(QStringLiteral("total")).toInteger(0);
        // A missing total is taken as what has been read so far, which ends the loop after this
        // page. An empty page also ends it, so a total that is too high cannot keep it running.
        if (total == 0)
            total = offset;
        if (entries.isEmpty() || offset >= total)
            return items;
    }
}

QJsonObject YandexDiskClient::disk_info()
{
    return request("GET", QString());
}

void YandexDiskClient::mkdir(const QString& path)
{
    request("PUT", with_query(QStringLiteral("/resources"), { { QStringLiteral("path"), path } }));
}

void YandexDiskClient::move(const QString& source, const QString& destination, bool overwrite)
{
    // The reply may name an operation still running on the server; move(), copy() and remove()
    // return once it succeeds and throw if it fails or takes too long.
    wait_operation(request("POST", with_query(QStringLiteral("/resources/move"),
        { { QStringLiteral("from"), source }, { QStringLiteral("path"), destination }, { QStringLiteral("overwrite"), bool_word(overwrite) } })));
}

void YandexDiskClient::copy(const QString& source, const QString& destination, bool overwrite)
{
    wait_operation(request("POST", with_query(QStringLiteral("/resources/copy"),
        { { QStringLiteral("from"), source }, { QStringLiteral("path"), destination }, { QStringLiteral("overwrite"), bool_word(overwrite) } })));
}

void YandexDiskClient::remove(const QString& path, bool permanently)
{
    wait_operation(request("DELETE", with_query(QStringLiteral("/resources"),
        { { QStringLiteral("path"), path }, { QStringLiteral("permanently"), bool_word(permanently) } })));
}

void YandexDiskClient::wait_operation(const QJsonObject& reply)
{
    const QString href = text_of(reply.value(QStringLiteral("href")));
    if (href.isEmpty())
        return;
    // The address comes from the reply, so its origin is checked before it is requested.
    const QUrl status_url(href);
    if (!is_permitted_origin(status_url))
        fail(NOT_CONNECTED);
    for (int poll = 0; poll < OPERATION_POLLS; ++poll) {
        // The first look is immediate, so a quick operation costs no pause. A status other than
        // success or failed counts as still running.
        if (poll > 0)
            QThread::msleep(OPERATION_POLL_MS);
        const QJsonObject operation = read_json(credential_request(status_url, oauth_->hosts().api, *oauth_));
        const QString status = text_of(operation.value(QStringLiteral("status"))).toCaseFolded();
        if (status == QLatin1String("success"))
            return;
        if (status == QLatin1String("failed"))
            fail("Серверная операция Яндекс.Диска завершилась ошибкой.");
    }
    fail("Яндекс.Диск слишком долго выполняет операцию.");
}

QString YandexDiskClient::download_url(const QString& path)
{
    const QString href = text_of(request("GET", with_query(QStringLiteral("/resources/download"), { { QStringLiteral("path"), path } }))
                                     .value(QStringLiteral("href")));
    if (href.isEmpty())
        fail("Яндекс.Диск не вернул ссылку на скачивание.");
    return href;
}

QString YandexDiskClient::upload_url(const QString& path, bool overwrite)
{
    const QString href = text_of(request("GET", with_query(QStringLiteral("/resources/upload"),
        { { QStringLiteral("path"), path }, { QStringLiteral("overwrite"), bool_word(overwrite) } }))
                                     .value(QStringLiteral("href")));
    if (href.isEmpty())
        fail("Яндекс.Диск не вернул ссылку на загрузку.");
    return href;
}

std::optional<QString> YandexDiskClient::preview_url(const QString& path, int size)
{
    const QString dimension = QStringLiteral("%1x%1").arg(size);
    return non_empty(request("GET", with_query(QStringLiteral("/resources"),
        { { QStringLiteral("path"), path }, { QStringLiteral("preview_size"), dimension } }))
                         .value(QStringLiteral("preview")));
}

void YandexDiskClient::upload_file(const QString& local_source, const QString& destination, bool overwrite,
    const YandexTransferHooks& hooks)
{
    // The link is asked for before the local file is opened, so a failure there comes out with its
    // own message, not the general one below.
    const QUrl link(upload_url(destination, overwrite));
    const char* const failed = "Не удалось загрузить файл на Яндекс.Диск.";
    QFile file(local_source);
    if (!is_permitted_origin(link) || !file.open(QIODevice::ReadOnly))
        fail(failed);
    // Built without credential_request(), so the account's token is not sent with the upload.
    HttpRequest request;
    request.method = "PUT";
    request.url = link;
    request.timeout_ms = TRANSFER_TIMEOUT_MS;
    request.source_size = file.size();
    bool read_failed = false;
    request.source = [&](char* data, qint64 max) -> qint64 {
        if (hooks.checkpoint)
            hooks.checkpoint();
        const qint64 count = file.read(data, std::min(max, UPLOAD_BLOCK_BYTES));
        // The callback reports a read error as 0 bytes, the same as the end of the file, so the
        // flag is what makes the final check fail.
        if (count < 0)
            read_failed = true;
        if (count > 0 && hooks.progress)
            hooks.progress(count);
        return std::max<qint64>(count, 0);
    };
    request.cancelled = hooks.cancelled;
    const HttpResponse response = run_http_request(request);
    // After a cancellation the checkpoint gets its turn first, so an exception of its own replaces
    // the general failure message.
    if (response.failure == HttpFailure::Cancelled && hooks.checkpoint)
        hooks.checkpoint();
    if (read_failed || !response.ok() || response.status < 200 || response.status > 299)
        fail(failed);
}

void YandexDiskClient::download_file(const QString& remote_path, const QString& local_target, const YandexTransferHooks& hooks)
{
    const QFileInfo target(local_target);
    if (!QDir().mkpath(target.absolutePath()))
        fail_transfer(QStringLiteral("%1: %2").arg(target.absolutePath(), QString::fromLocal8Bit(std::strerror(errno))));
    // The part lies in the target's folder, so that the final rename stays within one folder, and
    // the random identifier keeps two downloads of one file apart. For photo.jpg the name is
    // .photo.jpg, then 32 hexadecimal digits, then .part.
    const QString part = target.absoluteDir().filePath(QStringLiteral(".%1.%2.part")
                                                           .arg(target.fileName(), QUuid::createUuid().toString(QUuid::Id128)));
    const QUrl link(download_url(remote_path));
    if (!is_permitted_origin(link))
        fail_transfer(QStringLiteral("Refused download address %1").arg(redact_url(link)));

    QFile file(part);
    const auto remove_part = [&] {
        file.close();
        QFile::remove(part);
    };
    try {
        HttpRequest request = credential_request(link, oauth_->hosts().download, *oauth_);
        request.timeout_ms = TRANSFER_TIMEOUT_MS;
        request.sink_block_bytes = DOWNLOAD_BLOCK_BYTES;
        request.on_head = [&](const HttpResponse& head) {
            // An error status creates no file, and the status check after the request reports it.
            // NewOnly refuses to open over an existing file.
            if (head.status < 200 || head.status > 299)
                return;
            if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
                fail_transfer(QStringLiteral("%1: %2").arg(part, file.errorString()));
        };
        request.sink = [&](QByteArrayView block) {
            if (hooks.checkpoint)
                hooks.checkpoint();
            if (file.write(block.data(), block.size()) != block.size())
                fail_transfer(QStringLiteral("%1: %2").arg(part, file.errorString()));
            if (hooks.progress)
                hooks.progress(block.size());
        };
        request.cancelled = hooks.cancelled;
        const HttpResponse response = run_http_request(request);
        if (response.failure == HttpFailure::Cancelled && hooks.checkpoint)
            hooks.checkpoint();
        if (!response.ok())
            fail_transfer(response.error);
        if (response.status < 200 || response.status > 299)
            fail_transfer(QStringLiteral("Error transferring %1 - server replied: HTTP %2").arg(redact_url(link)).arg(response.status));
        if (!file.isOpen()) {  // an empty body never reached the sink
            if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
                fail_transfer(QStringLiteral("%1: %2").arg(part, file.errorString()));
        }
        // QFile buffers its writes, so an error such as a full disk may show only now. It has to
        // be caught before the rename gives the part its final name.
        if (!file.flush())
            fail_transfer(QStringLiteral("%1: %2").arg(part, file.errorString()));
        file.close();
        // The content takes the target name only after it is complete and closed. A nonzero result
        // is an error number for strerror.
        if (const int code = rename_no_replace(part, target.absoluteFilePath()))
            fail_transfer(QStringLiteral("%1: %2").arg(target.absoluteFilePath(), QString::fromLocal8Bit(std::strerror(code))));
    } catch (...) {
        // Reached for exceptions thrown by the hooks as well; the original exception goes on to
        // the caller after the cleanup.
        remove_part();
        throw;
    }
}

QByteArray YandexDiskClient::read_url(const QString& address)
{
    const QUrl url(address);
    if (!is_permitted_origin(url))
        fail("Не удалось скачать файл с Яндекс.Диска.");
    // The token is added only if the address lies on the preview host; other permitted hosts are
    // read without it.
    HttpRequest request = credential_request(url, oauth_->hosts().preview, *oauth_);
    request.timeout_ms = PREVIEW_TIMEOUT_MS;
    request.max_response_bytes = MAX_PREVIEW_BYTES;
    const HttpResponse response = run_http_request(request);
    if (!response.ok())
        fail("Не удалось скачать файл с Яндекс.Диска.");
    if (response.status < 200 || response.status > 299)
        throw YandexDiskError(QStringLiteral("Ошибка Яндекс.Диска: HTTP %1").arg(response.status));
    return response.body;
}

} // namespace tsm
