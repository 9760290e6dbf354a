#pragma once

#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

class QSettings;

// The only code that speaks HTTP with Yandex: the OAuth flow with PKCE of one account and a
// blocking client of the Disk REST API over its tokens. No widgets, no threads of its own.
//
// The token goes only to the provider's configured hosts: the API host for REST calls and
// operation polls, the download host for download links, the preview host for preview bytes. An
// address a reply names on any other host is fetched without it, and never over plain http
// outside loopback.
//
// Thread contract: every blocking call runs on a pool or transfer thread, never on the GUI
// thread. One client (and its YandexOAuth) may be used from many threads at once; renewals of one
// account's token are merged process-wide into one request.
namespace tsm {

class CredentialStore;

// The error of every OAuth and REST failure; what() is a sentence shown to the user unchanged.
class YandexDiskError : public std::runtime_error {
public:
    explicit YandexDiskError(const QString& message);
    QString message() const;
};

inline constexpr const char* YANDEX_SETTINGS_PREFIX = "yandex_disk";

// The provider's hosts, each an origin ("https://oauth.yandex.ru"); settings override them
// ("yandex_disk/oauth_host", "api_host", "download_host", "preview_host").
struct YandexHosts {
    QUrl oauth;
    QUrl api;
    QUrl download;
    QUrl preview;

    static YandexHosts defaults();
    static YandexHosts from_settings(const QSettings& settings);
    QString authorize_url() const;          // oauth + "/authorize"
    QString token_url() const;              // oauth + "/token"
    QString verification_code_url() const;  // oauth + "/verification_code"
    QString disk_api_url() const;           // api + "/v1/disk"
};

struct YandexOAuthConfig {
    QString client_id;
    QString redirect_uri;  // empty: the provider's verification-code page

    // The developer file: "key value" lines; keys case-folded; client_id required.
    static YandexOAuthConfig from_local_file(const QString& path);
};

struct YandexDiskItem {
    QString path;
    QString name;
    bool is_dir = false;
    qint64 size = 0;
    QString modified;
    std::optional<QString> preview_url;
    std::optional<QString> mime_type;
    std::optional<QString> resource_id;
    std::optional<qint64> revision;

    static YandexDiskItem from_json(const QJsonObject& resource);
    bool operator==(const YandexDiskItem&) const = default;
};

// Opens a settings handle on the program's store; each YandexOAuth keeps one of its own.
using SettingsOpener = std::function<std::unique_ptr<QSettings>()>;

// The OAuth state of one account, kept in the settings store (device id, expiry) and the
// credential store (access token, refresh token, pending verifier; one entry each, named by the
// settings key it replaces; a value still found in the settings moves to the credential store).
class YandexOAuth {
public:
    YandexOAuth(const SettingsOpener& settings, const YandexOAuthConfig& config, const QString& account_id,
        const YandexHosts& hosts, CredentialStore& credentials);
    ~YandexOAuth();

    QString key(const QString& name) const;  // "yandex_disk/accounts/<id>/<name>"
    const QString& account_id() const { return account_id_; }
    const YandexHosts& hosts() const { return hosts_; }

    // (verifier, challenge): 86 and 43 characters of URL-safe base64.
    static std::pair<QString, QString> pkce_pair();
    // Stores the device id (once) and a new verifier; the address to open in the browser.
    QString authorization_url();
    // Exchanges the pasted code for tokens, stores them and drops the verifier.
    void complete(const QString& code);
    // A token valid for more than 60 s, renewed first otherwise.
    QString access_token();
    void store_tokens(const QJsonObject& reply);
    QJsonObject post_form(const QString& url, const std::vector<std::pair<QString, QString>>& fields);

private:
    QString read_credential(const QString& name);
    void write_credential(const QString& name, const QString& value);
    void remove_credential(const QString& name);
    QString setting(const QString& name) const;
    void set_setting(const QString& name, const QVariant& value);
    std::optional<QString> usable_token();
    QString renew();

    std::unique_ptr<QSettings> settings_;
    mutable std::mutex settings_lock_;
    YandexOAuthConfig config_;
    QString account_id_;
    YandexHosts hosts_;
    CredentialStore& credentials_;
};

// Progress takes the byte count of the latest block; the checkpoint may block (pause) and may
// throw (cancel), and what it throws passes through unchanged; `cancelled` is polled while the
// server is silent, and a true answer ends the transfer through the checkpoint. All optional.
struct YandexTransferHooks {
    std::function<void(qint64 bytes)> progress;
    std::function<void()> checkpoint;
    std::function<bool()> cancelled;
};

class YandexDiskClient {
public:
    explicit YandexDiskClient(std::shared_ptr<YandexOAuth> oauth);

    YandexOAuth& oauth() const { return *oauth_; }

    std::vector<YandexDiskItem> list_directory(const QString& path = QStringLiteral("disk:/"), int limit = 500);
    QJsonObject disk_info();
    void mkdir(const QString& path);
    void move(const QString& source, const QString& destination, bool overwrite = false);
    void copy(const QString& source, const QString& destination, bool overwrite = false);
    void remove(const QString& path, bool permanently = false);
    QString download_url(const QString& path);
    QString upload_url(const QString& path, bool overwrite = false);
    std::optional<QString> preview_url(const QString& path, int size);
    void upload_file(const QString& local_source, const QString& destination, bool overwrite = false,
        const YandexTransferHooks& hooks = {});
    // Streams into a hidden ".part" sibling, then publishes it without replacing anything: a
    // target that appeared meanwhile fails the download. No ".part" stays after a failure.
    void download_file(const QString& remote_path, const QString& local_target, const YandexTransferHooks& hooks = {});
    QByteArray read_url(const QString& address);

private:
    QJsonObject request(const QByteArray& method, const QString& suffix);
    void wait_operation(const QJsonObject& reply);

    std::shared_ptr<YandexOAuth> oauth_;
};

// "a=b&c=d" with every reserved character percent-encoded and blanks as "+".
QByteArray form_encode(const std::vector<std::pair<QString, QString>>& fields);

} // namespace tsm
