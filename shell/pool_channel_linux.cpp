#include "shell/pool_channel.h"

#include <QDataStream>
#include <QIODevice>
#include <QVariantList>
#include <QVariantMap>

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tsm::detail {

namespace {

constexpr quint32 MESSAGE_MAGIC = 0x7453'6d50; // "tSmP"
// A message header larger than this is a broken channel, not a message.
constexpr quint32 MAX_HEADER = 256u << 20;
constexpr qint64 BLOB_ALIGNMENT = 64;
// A region above this size shrinks back once a smaller message needs less: a full-size frame
// must not keep its memory for the worker's whole life.
constexpr qint64 KEPT_REGION = 32ll << 20;
// Stands in for a shared byte array inside the message's value.
const QString BLOB_KEY = QStringLiteral("\x01tsm.shared-blob");

qint64 aligned(qint64 size)
{
    return (size + BLOB_ALIGNMENT - 1) / BLOB_ALIGNMENT * BLOB_ALIGNMENT;
}

QString errno_text()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Repeats a read or write call until the whole block has moved; false on an error or the end.
template <class Call> bool move_all(char* data, qint64 size, Call call)
{
    while (size > 0) {
        const ssize_t n = call(data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

bool write_all(int fd, const char* data, qint64 size)
{
    return move_all(
        const_cast<char*>(data), size, [fd](char* block, size_t n) { return ::write(fd, block, n); });
}

bool read_all(int fd, char* data, qint64 size)
{
    return move_all(data, size, [fd](char* block, size_t n) { return ::read(fd, block, n); });
}

// Moves large byte arrays out of the value into blobs, leaving placeholders.
QVariant extract_blobs(const QVariant& value, QList<QByteArray>& blobs)
{
    switch (value.typeId()) {
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        if (bytes.size() < SHARED_BLOB_MIN)
            return value;
        blobs.append(bytes);
        return QVariantMap { { BLOB_KEY, qint64(blobs.size() - 1) } };
    }
    case QMetaType::QVariantList: {
        QVariantList items = value.toList();
        for (QVariant& item : items)
            item = extract_blobs(item, blobs);
        return items;
    }
    case QMetaType::QVariantMap: {
        QVariantMap items = value.toMap();
        for (auto it = items.begin(); it != items.end(); ++it)
            it.value() = extract_blobs(it.value(), blobs);
        return items;
    }
    case QMetaType::QVariantHash: {
        QVariantHash items = value.toHash();
        for (auto it = items.begin(); it != items.end(); ++it)
            it.value() = extract_blobs(it.value(), blobs);
        return items;
    }
    default:
        return value;
    }
}

// Puts the blobs back; false when a placeholder names a blob that is not there.
bool restore_blobs(QVariant& value, const QList<QByteArray>& blobs)
{
    switch (value.typeId()) {
    case QMetaType::QVariantList: {
        QVariantList items = value.toList();
        for (QVariant& item : items)
            if (!restore_blobs(item, blobs))
                return false;
        value = items;
        return true;
    }
    case QMetaType::QVariantMap: {
        QVariantMap items = value.toMap();
        if (items.size() == 1 && items.contains(BLOB_KEY)) {
            const qint64 index = items.value(BLOB_KEY).toLongLong();
            if (index < 0 || index >= blobs.size())
                return false;
            value = blobs.at(index);
            return true;
        }
        for (auto it = items.begin(); it != items.end(); ++it)
            if (!restore_blobs(it.value(), blobs))
                return false;
        value = items;
        return true;
    }
    case QMetaType::QVariantHash: {
        QVariantHash items = value.toHash();
        for (auto it = items.begin(); it != items.end(); ++it)
            if (!restore_blobs(it.value(), blobs))
                return false;
        value = items;
        return true;
    }
    default:
        return true;
    }
}

} // namespace

int create_region_file()
{
    return memfd_create("tsm-pool-region", MFD_CLOEXEC);
}

SharedRegion::SharedRegion(int fd)
    : fd_(fd)
{
}

SharedRegion::~SharedRegion()
{
    if (base_)
        munmap(base_, size_t(mapped_));
}

bool SharedRegion::map(qint64 size)
{
    if (base_)
        munmap(base_, size_t(mapped_));
    base_ = nullptr;
    mapped_ = 0;
    if (size == 0)
        return true;
    void* address = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (address == MAP_FAILED)
        return false;
    base_ = static_cast<char*>(address);
    mapped_ = size;
    return true;
}

char* SharedRegion::reserve(qint64 size, QString* error)
{
    if (fd_ < 0) {
        *error = QStringLiteral("no shared region");
        return nullptr;
    }
    const qint64 wanted = std::max(size, std::min(mapped_, KEPT_REGION));
    if (wanted != mapped_) {
        if (ftruncate(fd_, wanted) != 0 || !map(wanted)) {
            *error = QStringLiteral("cannot share %1 bytes with the worker: %2").arg(size).arg(errno_text());
            return nullptr;
        }
    }
    return base_;
}

const char* SharedRegion::view(qint64 size)
{
    if (size <= mapped_)
        return base_;
    struct stat status { };
    if (fd_ < 0 || fstat(fd_, &status) != 0 || status.st_size < size || !map(status.st_size))
        return nullptr;
    return base_;
}

WriteResult write_message(int pipe_fd, SharedRegion& region, const PoolMessage& message, QString* error)
{
    QList<QByteArray> blobs;
    const QVariant value = extract_blobs(message.value, blobs);
    QList<qint64> sizes;
    qint64 total = 0;
    for (const QByteArray& blob : std::as_const(blobs)) {
        sizes.append(blob.size());
        total += aligned(blob.size());
    }
    if (total > 0) {
        char* base = region.reserve(total, error);
        if (!base)
            return WriteResult::NotSent;
        qint64 offset = 0;
        for (const QByteArray& blob : std::as_const(blobs)) {
            std::memcpy(base + offset, blob.constData(), size_t(blob.size()));
            offset += aligned(blob.size());
        }
    }

    QByteArray frame(sizeof(quint32), '\0');
    {
        QDataStream header(&frame, QIODevice::WriteOnly | QIODevice::Append);
        header.setVersion(QDataStream::Qt_6_4);
        header << MESSAGE_MAGIC << message.type << message.name << message.detail << value << sizes;
    }
    const quint32 header_size = quint32(frame.size() - qsizetype(sizeof(quint32)));
    std::memcpy(frame.data(), &header_size, sizeof header_size);
    if (!write_all(pipe_fd, frame.constData(), frame.size())) {
        *error = QStringLiteral("the worker's channel closed: %1").arg(errno_text());
        return WriteResult::Broken;
    }
    return WriteResult::Sent;
}

std::optional<PoolMessage> read_message(int pipe_fd, SharedRegion& region)
{
    quint32 header_size = 0;
    if (!read_all(pipe_fd, reinterpret_cast<char*>(&header_size), sizeof header_size)
        || header_size > MAX_HEADER)
        return std::nullopt;
    QByteArray header_bytes(header_size, Qt::Uninitialized);
    if (!read_all(pipe_fd, header_bytes.data(), header_size))
        return std::nullopt;

    QDataStream header(header_bytes);
    header.setVersion(QDataStream::Qt_6_4);
    quint32 magic = 0;
    PoolMessage message;
    QList<qint64> sizes;
    header >> magic >> message.type >> message.name >> message.detail >> message.value >> sizes;
    if (header.status() != QDataStream::Ok || magic != MESSAGE_MAGIC)
        return std::nullopt;

    qint64 total = 0;
    for (const qint64 size : std::as_const(sizes)) {
        if (size < 0 || size > (qint64(1) << 40))
            return std::nullopt;
        total += aligned(size);
    }
    QList<QByteArray> blobs;
    if (total > 0) {
        const char* base = region.view(total);
        if (!base)
            return std::nullopt;
        qint64 offset = 0;
        for (const qint64 size : std::as_const(sizes)) {
            blobs.append(QByteArray(base + offset, qsizetype(size)));
            offset += aligned(size);
        }
    }
    if (!restore_blobs(message.value, blobs))
        return std::nullopt;
    return message;
}

} // namespace tsm::detail
