/*
 * Carries a PoolMessage between two processes, with a header in a pipe and large byte arrays in a
 * shared memory file. write_message encodes the value first, which collects its blobs, then stores
 * the blobs and sends the header last, so a reader that has the header finds the bytes in place.
 * read_message takes the header, reads the blobs it declares and then decodes the value, whose
 * Blob tags name them by index. Encoder and Decoder must agree on the payload of each tag, so a
 * change to one needs the same change in the other.
 */
#include "shell/pool_channel.h"

#include <QStringList>
#include <QVariantHash>
#include <QVariantList>
#include <QVariantMap>

#include <cerrno>
#include <cstring>
#include <new>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tsm::detail {

namespace {

// A region above this size shrinks back once a smaller message needs less: a full-size frame
// must not keep its memory for the worker's whole life.
constexpr qint64 KEPT_REGION = 32ll << 20;

// Rounds up to a multiple of BLOB_ALIGNMENT: 0 stays 0, 1 gives 64, 64 stays 64 and 65 gives 128.
// Writer and reader both place blobs by this rule, so offsets never travel in the message;
// changing it on one side alone would shift every blob after the first.
qint64 aligned(qint64 size)
{
    return (size + BLOB_ALIGNMENT - 1) / BLOB_ALIGNMENT * BLOB_ALIGNMENT;
}

QString errno_text()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool write_all(int fd, const char* data, qint64 size)
{
    // One write may take only part of the data, so the loop moves on by the count returned. A
    // signal that interrupts it (EINTR) is no failure and the write is repeated.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

enum class ReadEnd { Done, Closed, TimedOut };

// Fills data with exactly size bytes or tells why it could not. Without a deadline it waits for as
// long as the pipe stays open and silent. Bytes taken before a failure are not put back, so the
// next read would start in the middle of a message.
ReadEnd read_all(int fd, char* data, qint64 size, std::optional<std::chrono::steady_clock::time_point> deadline)
{
    while (size > 0) {
        // The clock is checked on every round, so a sender that trickles single bytes cannot
        // stretch the deadline.
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return ReadEnd::TimedOut;
            pollfd waiting { fd, POLLIN, 0 };
            // The cast above drops the fraction of a millisecond, so one is added: with 2.7 ms
            // left this waits 3 ms and does not wake just too early. The cap of a minute keeps the
            // number within int; a longer wait simply goes round again.
            const int ready = ::poll(&waiting, 1, int(std::min<qint64>(left.count() + 1, 60'000)));
            if (ready < 0 && errno != EINTR)
                return ReadEnd::Closed;
            // Nothing arrived or a signal came: go back and look at the clock before waiting
            // again.
            if (ready <= 0)
                continue;
        }
        const ssize_t n = ::read(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        // A closed writing end also wakes poll, and read then returns 0.
        if (n <= 0)
            return ReadEnd::Closed;
        data += n;
        size -= n;
    }
    return ReadEnd::Done;
}

// ---- encoding ----

class Encoder {
public:
    QByteArray bytes;
    // Byte arrays too large for the header, in the order of the indexes that their Blob tags hold.
    QList<QByteArray> blobs;
    QString error;

    // Appends the raw bytes of the value in the machine's own order and without padding. The width
    // of T is therefore part of the wire form, which is why callers cast to fixed-width types.
    template <class T> void put(T value) { bytes.append(reinterpret_cast<const char*>(&value), sizeof value); }
    void put_tag(ValueTag tag) { put(quint8(tag)); }
    template <class T> bool put_tagged(ValueTag tag, T value)
    {
        put_tag(tag);
        put(value);
        return true;
    }
    void put_text(const QString& text) { put_bytes(text.toUtf8()); }
    void put_bytes(const QByteArray& data)
    {
        put(quint32(data.size()));
        bytes.append(data);
    }

    // Writes one value as a tag and its payload, calling itself for the items of containers. When
    // it returns false, bytes may end in half a value, so the caller must drop the whole encoding.
    bool put_value(const QVariant& value, int depth)
    {
        // The top value has depth 0, so a value inside 32 nested containers passes and one inside
        // 33 does not. take_value applies the same limit, and on both sides it bounds the
        // recursion.
        if (depth > MAX_VALUE_DEPTH) {
            error = QStringLiteral("a value nested deeper than %1 levels").arg(MAX_VALUE_DEPTH);
            return false;
        }
        switch (value.typeId()) {
        case QMetaType::UnknownType:
        case QMetaType::Nullptr:
            put_tag(ValueTag::Null);
            return true;
        case QMetaType::Bool:
            return put_tagged(ValueTag::Bool, quint8(value.toBool()));
        case QMetaType::Int:
            return put_tagged(ValueTag::Int, qint32(value.toInt()));
        case QMetaType::UInt:
            return put_tagged(ValueTag::UInt, quint32(value.toUInt()));
        case QMetaType::LongLong:
        // A long travels as 64 bits and arrives as a LongLong, just as a float arrives as a
        // double: the number is kept, the variant's type is not.
        case QMetaType::Long:
            return put_tagged(ValueTag::LongLong, qint64(value.toLongLong()));
        case QMetaType::ULongLong:
        case QMetaType::ULong:
            return put_tagged(ValueTag::ULongLong, quint64(value.toULongLong()));
        case QMetaType::Double:
        case QMetaType::Float:
            return put_tagged(ValueTag::Double, value.toDouble());
        case QMetaType::QString:
            put_tag(ValueTag::String);
            put_text(value.toString());
            return true;
        case QMetaType::QByteArray: {
            const QByteArray data = value.toByteArray();
            // An array of 65535 bytes still goes into the header; one of 65536 goes to the shared
            // region and leaves only its index here.
            if (data.size() < SHARED_BLOB_MIN) {
                put_tag(ValueTag::Bytes);
                put_bytes(data);
                return true;
            }
            put_tag(ValueTag::Blob);
            // The count before the append is the index of the new blob, so the first one gets 0.
            put(quint32(blobs.size()));
            blobs.append(data);
            return true;
        }
        case QMetaType::QStringList:
            // The items are plain texts without a tag of their own, and the StringList case of
            // take_value reads them the same way.
            return put_items(ValueTag::StringList, value.toStringList(), [this](const QString& item) {
                put_text(item);
                return true;
            });
        case QMetaType::QVariantList:
            return put_items(ValueTag::List, value.toList(),
                [this, depth](const QVariant& item) { return put_value(item, depth + 1); });
        case QMetaType::QVariantMap:
            put_tag(ValueTag::Map);
            return put_entries(value.toMap(), depth);
        case QMetaType::QVariantHash:
            put_tag(ValueTag::Hash);
            return put_entries(value.toHash(), depth);
        default:
            error = QStringLiteral("a value of type %1 cannot cross to or from a pool worker")
                        .arg(QString::fromLatin1(value.metaType().name()));
            return false;
        }
    }

    template <class Items, class PutItem> bool put_items(ValueTag tag, const Items& items, PutItem put_item)
    {
        put_tag(tag);
        put(quint32(items.size()));
        for (const auto& item : items)
            if (!put_item(item))
                return false;
        return true;
    }

    // Serves maps and hashes; the caller has already written the tag that tells them apart. Each
    // entry is the key's text followed by a complete tagged value.
    template <class Entries> bool put_entries(const Entries& entries, int depth)
    {
        put(quint32(entries.size()));
        for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
            put_text(it.key());
            if (!put_value(it.value(), depth + 1))
                return false;
        }
        return true;
    }
};

// ---- decoding: every count and length is checked against what is left ----

class Decoder {
public:
    // The decoder walks the array by pointer, so the header bytes must outlive it and stay
    // unchanged.
    explicit Decoder(const QByteArray& header)
        : at_(header.constData())
        , end_(header.constData() + header.size())
    {
    }

    const char* at_;
    const char* end_;
    // Set by read_message once the blobs are there; while it is null, a Blob tag is refused.
    QList<QByteArray>* blobs_ = nullptr;
    // Counts items over the whole value, not per container, so nesting cannot multiply the allowed
    // number.
    qint64 items_ = 0;

    qint64 left() const { return end_ - at_; }

    template <class T> std::optional<T> take()
    {
        if (left() < qint64(sizeof(T)))
            return std::nullopt;
        T value;
        // Fields follow one another without padding, so at_ may not be aligned for T; memcpy copes
        // with that where a cast pointer would not.
        std::memcpy(&value, at_, sizeof value);
        at_ += sizeof value;
        return value;
    }

    std::optional<QByteArray> take_bytes()
    {
        const auto size = take<quint32>();
        // The length is compared with the bytes left before anything is allocated, so a short
        // header that declares 4 GB costs no memory.
        if (!size || qint64(*size) > left())
            return std::nullopt;
        QByteArray data(at_, qsizetype(*size));
        at_ += *size;
        return data;
    }

    std::optional<QString> take_text()
    {
        const auto data = take_bytes();
        if (!data)
            return std::nullopt;
        return QString::fromUtf8(*data);
    }

    // A count of items, each of which needs at least one more byte.
    std::optional<quint32> take_count()
    {
        const auto count = take<quint32>();
        if (!count || qint64(*count) > left())
            return std::nullopt;
        items_ += *count;
        // Two lists of 600000 items in one value can each pass the test above, but together they
        // exceed 1048576 and the second is refused here.
        if (items_ > MAX_VALUE_ITEMS)
            return std::nullopt;
        return count;
    }

    template <class Entries> std::optional<QVariant> take_entries(int depth)
    {
        const auto count = take_count();
        if (!count)
            return std::nullopt;
        Entries entries;
        for (quint32 i = 0; i < *count; ++i) {
            const auto key = take_text();
            if (!key)
                return std::nullopt;
            auto item = take_value(depth + 1);
            if (!item)
                return std::nullopt;
            // A key that appears twice keeps its last value.
            entries.insert(*key, std::move(*item));
        }
        return QVariant(entries);
    }

    std::optional<QVariant> take_value(int depth)
    {
        if (depth > MAX_VALUE_DEPTH)
            return std::nullopt;
        const auto tag = take<quint8>();
        if (!tag)
            return std::nullopt;
        switch (ValueTag(*tag)) {
        case ValueTag::Null:
            return QVariant();
        case ValueTag::Bool:
            // Only 0 and 1 are valid, the two bytes the encoder writes.
            if (const auto v = take<quint8>(); v && *v <= 1)
                return QVariant(bool(*v));
            return std::nullopt;
        case ValueTag::Int:
            return wrap(take<qint32>());
        case ValueTag::UInt:
            return wrap(take<quint32>());
        case ValueTag::LongLong:
            return wrap(take<qint64>());
        case ValueTag::ULongLong:
            return wrap(take<quint64>());
        case ValueTag::Double:
            return wrap(take<double>());
        case ValueTag::String:
            return wrap(take_text());
        case ValueTag::Bytes:
            return wrap(take_bytes());
        case ValueTag::StringList: {
            const auto count = take_count();
            if (!count)
                return std::nullopt;
            QStringList items;
            for (quint32 i = 0; i < *count; ++i) {
                auto item = take_text();
                if (!item)
                    return std::nullopt;
                items.append(std::move(*item));
            }
            return QVariant(items);
        }
        case ValueTag::List: {
            const auto count = take_count();
            if (!count)
                return std::nullopt;
            QVariantList items;
            // take_count has bounded the count by the bytes left and by MAX_VALUE_ITEMS, so this
            // reserve stays modest.
            items.reserve(*count);
            for (quint32 i = 0; i < *count; ++i) {
                auto item = take_value(depth + 1);
                if (!item)
                    return std::nullopt;
                items.append(std::move(*item));
            }
            return QVariant(items);
        }
        case ValueTag::Map:
            return take_entries<QVariantMap>(depth);
        case ValueTag::Hash:
            return take_entries<QVariantHash>(depth);
        case ValueTag::Blob: {
            const auto index = take<quint32>();
            // The index comes from the other process, so it must be checked against the blobs that
            // were really read.
            if (!index || !blobs_ || qsizetype(*index) >= blobs_->size())
                return std::nullopt;
            return QVariant(blobs_->at(*index));
        }
        }
        return std::nullopt; // a type this channel does not carry
    }

private:
    // Keeps a failed take as no value. A null variant would not do, since that is the valid result
    // of the Null tag.
    template <class T> static std::optional<QVariant> wrap(const std::optional<T>& value)
    {
        if (!value)
            return std::nullopt;
        return QVariant::fromValue(*value);
    }
};

// The blob sizes a header declares, each and together within the protocol's bounds.
std::optional<QList<qint64>> take_blob_sizes(Decoder& header)
{
    const auto count = header.take<quint32>();
    if (!count || *count > MAX_BLOBS)
        return std::nullopt;
    QList<qint64> sizes;
    qint64 total = 0;
    for (quint32 i = 0; i < *count; ++i) {
        const auto size = header.take<qint64>();
        if (!size || *size < 0 || *size > MAX_BLOB_BYTES)
            return std::nullopt;
        total += aligned(*size); // cannot overflow: each term is bounded, and so is the sum
        // The limit applies to the rounded sizes, the same measure as in SharedRegion::write, so
        // both sides agree on what fits.
        if (total > aligned(MAX_BLOB_BYTES))
            return std::nullopt;
        sizes.append(*size);
    }
    return sizes;
}

} // namespace

int create_region_file()
{
    // An anonymous file in memory: it has no path and lasts while a descriptor or a mapping refers
    // to it.
    return memfd_create("tsm-pool-region", MFD_CLOEXEC);
}

SharedRegion::SharedRegion(int fd, Writing writing)
    : fd_(fd)
    , writing_(writing)
{
}

// Releases the mapping only; fd_ is not closed here, so that stays with the code that supplied it.
SharedRegion::~SharedRegion()
{
    if (mapped_)
        munmap(mapped_, size_t(size_));
}

bool SharedRegion::resize(qint64 total, QString* error)
{
    // Grows to what is needed but shrinks no further than KEPT_REGION, and a smaller file keeps
    // its size. For a message of 1 MiB, a file of 100 MiB shrinks to 32 MiB and one of 10 MiB
    // stays as it is.
    const qint64 wanted = std::max(total, std::min(size_, KEPT_REGION));
    if (wanted == size_)
        return true;
    // munmap needs the old length, so the mapping goes before size_ changes.
    if (mapped_)
        munmap(mapped_, size_t(size_));
    mapped_ = nullptr;
    // Zero until the new size is in place: after a failure below, the next call cannot mistake the
    // file for one that already fits and sets it up again.
    size_ = 0;
    if (ftruncate(fd_, wanted) != 0) {
        *error = QStringLiteral("cannot share %1 bytes with the worker: %2").arg(total).arg(errno_text());
        return false;
    }
    if (writing_ == Writing::Mapped) {
        void* address = mmap(nullptr, size_t(wanted), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (address == MAP_FAILED) {
            *error = QStringLiteral("cannot share %1 bytes with the worker: %2").arg(total).arg(errno_text());
            return false;
        }
        mapped_ = static_cast<char*>(address);
    }
    size_ = wanted;
    return true;
}

bool SharedRegion::write(const QList<QByteArray>& blobs, QString* error)
{
    qint64 total = 0;
    for (const QByteArray& blob : blobs) {
        // The limits are checked before the file is touched, so a message that is too large leaves
        // the region as it was.
        if (blob.size() > MAX_BLOB_BYTES) {
            *error = QStringLiteral("%1 bytes exceed what a pool channel carries").arg(blob.size());
            return false;
        }
        total += aligned(blob.size());
    }
    if (total > aligned(MAX_BLOB_BYTES)) {
        *error = QStringLiteral("%1 bytes exceed what a pool channel carries").arg(total);
        return false;
    }
    // Without blobs, or with empty ones only, the file is not needed. Small messages therefore
    // work on a region without a descriptor, and they never resize the file.
    if (total == 0)
        return true;
    if (fd_ < 0) {
        *error = QStringLiteral("no shared region");
        return false;
    }
    if (!resize(total, error))
        return false;
    qint64 offset = 0;
    for (const QByteArray& blob : blobs) {
        if (mapped_) {
            std::memcpy(mapped_ + offset, blob.constData(), size_t(blob.size()));
            offset += aligned(blob.size());
            continue;
        }
        const char* data = blob.constData();
        qint64 left = blob.size();
        qint64 at = offset;
        while (left > 0) {
            // pwrite is given its position, so the descriptor's own file position plays no part.
            // It may also store fewer bytes than asked, hence the loop.
            const ssize_t n = ::pwrite(fd_, data, size_t(left), at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                *error = QStringLiteral("cannot share %1 bytes with the worker: %2").arg(total).arg(errno_text());
                return false;
            }
            data += n;
            at += n;
            left -= n;
        }
        // The padding up to the next blob is not written and may hold bytes of an earlier message;
        // the reader skips it.
        offset += aligned(blob.size());
    }
    return true;
}

// Rebuilds each offset from the sizes with the same rounding as write. The sizes must already be
// bounded, as take_blob_sizes does, because memory is allocated from them.
std::optional<QList<QByteArray>> SharedRegion::read(const QList<qint64>& sizes, QString* error)
{
    qint64 total = 0;
    for (const qint64 size : sizes)
        total += aligned(size);
    QList<QByteArray> blobs;
    // Empty blobs need no file, but each still gets its entry, or the indexes in the value would
    // point at the wrong one.
    if (total == 0) {
        for (qsizetype i = 0; i < sizes.size(); ++i)
            blobs.append(QByteArray());
        return blobs;
    }
    struct stat status { };
    // Comparing with the real file size first refuses a false declaration before memory is
    // allocated for it.
    if (fd_ < 0 || fstat(fd_, &status) != 0 || status.st_size < total) {
        *error = QStringLiteral("its shared memory holds less than the reply declares");
        return std::nullopt;
    }
    qint64 offset = 0;
    for (const qint64 size : sizes) {
        // The loop below overwrites every byte or the blob is dropped, so filling it with zeros
        // first would be wasted work.
        QByteArray blob(qsizetype(size), Qt::Uninitialized);
        qint64 done = 0;
        while (done < size) {
            const ssize_t n = ::pread(fd_, blob.data() + done, size_t(size - done), offset + done);
            if (n < 0 && errno == EINTR)
                continue;
            // The file may have shrunk since fstat; pread then returns 0 at its end, and the
            // message is refused.
            if (n <= 0) {
                *error = QStringLiteral("its shared memory holds less than the reply declares");
                return std::nullopt;
            }
            done += n;
        }
        blobs.append(std::move(blob));
        offset += aligned(size);
    }
    return blobs;
}

WriteResult write_message(int pipe_fd, SharedRegion& region, const PoolMessage& message, QString* error)
{
    // The value needs an encoder of its own: the blob sizes stand before it in the header but are
    // known only once it has been encoded.
    Encoder value;
    if (!value.put_value(message.value, 0)) {
        *error = value.error;
        return WriteResult::NotSent;
    }
    Encoder header;
    header.put(quint32(0)); // the header's length, filled in below
    header.put(MESSAGE_MAGIC);
    header.put(message.type);
    header.put_text(message.name);
    header.put_text(message.detail);
    header.put(quint32(value.blobs.size()));
    for (const QByteArray& blob : std::as_const(value.blobs))
        header.put(qint64(blob.size()));
    header.bytes.append(value.bytes);
    // The length does not count its own four bytes. With empty name and detail, no blobs and a
    // null value it is 4 + 1 + 4 + 4 + 4 + 1 = 18.
    const qint64 header_size = header.bytes.size() - qint64(sizeof(quint32));
    if (header_size > MAX_HEADER_BYTES || value.blobs.size() > qsizetype(MAX_BLOBS)) {
        *error = QStringLiteral("the message is larger than a pool channel carries");
        return WriteResult::NotSent;
    }
    // Up to here the pipe is untouched, so a refusal leaves it at a message boundary and the next
    // message can still be sent. The blobs must also be in place before the header goes out, since
    // the reader fetches them as soon as it has it.
    if (!region.write(value.blobs, error))
        return WriteResult::NotSent;
    const quint32 length = quint32(header_size);
    std::memcpy(header.bytes.data(), &length, sizeof length);
    // Part of the header may already be in the pipe when this fails, and the reader could not find
    // the next message, so the result is Broken and not NotSent.
    if (!write_all(pipe_fd, header.bytes.constData(), header.bytes.size())) {
        *error = QStringLiteral("the worker's channel closed: %1").arg(errno_text());
        return WriteResult::Broken;
    }
    return WriteResult::Sent;
}

// The deadline is a point in time and not a duration, so one limit covers both the length and the
// header. It does not apply to reading the blobs, which waits on no pipe.
std::optional<PoolMessage> read_message(int pipe_fd, SharedRegion& region, QString* error,
    std::optional<std::chrono::steady_clock::time_point> deadline)
{
    const auto refuse = [error](const QString& reason) -> std::optional<PoolMessage> {
        *error = reason;
        return std::nullopt;
    };
    quint32 header_size = 0;
    switch (read_all(pipe_fd, reinterpret_cast<char*>(&header_size), sizeof header_size, deadline)) {
    case ReadEnd::Done:
        break;
    case ReadEnd::Closed:
        return refuse(QStringLiteral("closed its channel"));
    case ReadEnd::TimedOut:
        return refuse(QStringLiteral("ran past its time limit"));
    }
    // Must come before the allocation below, which uses this number as its size.
    if (header_size > MAX_HEADER_BYTES)
        return refuse(QStringLiteral("declared a header of %1 bytes").arg(header_size));
    // Sizes within the protocol's bounds can still exceed the memory that is free; the allocation
    // failure then becomes a refused message and does not leave this function as an exception.
    try {
        QByteArray header_bytes(qsizetype(header_size), Qt::Uninitialized);
        switch (read_all(pipe_fd, header_bytes.data(), header_size, deadline)) {
        case ReadEnd::Done:
            break;
        case ReadEnd::Closed:
            return refuse(QStringLiteral("closed its channel"));
        case ReadEnd::TimedOut:
            return refuse(QStringLiteral("ran past its time limit"));
        }
        Decoder header(header_bytes);
        PoolMessage message;
        const auto magic = header.take<quint32>();
        const auto type = header.take<quint8>();
        auto name = header.take_text();
        auto detail = header.take_text();
        // A take that fails returns no value and later ones check for themselves, so testing all
        // the fields once at the end is enough.
        if (!magic || *magic != MESSAGE_MAGIC || !type || !name || !detail)
            return refuse(QStringLiteral("sent a malformed message"));
        const auto sizes = take_blob_sizes(header);
        if (!sizes)
            return refuse(QStringLiteral("declared more shared bytes than a pool channel carries"));
        auto blobs = region.read(*sizes, error);
        if (!blobs)
            return std::nullopt;
        // Points at the local list, which therefore has to live until take_value has finished.
        header.blobs_ = &*blobs;
        auto value = header.take_value(0);
        // Bytes left after the value mean that the sides disagree about the layout, so the message
        // is refused even though a value was decoded.
        if (!value || header.left() != 0)
            return refuse(QStringLiteral("sent a value this channel does not carry"));
        message.type = *type;
        message.name = std::move(*name);
        message.detail = std::move(*detail);
        message.value = std::move(*value);
        return message;
    } catch (const std::bad_alloc&) {
        return refuse(QStringLiteral("sent a message too large for the memory left"));
    }
}

} // namespace tsm::detail
