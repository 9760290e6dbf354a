/*
 * Reads a photo's XMP sidecar into a small node tree, takes rating, label, comment, keywords and
 * face regions from it or puts them in, and writes it back with the rest of the tree kept. A read
 * goes from PieceReader through parse_xmp_pieces to extract_xmp_fields, with the SHA-256 digest
 * computed on the way. A write reads the file again, refuses to go on if its digest differs from
 * the one the caller expects, edits a copy of the tree in update_xmp_document, and puts the
 * serialized text in place by a rename. The marker attribute Creator ties the two together: it
 * decides whether a sidecar left empty may be deleted.
 */
#include "imaging/xmp.h"
#include "imaging/face_records.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QXmlStreamReader>

#include <cerrno>
#include <functional>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tsm {

namespace {

// Nodes and attributes carry the full namespace URI, and every match compares that URI, never a
// prefix. Prefixes matter only to the Writer.
constexpr const char* NS_X = "adobe:ns:meta/";
constexpr const char* NS_RDF = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr const char* NS_XMP = "http://ns.adobe.com/xap/1.0/";
constexpr const char* NS_DC = "http://purl.org/dc/elements/1.1/";
constexpr const char* NS_PHOTOSHOP = "http://ns.adobe.com/photoshop/1.0/";
constexpr const char* NS_MWG_RS = "http://www.metadataworkinggroup.com/schemas/regions/";
constexpr const char* NS_ST_AREA = "http://ns.adobe.com/xmp/sType/Area#";
constexpr const char* NS_XML = "http://www.w3.org/XML/1998/namespace";

// Sidecars are small; anything larger is not one and is never read whole into memory.
constexpr qint64 MAX_SIDECAR_BYTES = 32LL * 1024 * 1024;
// The walks over the tree and the Writer recurse once for each level, so this bounds their stack
// use. The root counts as level one: 256 nested elements pass and the next is refused.
constexpr int MAX_DEPTH = 256;
// A real sidecar has a few thousand nodes; a file of millions of empty elements within the byte
// cap would take a gigabyte of memory and seconds of the XMP thread.
constexpr qsizetype MAX_NODES = 100000;
// Size of the slices parse_xmp cuts from a buffer already in memory.
constexpr qsizetype PARSE_PIECE_BYTES = 64 * 1024;

// Prefixes the Writer prefers for namespaces the document itself did not declare with a usable
// prefix. A namespace missing here still gets written, under a generated prefix.
const QList<QPair<QString, QString>>& namespace_table()
{
    static const QList<QPair<QString, QString>> table {
        { QStringLiteral("x"), QLatin1String(NS_X) },
        { QStringLiteral("rdf"), QLatin1String(NS_RDF) },
        { QStringLiteral("xmp"), QLatin1String(NS_XMP) },
        { QStringLiteral("dc"), QLatin1String(NS_DC) },
        { QStringLiteral("photoshop"), QLatin1String(NS_PHOTOSHOP) },
        { QStringLiteral("mwg-rs"), QLatin1String(NS_MWG_RS) },
        { QStringLiteral("stArea"), QLatin1String(NS_ST_AREA) },
        { QStringLiteral("zarvo"), QLatin1String(ZARVO_NS_URI) },
    };
    return table;
}

// One colour label: the lower-case name it is matched by, the text written as xmp:Label and the
// number written as photoshop:Urgency.
struct LabelRow {
    const char* label;
    const char* text;
    int urgency;
};
// Used by color_label_output, which case-folds the label first, so the first column must stay
// lower-case or its row can never match.
constexpr LabelRow LABEL_TABLE[] = {
    { "red", "Red", 1 },
    { "green", "Green", 2 },
    { "blue", "Blue", 3 },
    { "pink", "Pink", 4 },
    { "purple", "Purple", 5 },
    { "orange", "Orange", 6 },
    { "yellow", "Yellow", 7 },
};

// True for "ns1" or "ns27", the form the Writer makes up itself. The parser forgets such prefixes,
// so that a namespace which has a name in the table gets that name back at the next write, and the
// others are numbered afresh.
bool is_generated_prefix(const QString& prefix)
{
    static const QRegularExpression generated(QStringLiteral("^ns\\d+$"));
    return generated.match(prefix).hasMatch();
}

// Leaves kind at its default, which the rest of the code relies on being Element.
XmlNode element(const char* ns, const char* local)
{
    XmlNode node;
    node.ns = QLatin1String(ns);
    node.name = QLatin1String(local);
    return node;
}

XmlNode text_node(const QString& text)
{
    XmlNode node;
    node.kind = XmlNode::Kind::Text;
    node.text = text;
    return node;
}

// Builds the shape that simple_property and inner_text read back: one element with a single text
// child.
XmlNode text_element(const char* ns, const char* local, const QString& text)
{
    XmlNode node = element(ns, local);
    node.children.push_back(text_node(text));
    return node;
}

// The element's own text (its direct text children).
QString own_text(const XmlNode& node)
{
    QString text;
    for (const XmlNode& child : node.children)
        if (child.kind == XmlNode::Kind::Text)
            text += child.text;
    return text;
}

// Visits the node before its children, in document order. The visitor is passed down by reference,
// so state it captures or holds is shared over the whole walk.
template <class Visit>
void for_each_element(const XmlNode& node, Visit&& visit)
{
    if (node.kind != XmlNode::Kind::Element)
        return;
    visit(node);
    for (const XmlNode& child : node.children)
        for_each_element(child, visit);
}

// The visitor runs before the loop over the children starts, so it may add or erase children of
// the node it is given. It must not change the child list of a node further up, since a loop over
// that list is still running.
template <class Visit>
void for_each_element_mutable(XmlNode& node, Visit&& visit)
{
    if (node.kind != XmlNode::Kind::Element)
        return;
    visit(node);
    for (XmlNode& child : node.children)
        for_each_element_mutable(child, visit);
}

// Depth first, and the starting node itself can be the answer. The pointer leads into the tree and
// dies when the child list that holds the found node grows or shrinks.
XmlNode* first_element(XmlNode& node, const char* ns, const char* local)
{
    if (node.kind != XmlNode::Kind::Element)
        return nullptr;
    if (node.is(ns, local))
        return &node;
    for (XmlNode& child : node.children)
        if (XmlNode* found = first_element(child, ns, local))
            return found;
    return nullptr;
}

// Looks at direct children only, unlike first_element. This matters for properties, which belong
// to the description they stand directly in.
const XmlNode* first_child(const XmlNode& node, const char* ns, const char* local)
{
    for (const XmlNode& child : node.children)
        if (child.kind == XmlNode::Kind::Element && child.is(ns, local))
            return &child;
    return nullptr;
}

XmlNode* first_child(XmlNode& node, const char* ns, const char* local)
{
    return const_cast<XmlNode*>(first_child(std::as_const(node), ns, local));
}

// Nested descriptions are included, in document order; that order decides which one wins when a
// property occurs twice. The pointers stay good only while the tree is unchanged.
QList<const XmlNode*> descriptions(const XmlNode& root)
{
    QList<const XmlNode*> found;
    for_each_element(root, [&](const XmlNode& node) {
        if (node.is(NS_RDF, "Description"))
            found.append(&node);
    });
    return found;
}

// Searches at every depth below the node, so the items are found whether they stand in an Alt, a
// Bag or a Seq.
QList<const XmlNode*> list_items(const XmlNode& node)
{
    QList<const XmlNode*> items;
    for (const XmlNode& child : node.children)
        for_each_element(child, [&](const XmlNode& item) {
            if (item.is(NS_RDF, "li"))
                items.append(&item);
        });
    return items;
}

// A property given as an attribute (looked at first) or as a direct child element with text.
std::optional<QString> simple_property(const XmlNode& description, const char* ns, const char* local)
{
    // An attribute settles the matter even when its value is blank: the result is then an empty
    // string, not "no value". A blank child element is passed over instead, and the next one of
    // that name is tried.
    if (const XmlAttribute* attribute = description.attribute(ns, local))
        return attribute->value.trimmed();
    for (const XmlNode& child : description.children)
        if (child.kind == XmlNode::Kind::Element && child.is(ns, local)) {
            const QString text = own_text(child).trimmed();
            if (!text.isEmpty())
                return text;
        }
    return std::nullopt;
}

// Gives a rating from 1 to 5 or none; everything outside that range, 0 and -1 included, means
// unrated. The text "4" gives 4 and the text "4.5" gives none, because text must be a whole
// number, while the floating-point number 4.9 is cut to 4.
std::optional<int> rating_value(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    qint64 number = 0;
    switch (value.typeId()) {
    case QMetaType::QString:
    case QMetaType::QByteArray: {
        const QString text = value.toString().trimmed();
        bool ok = false;
        number = text.toLongLong(&ok, 10);
        if (!ok)
            return std::nullopt;
        break;
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        const double real = value.toDouble();
        if (!std::isfinite(real))
            return std::nullopt;
        // Clamped before the cast, since converting a double that does not fit the integer type is
        // undefined behaviour in C++. The bounds lie far outside 1 to 5, so the clamp cannot turn
        // a bad value into a rating.
        number = static_cast<qint64>(std::trunc(std::clamp(real, -1e9, 1e9)));
        break;
    }
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Bool:
        number = value.toLongLong();
        break;
    default:
        return std::nullopt;
    }
    // The single range check for all the types above.
    if (number < 1 || number > 5)
        return std::nullopt;
    return static_cast<int>(number);
}

// A lone string is one keyword and is not split, so "sea, sky" stays one entry. Blank entries and
// exact repeats go, the first occurrence keeps its place, and "Sea" and "sea" count as different.
// Other types give an empty list.
QStringList keyword_list(const QVariant& value)
{
    QStringList raw;
    if (value.typeId() == QMetaType::QString)
        raw.append(value.toString());
    else if (value.typeId() == QMetaType::QStringList)
        raw = value.toStringList();
    else if (value.typeId() == QMetaType::QVariantList)
        for (const QVariant& item : value.toList())
            raw.append(item.toString());
    QStringList keywords;
    for (const QString& item : std::as_const(raw)) {
        const QString keyword = item.trimmed();
        if (!keyword.isEmpty() && !keywords.contains(keyword))
            keywords.append(keyword);
    }
    return keywords;
}

// Lower-case hex, the same form read_sidecar produces, so that update_sidecar can compare the two
// as plain strings.
QString hex_digest(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString system_error(const QString& what, const QString& path, int error)
{
    return QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(error)));
}

qint64 mtime_ns_of(const struct stat& status)
{
    return static_cast<qint64>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
}

// A file read in pieces, never more than the sidecar cap; closed when done.
class PieceReader {
public:
    explicit PieceReader(const QString& path)
        : path_(path)
    {
        // A missing file, or a path whose parent is not a folder, is a normal case and leaves the
        // descriptor at -1. Other failures throw, so an unreadable sidecar is not mistaken for an
        // absent one.
        fd_ = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0 && errno != ENOENT && errno != ENOTDIR)
            throw XmpError(system_error(QStringLiteral("Cannot read"), path, errno));
    }
    ~PieceReader()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor a second time, perhaps after it was given to another
    // file.
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;

    // To be asked before next() or status(): both work on the descriptor and throw when there is
    // none.
    bool exists() const { return fd_ >= 0; }

    // The next piece, or no value at the end.
    std::optional<QByteArray> next()
    {
        QByteArray piece(PIECE_BYTES, Qt::Uninitialized);
        for (;;) {
            // A read may return fewer bytes than asked for, so only a count of zero means the end.
            // An interrupted call is simply repeated.
            const ssize_t count = ::read(fd_, piece.data(), piece.size());
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                throw XmpError(system_error(QStringLiteral("Cannot read"), path_, errno));
            if (count == 0)
                return std::nullopt;
            // The cap is checked on bytes actually read, not on a size asked for beforehand, so a
            // file that grows during the read is stopped too. Exactly 32 MiB passes; one byte more
            // throws.
            total_ += count;
            if (total_ > MAX_SIDECAR_BYTES)
                throw XmpParseError(QStringLiteral("Некорректный XMP: %1 is larger than %2 bytes")
                                        .arg(path_)
                                        .arg(MAX_SIDECAR_BYTES));
            // The buffer was allocated without being filled, so the part beyond the count holds
            // garbage and must be cut off.
            piece.truncate(count);
            return piece;
        }
    }

    // Asks the open descriptor, not the path, so the answer describes the file that was read even
    // if another one has taken its name since.
    struct stat status() const
    {
        struct stat status {};
        if (::fstat(fd_, &status) != 0)
            throw XmpError(system_error(QStringLiteral("Cannot read"), path_, errno));
        return status;
    }

private:
    static constexpr qsizetype PIECE_BYTES = 64 * 1024;
    QString path_;
    int fd_ = -1;
    qint64 total_ = 0;
};

// The whole file, or no value when it does not exist.
std::optional<QByteArray> read_file(const QString& path, struct stat* status)
{
    PieceReader file(path);
    if (!file.exists())
        return std::nullopt;
    QByteArray bytes;
    while (const std::optional<QByteArray> piece = file.next())
        bytes += *piece;
    // Taken after the last read. The pointer may be null when the caller needs only the bytes; for
    // a missing file the status is left untouched.
    if (status)
        *status = file.status();
    return bytes;
}

// The length check keeps out a file named just ".xmp", which has the suffix but no photo name
// before it.
bool has_xmp_suffix(const QString& path)
{
    return path.endsWith(QLatin1String(".xmp"), Qt::CaseInsensitive)
        && QFileInfo(path).fileName().size() > 4;
}

// Lets read_sidecar and update_sidecar accept either the photo's path or the sidecar's own.
QString resolve_sidecar(const QString& path)
{
    return has_xmp_suffix(path) ? path : sidecar_path(path);
}

// --- Serialisation ---

bool valid_xml_char(char32_t c)
{
    // The character range XML 1.0 allows. Surrogates, U+FFFE, U+FFFF and the control characters
    // other than tab, line feed and carriage return fall outside it.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD)
        || (c >= 0x10000 && c <= 0x10FFFF);
}

void append_escaped(QString& out, const QString& text, bool attribute)
{
    // Works on whole code points: in UTF-16 units, a character above U+FFFF would show up as two
    // surrogates and be dropped by the check below.
    for (const char32_t c : text.toUcs4()) {
        if (!valid_xml_char(c))
            continue;  // a control character would make the sidecar unreadable for everyone
        switch (c) {
        case '&': out += QLatin1String("&amp;"); break;
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        case '"': out += attribute ? QLatin1String("&quot;") : QLatin1String("\""); break;
        // Escaped in text as well as in attributes, because an XML parser turns a raw carriage
        // return into a line feed. Line feeds and tabs need this in attributes only, where a
        // parser would read them as spaces: the value a, tab, b is written as a&#x9;b.
        case '\r': out += QLatin1String("&#xD;"); break;
        case '\n': out += attribute ? QLatin1String("&#xA;") : QLatin1String("\n"); break;
        case '\t': out += attribute ? QLatin1String("&#x9;") : QLatin1String("\t"); break;
        default: out += QString::fromUcs4(&c, 1);
        }
    }
}

// Turns a tree into text. The constructor settles one prefix for each namespace used anywhere in
// the tree, and write() declares them all on the root, so no nested element needs a declaration of
// its own.
class Writer {
public:
    explicit Writer(const XmpDocument& document)
    {
        QSet<QString> used;
        collect(document.root, used);
        QSet<QString> taken;
        QList<QString> uris(used.begin(), used.end());
        // The order of a QSet can change from run to run. Sorting makes the prefixes, and so the
        // bytes and the digest, the same for the same document.
        std::sort(uris.begin(), uris.end());
        // Declared prefixes first, then the table's, then generated ones, never one prefix twice.
        const auto assign = [&](const QString& uri, const QString& prefix) {
            // Whichever pass comes first wins for a URI, and a prefix already given away is
            // refused. A URI turned down here is left for a later pass.
            if (prefix.isEmpty() || taken.contains(prefix) || prefixes_.contains(uri))
                return;
            prefixes_.insert(uri, prefix);
            taken.insert(prefix);
        };
        for (const QString& uri : uris)
            for (const auto& [prefix, declared] : document.prefixes)
                if (declared == uri)
                    assign(uri, prefix);
        for (const QString& uri : uris)
            for (const auto& [prefix, known] : namespace_table())
                if (known == uri)
                    assign(uri, prefix);
        // The inner loop tries ns1, ns2 and so on until a free prefix is accepted. The counter
        // goes on from one URI to the next, so it ends even when some of these names are taken.
        int next = 0;
        for (const QString& uri : uris)
            while (!prefixes_.contains(uri))
                assign(uri, QStringLiteral("ns%1").arg(++next));
        // Declarations are sorted by prefix for the same reason as the URIs: hash order would vary
        // the output.
        for (auto it = prefixes_.cbegin(); it != prefixes_.cend(); ++it)
            declarations_.append({ it.value(), it.key() });
        std::sort(declarations_.begin(), declarations_.end());
    }

    QString write(const XmlNode& root)
    {
        QString out;
        write_node(out, root, true);
        return out;
    }

private:
    // Must see every namespace qualified() will later ask for. The xml: namespace is left out
    // because XML binds that prefix itself and it needs no declaration.
    void collect(const XmlNode& node, QSet<QString>& used) const
    {
        if (node.kind != XmlNode::Kind::Element)
            return;
        if (!node.ns.isEmpty())
            used.insert(node.ns);
        for (const XmlAttribute& attribute : node.attributes)
            if (!attribute.ns.isEmpty() && attribute.ns != QLatin1String(NS_XML))
                used.insert(attribute.ns);
        for (const XmlNode& child : node.children)
            collect(child, used);
    }

    QString qualified(const QString& ns, const QString& name) const
    {
        if (ns.isEmpty())
            return name;
        if (ns == QLatin1String(NS_XML))
            return QStringLiteral("xml:") + name;
        // Relies on the constructor having collected this namespace. write() must therefore be
        // given the tree the Writer was built from, unchanged since then; otherwise the name would
        // come out with an empty prefix.
        return prefixes_.value(ns) + QLatin1Char(':') + name;
    }

    void write_node(QString& out, const XmlNode& node, bool root)
    {
        switch (node.kind) {
        case XmlNode::Kind::Text:
            append_escaped(out, node.text, false);
            return;
        case XmlNode::Kind::Comment: {
            // "--" cannot stand inside a comment, nor "-" at its end.
            QString text = QString(node.text).replace(QLatin1String("--"), QLatin1String("- -"));
            if (text.endsWith(QLatin1Char('-')))
                text += QLatin1Char(' ');
            out += QLatin1String("<!--") + text + QLatin1String("-->");
            return;
        }
        case XmlNode::Kind::ProcessingInstruction:
            out += QLatin1String("<?") + node.name;
            if (!node.text.isEmpty())
                out += QLatin1Char(' ') + node.text;
            out += QLatin1String("?>");
            return;
        case XmlNode::Kind::Element:
            break;
        }
        // Kept for the closing tag, which must repeat the same qualified name.
        const QString name = qualified(node.ns, node.name);
        out += QLatin1Char('<') + name;
        if (root)
            for (const auto& [prefix, uri] : declarations_) {
                out += QLatin1String(" xmlns:") + prefix + QLatin1String("=\"");
                append_escaped(out, uri, true);
                out += QLatin1Char('"');
            }
        for (const XmlAttribute& attribute : node.attributes) {
            out += QLatin1Char(' ') + qualified(attribute.ns, attribute.name) + QLatin1String("=\"");
            append_escaped(out, attribute.value, true);
            out += QLatin1Char('"');
        }
        // An element without children is closed at once. Whitespace read from the source counts as
        // a text child and goes back out as it came, which keeps another program's indentation.
        if (node.children.empty()) {
            out += QLatin1String("/>");
            return;
        }
        out += QLatin1Char('>');
        for (const XmlNode& child : node.children)
            write_node(out, child, false);
        out += QLatin1String("</") + name + QLatin1Char('>');
    }

    QHash<QString, QString> prefixes_;  // URI -> prefix
    QList<QPair<QString, QString>> declarations_;  // (prefix, URI) sorted by prefix
};

// --- Document update ---

bool is_controlled(const QString& ns, const QString& name)
{
    // The properties the program's own fields stand for. A write that has fields removes these
    // before it adds the new values, so none ends up with two.
    return (ns == QLatin1String(NS_XMP) && (name == QLatin1String("Rating") || name == QLatin1String("Label")))
        || (ns == QLatin1String(NS_PHOTOSHOP) && name == QLatin1String("Urgency"))
        || (ns == QLatin1String(NS_DC) && (name == QLatin1String("description") || name == QLatin1String("subject")));
}

bool is_description(const QString& ns, const QString& name)
{
    return ns == QLatin1String(NS_DC) && name == QLatin1String("description");
}

bool is_creator(const QString& ns, const QString& name)
{
    return ns == QLatin1String(ZARVO_NS_URI) && name == QLatin1String("Creator");
}

// A description the reader takes in: a language alternative (or other list) of texts. A plain
// text, as some programs write it, is not read and so is not the program's to remove.
bool is_read_description(const XmlNode& child)
{
    return child.kind == XmlNode::Kind::Element && is_description(child.ns, child.name) && !list_items(child).isEmpty();
}

// What a write removes before it appends the fields: the controlled properties the reader takes
// in, every plain description too when a comment replaces it, and the Creator marker wherever
// another program moved it (it is set again on the target description).
void remove_replaced_properties(XmlNode& description, const XmpFields* fields)
{
    // A plain description is given up only for a comment that takes its place. With an empty
    // comment it stays, because the reader never showed it to the user.
    const bool comment_written = fields && !fields->comment.isEmpty();
    const auto replaced_attribute = [&](const XmlAttribute& attribute) {
        // Tested before the check on fields, so the marker goes even when the write carries no
        // fields.
        if (is_creator(attribute.ns, attribute.name))
            return true;
        if (!fields || !is_controlled(attribute.ns, attribute.name))
            return false;
        // A description held in an attribute is always plain text, so for it only the comment
        // decides.
        return !is_description(attribute.ns, attribute.name) || comment_written;
    };
    description.attributes.removeIf(replaced_attribute);
    auto& children = description.children;
    // Text, comments and processing instructions are kept, so the whitespace around a removed
    // property stays behind.
    children.erase(std::remove_if(children.begin(), children.end(),
                       [&](const XmlNode& child) {
                           if (child.kind != XmlNode::Kind::Element)
                               return false;
                           if (is_creator(child.ns, child.name))
                               return true;
                           if (!fields || !is_controlled(child.ns, child.name))
                               return false;
                           // For descriptions written as elements there is one more reason to go:
                           // a list the reader takes in was shown as the comment, so an empty
                           // comment means it was cleared.
                           return !is_description(child.ns, child.name) || comment_written
                               || is_read_description(child);
                       }),
        children.end());
}

// The names of people whose regions are written join the keywords of a photo the program does
// not write fields for: into the sidecar's own keyword list, everything else left as it is.
void add_keywords(XmlNode& root, XmlNode& target, const QStringList& names)
{
    if (names.isEmpty())
        return;
    XmlNode* subject = nullptr;
    bool other_layout = false;
    // Finds the first description that has keywords in either form. The checks at the top make the
    // rest of the walk do nothing, because the visitor cannot stop it.
    for_each_element_mutable(root, [&](XmlNode& node) {
        if (subject || other_layout || !node.is(NS_RDF, "Description"))
            return;
        if (node.attribute(NS_DC, "subject"))
            other_layout = true;
        subject = first_child(node, NS_DC, "subject");
    });
    // Keywords given as an attribute have no list to extend, and a second subject element beside
    // them would give the property two values.
    if (other_layout && !subject)
        return;
    if (!subject) {
        // The element is stored first and the pointer taken from the list afterwards; a pointer to
        // a local node would not lead into the document.
        target.children.push_back(element(NS_DC, "subject"));
        subject = &target.children.back();
        subject->children.push_back(element(NS_RDF, "Bag"));
    }
    // An unordered or an ordered list will do, and new names go into whichever is there.
    XmlNode* list = first_child(*subject, NS_RDF, "Bag");
    if (!list)
        list = first_child(*subject, NS_RDF, "Seq");
    if (!list)
        return;  // another program's layout: left exactly as it is
    // Holds the names already listed, compared exactly after trimming. Names added below join it,
    // so a repeat in the argument is not written twice either.
    QStringList present;
    for (const XmlNode* item : list_items(*subject))
        present.append(item->inner_text().trimmed());
    for (const QString& name : names)
        if (!present.contains(name)) {
            list->children.push_back(text_element(NS_RDF, "li", name));
            present.append(name);
        }
}

// Always a dot and six decimals, whatever the system's locale: 0.25 becomes "0.250000".
QString region_number(double value)
{
    return QString::number(value, 'f', 6);
}

// Builds one list entry for a face. The Managed attribute is what is_managed_region looks for at
// the next write; without it the entry would pass for another program's and never be updated or
// removed.
XmlNode region_item(const XmpFaceRegion& region)
{
    XmlNode item = element(NS_RDF, "li");
    // Lets the li element hold the properties directly, with no description element nested inside
    // it.
    item.set_attribute(NS_RDF, "parseType", QStringLiteral("Resource"));
    item.set_attribute(ZARVO_NS_URI, "Managed", QStringLiteral("true"));
    item.children.push_back(text_element(NS_MWG_RS, "Name", region.name.trimmed()));
    item.children.push_back(text_element(NS_MWG_RS, "Type", QStringLiteral("Face")));
    XmlNode area = element(NS_MWG_RS, "Area");
    // x and y are the middle of the face, not its corner; named_face_regions has already done the
    // shift.
    area.set_attribute(NS_ST_AREA, "x", region_number(region.x));
    area.set_attribute(NS_ST_AREA, "y", region_number(region.y));
    area.set_attribute(NS_ST_AREA, "w", region_number(region.width));
    area.set_attribute(NS_ST_AREA, "h", region_number(region.height));
    area.set_attribute(NS_ST_AREA, "unit", QStringLiteral("normalized"));
    item.children.push_back(area);
    return item;
}

// A region of the program's: marked as we write it, or as an element where another program
// rewrote the sidecar (exiftool turns the attribute into one).
bool is_managed_region(const XmlNode& item)
{
    if (item.kind != XmlNode::Kind::Element)
        return false;
    // If the attribute is there it alone decides, even when its value is not "true"; the child
    // element is looked at only without it.
    if (const XmlAttribute* managed = item.attribute(ZARVO_NS_URI, "Managed"))
        return managed->value.trimmed() == QLatin1String("true");
    const XmlNode* managed = first_child(item, ZARVO_NS_URI, "Managed");
    return managed && own_text(*managed).trimmed() == QLatin1String("true");
}

// Wider than its name: comments, processing instructions and non-blank text count as content too.
// Only whitespace is ignored, so an indented but otherwise empty element counts as empty.
bool has_element_children(const XmlNode& node)
{
    return std::any_of(node.children.cbegin(), node.children.cend(),
        [](const XmlNode& child) { return child.kind != XmlNode::Kind::Text || !child.text.trimmed().isEmpty(); });
}

// Brings the region list in line with the given regions. Entries the program wrote earlier are
// dropped and written anew, those of other programs stay, and a name another program has already
// placed is not added again.
void merge_regions(XmlNode& target, const QList<XmpFaceRegion>& regions)
{
    auto regions_element = std::find_if(target.children.begin(), target.children.end(),
        [](const XmlNode& child) { return child.kind == XmlNode::Kind::Element && child.is(NS_MWG_RS, "Regions"); });
    if (regions_element == target.children.end()) {
        // With nothing to write, no empty Regions element is created just to be removed again.
        if (regions.isEmpty())
            return;
        XmlNode created = element(NS_MWG_RS, "Regions");
        created.children.push_back(element(NS_RDF, "Bag"));
        target.children.push_back(created);
        // Adding to the list may move its elements, so the iterator from the search is no longer
        // good and is taken again.
        regions_element = target.children.end() - 1;
    }
    XmlNode& holder = *regions_element;
    auto bag = std::find_if(holder.children.begin(), holder.children.end(),
        [](const XmlNode& child) { return child.kind == XmlNode::Kind::Element && child.is(NS_RDF, "Bag"); });
    if (bag == holder.children.end())
        return;  // another program's layout: left exactly as it is
    auto& items = bag->children;
    // Must come before the names are gathered below: an old entry of the program's own would
    // otherwise block the new position of the same person.
    items.erase(std::remove_if(items.begin(), items.end(), is_managed_region), items.end());
    // Takes the empty shells away from the inside out: the bag first, then the Regions element if
    // nothing else is in it. Left standing, they would make description_is_empty say no and keep
    // an otherwise empty sidecar alive.
    if (regions.isEmpty()) {
        if (!has_element_children(*bag)) {
            holder.children.erase(bag);
            if (!has_element_children(holder))
                target.children.erase(regions_element);
        }
        return;
    }
    QSet<QString> present;
    // Looks through the whole Regions element, not only the bag, and compares case-folded names. A
    // region "Anna" from another program keeps out the program's own "anna".
    for_each_element(holder, [&](const XmlNode& node) {
        if (node.is(NS_MWG_RS, "Name")) {
            const QString name = node.inner_text().trimmed().toCaseFolded();
            if (!name.isEmpty())
                present.insert(name);
        }
    });
    for (const XmpFaceRegion& region : regions) {
        const QString name = region.name.trimmed().toCaseFolded();
        // A region without a name is skipped. Of two regions with the same name in the argument,
        // the first is written.
        if (name.isEmpty() || present.contains(name))
            continue;
        items.push_back(region_item(region));
        present.insert(name);
    }
}

// The about attribute and the Creator marker say nothing about the photo, so a description holding
// only these is empty. An attribute of any other name keeps it.
bool description_is_empty(const XmlNode& description)
{
    for (const XmlAttribute& attribute : description.attributes) {
        const bool about = attribute.ns == QLatin1String(NS_RDF) && attribute.name == QLatin1String("about");
        const bool creator = attribute.ns == QLatin1String(ZARVO_NS_URI) && attribute.name == QLatin1String("Creator");
        if (!about && !creator)
            return false;
    }
    return !has_element_children(description);
}

// Reads an embedding in either form it can have, a list of numbers or packed floats. An empty list
// sets ok and gives an empty result, so the caller must check for that itself.
std::vector<double> vector_of(const QVariant& value, bool& ok)
{
    std::vector<double> numbers;
    ok = true;
    if (value.typeId() != QMetaType::QVariantList) {
        // Packed floats (a face record's) or raw float32 bytes.
        const std::optional<FaceEmbedding> floats = face_embedding(value);
        ok = floats.has_value();
        return floats ? std::vector<double>(floats->cbegin(), floats->cend()) : numbers;
    }
    for (const QVariant& item : value.toList()) {
        bool number_ok = false;
        const double number = item.toDouble(&number_ok);
        // One bad item spoils the whole vector, since leaving it out would shift the later numbers
        // against the other vector. Text is refused even when it would convert to a number.
        if (!number_ok || item.typeId() == QMetaType::QString || !std::isfinite(number)) {
            ok = false;
            return {};
        }
        numbers.push_back(number);
    }
    return numbers;
}

// Text and booleans would convert to a double too, but are no coordinates, so they are refused
// before the conversion. Infinity and NaN are refused after it.
std::optional<double> number_of(const QVariant& value)
{
    if (!value.isValid() || value.typeId() == QMetaType::QString || value.typeId() == QMetaType::Bool)
        return std::nullopt;
    bool ok = false;
    const double number = value.toDouble(&ok);
    if (!ok || !std::isfinite(number))
        return std::nullopt;
    return number;
}

} // namespace

// --- XmlNode ---

bool XmlNode::is(const char* ns_uri, const char* local) const
{
    // The local name is compared before the longer URI. Nodes that are not elements never match,
    // whatever their name field holds.
    return kind == Kind::Element && name == QLatin1String(local) && ns == QLatin1String(ns_uri);
}

// Gives a pointer into the attribute list, or null. It is good until an attribute is added or
// removed.
const XmlAttribute* XmlNode::attribute(const char* ns_uri, const char* local) const
{
    for (const XmlAttribute& attribute : attributes)
        if (attribute.name == QLatin1String(local) && attribute.ns == QLatin1String(ns_uri))
            return &attribute;
    return nullptr;
}

// Overwrites the value in place if the attribute exists, which keeps its position and prevents a
// duplicate; XML forbids two attributes of one name on an element.
void XmlNode::set_attribute(const char* ns_uri, const char* local, const QString& value)
{
    for (XmlAttribute& attribute : attributes)
        if (attribute.name == QLatin1String(local) && attribute.ns == QLatin1String(ns_uri)) {
            attribute.value = value;
            return;
        }
    attributes.append({ QLatin1String(ns_uri), QLatin1String(local), value });
}

// Joins the text at every depth in document order, where own_text stops at the direct children.
// Comments and processing instructions add nothing.
QString XmlNode::inner_text() const
{
    if (kind == Kind::Text)
        return text;
    QString all;
    if (kind == Kind::Element)
        for (const XmlNode& child : children)
            all += child.inner_text();
    return all;
}

// --- Fields ---

XmpFields XmpFields::from_dict(const QVariant& value)
{
    // Anything but a map counts as an empty one and gives empty fields. Values from the photo
    // record and values from a sidecar both pass through here, so the two can be compared.
    const QVariantMap map = value.typeId() == QMetaType::QVariantMap ? value.toMap() : QVariantMap();
    XmpFields fields;
    fields.rating = rating_value(map.value(QStringLiteral("rating")));
    fields.keywords = keyword_list(map.value(QStringLiteral("keywords")));
    const QString label = map.value(QStringLiteral("color_label")).toString().trimmed();
    // These five names are folded to lower case, so "RED" becomes "red". Other labels keep their
    // spelling: "Pink" stays "Pink", though color_label_output still finds it in the table, as it
    // folds again.
    static const QStringList own { QStringLiteral("red"), QStringLiteral("blue"), QStringLiteral("green"),
        QStringLiteral("purple"), QStringLiteral("yellow") };
    const QString folded = label.toCaseFolded();
    fields.color_label = own.contains(folded) ? folded : label;
    fields.comment = map.value(QStringLiteral("comment")).toString().trimmed();
    return fields;
}

// Tags are taken from the raw comment, because expand_comment cuts them out. Tags that only appear
// through a replacement text are cut as well and do not become keywords.
XmpFields XmpFields::from_detail(const PhotoDetail& detail, const QHash<QString, QString>& replacements)
{
    const QString raw = detail.value(QStringLiteral("comment")).toString().trimmed();
    QStringList keywords = keyword_list(detail.value(QStringLiteral("keywords")));
    for (const QString& tag : extract_tags(raw))
        if (!keywords.contains(tag))
            keywords.append(tag);
    return from_dict(QVariantMap {
        { QStringLiteral("rating"), detail.value(QStringLiteral("rating")) },
        { QStringLiteral("color_label"), detail.value(QStringLiteral("color_label")) },
        { QStringLiteral("comment"), expand_comment(raw, replacements) },
        { QStringLiteral("keywords"), keywords },
    });
}

// A missing rating becomes a null value, which from_dict reads as unrated again, so the two are
// each other's reverse.
QVariantMap XmpFields::to_dict() const
{
    return {
        { QStringLiteral("rating"), rating ? QVariant(*rating) : QVariant() },
        { QStringLiteral("color_label"), color_label },
        { QStringLiteral("comment"), comment },
        { QStringLiteral("keywords"), QVariant(keywords) },
    };
}

// An empty label gives neither text nor urgency. "RED" gives "Red" with urgency 1, and a label
// outside the table is written as it stands, with no urgency.
XmpLabelOutput color_label_output(const QString& label)
{
    const QString trimmed = label.trimmed();
    if (trimmed.isEmpty())
        return {};
    const QString folded = trimmed.toCaseFolded();
    for (const LabelRow& row : LABEL_TABLE)
        if (folded == QLatin1String(row.label))
            return { QLatin1String(row.text), row.urgency };
    return { trimmed, std::nullopt };
}

QStringList extract_tags(const QString& text)
{
    // With the Unicode option, \w covers letters of every script, not just Latin ones. "#sea,
    // #Море #sea" gives "sea" and "Море": the comma ends the first word and the repeat is dropped.
    static const QRegularExpression tag(QStringLiteral("#(\\w+)"), QRegularExpression::UseUnicodePropertiesOption);
    QStringList tags;
    for (auto it = tag.globalMatch(text); it.hasNext();) {
        const QString word = it.next().captured(1);
        if (!tags.contains(word))
            tags.append(word);
    }
    return tags;
}

// Replaces codes written as {code}, \code\, =code= or @code and then removes the tags. If "ab"
// stands for "Anna", then "{ab} and @zz #sea" becomes "Anna and @zz": the unknown code stays, the
// tag goes and the space left at the end is trimmed.
QString expand_comment(const QString& text, const QHash<QString, QString>& replacements)
{
    static const QRegularExpression marker(QStringLiteral("\\{([^}]+)\\}|\\\\([^\\\\]+)\\\\|=([^=]+)=|@(\\w+)"),
        QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression tag(QStringLiteral("#\\w+\\s*"), QRegularExpression::UseUnicodePropertiesOption);
    QString expanded;
    qsizetype position = 0;
    for (auto it = marker.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        // Copies the text between the previous marker and this one. Replacement texts go straight
        // to the output and are not searched for codes again.
        expanded += text.mid(position, match.capturedStart() - position);
        QString code;
        // Each alternative of the pattern has its own group and only the one that matched is
        // filled, so the first non-empty group is the code.
        for (int group = 1; group <= 4 && code.isEmpty(); ++group)
            code = match.captured(group);
        const auto value = replacements.constFind(code);
        expanded += value != replacements.cend() ? *value : match.captured(0);
        position = match.capturedEnd();
    }
    expanded += text.mid(position);
    // The tag pattern takes the whitespace after the word too, so "a #x b" becomes "a b" without a
    // double space.
    return expanded.remove(tag).trimmed();
}

// --- Paths ---

QString sidecar_path(const QString& photo)
{
    const QFileInfo info(photo);
    return info.dir().filePath(sidecar_name(info.fileName()));
}

// Finds the file that really stands for this sidecar on a file system that tells letter case
// apart. If there is none, the given path comes back, and that is where a new file will be
// created.
QString existing_sidecar_file(const QString& sidecar)
{
    struct stat status {};
    // Asks about the link itself, so a symbolic link counts as existing even when its target is
    // gone. update_sidecar then sees the link and refuses it, where a plain stat would report
    // nothing there.
    if (::lstat(QFile::encodeName(sidecar).constData(), &status) == 0)
        return sidecar;
    if (!has_xmp_suffix(sidecar))
        return sidecar;
    // Another program may have written "IMG_1.XMP": that file is the sidecar, never a second one.
    const QString stem = sidecar.left(sidecar.size() - 3);
    const QString base = sidecar.right(3).toLower();
    // Several variants: the first by name, as the folder scan takes it.
    QString found;
    // The three low bits say which letters of the suffix are upper case: 0 gives "xmp", 5 gives
    // "XmP" and 7 gives "XMP". The name before the suffix is never varied.
    for (int variant = 0; variant < 8; ++variant) {
        QString suffix = base;
        for (int i = 0; i < 3; ++i)
            if (variant & (1 << i))
                suffix[i] = suffix[i].toUpper();
        const QString candidate = stem + suffix;
        // The smallest name wins, and upper-case letters sort before lower-case ones, so
        // "IMG_1.XMP" is taken before "IMG_1.Xmp".
        if (candidate != sidecar && ::lstat(QFile::encodeName(candidate).constData(), &status) == 0
            && (found.isEmpty() || candidate < found))
            found = candidate;
    }
    return found.isEmpty() ? sidecar : found;
}

// --- Reading ---

XmpDocument parse_xmp(const QByteArray& bytes)
{
    qsizetype fed = 0;
    return parse_xmp_pieces([&]() -> std::optional<QByteArray> {
        if (fed >= bytes.size())
            return std::nullopt;
        const qsizetype piece = std::min<qsizetype>(PARSE_PIECE_BYTES, bytes.size() - fed);
        fed += piece;
        // Points into the caller's buffer without copying it; the buffer outlives the parse, which
        // ends within this call.
        return QByteArray::fromRawData(bytes.constData() + fed - piece, piece);
    });
}

// Builds the tree from pieces handed over on demand and throws XmpParseError on malformed,
// oversized or too deeply nested input. The callback returns no value at the end of the data, and
// whatever it throws passes through to the caller.
XmpDocument parse_xmp_pieces(const std::function<std::optional<QByteArray>()>& next_piece)
{
    XmpDocument document;
    // Fed in pieces: handed 32 MB at once, the reader spends seconds before its first token, and
    // a hostile file is refused by its node count long before its end.
    QXmlStreamReader reader;
    reader.setNamespaceProcessing(true);
    // Says whether there was another piece, which lets the loop below tell "more to come" from a
    // file that is really cut short.
    const auto feed = [&] {
        const std::optional<QByteArray> piece = next_piece();
        if (piece)
            reader.addData(*piece);
        return piece.has_value();
    };
    feed();
    // The chain of elements not yet closed, innermost last. The pointers hold because only the
    // innermost element gets new children: when its list grows and moves, the elements moved are
    // all closed.
    std::vector<XmlNode*> open;
    bool has_root = false;
    QSet<QString> declared;
    qsizetype nodes = 0;
    for (;;) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        // Running out of data in the middle of a document is an error the reader recovers from
        // once more is added. Only when the source is dry does it remain, and then it ends the
        // loop and is reported below.
        if (reader.error() == QXmlStreamReader::PrematureEndOfDocumentError && feed())
            continue;
        if (reader.atEnd())
            break;
        // End tags are not counted, as they add nothing to the tree. Counting happens before the
        // node is built, so the limit holds while parsing and not only afterwards.
        if (token != QXmlStreamReader::EndElement && ++nodes > MAX_NODES)
            throw XmpParseError(QStringLiteral("Некорректный XMP: line %1: more than %2 nodes")
                                    .arg(reader.lineNumber())
                                    .arg(MAX_NODES));
        switch (token) {
        case QXmlStreamReader::StartElement: {
            for (const QXmlStreamNamespaceDeclaration& declaration : reader.namespaceDeclarations()) {
                const QString prefix = declaration.prefix().toString();
                // The first declaration of a prefix is kept. A default namespace has no prefix to
                // keep, and generated ones are left for the Writer to choose again.
                if (prefix.isEmpty() || is_generated_prefix(prefix) || declared.contains(prefix))
                    continue;
                declared.insert(prefix);
                document.prefixes.append({ prefix, declaration.namespaceUri().toString() });
            }
            XmlNode node;
            node.ns = reader.namespaceUri().toString();
            node.name = reader.name().toString();
            for (const QXmlStreamAttribute& attribute : reader.attributes())
                node.attributes.append({ attribute.namespaceUri().toString(), attribute.name().toString(),
                    attribute.value().toString() });
            if (open.empty()) {
                document.root = std::move(node);
                open.push_back(&document.root);
                has_root = true;
            } else {
                if (open.size() >= MAX_DEPTH)
                    throw XmpParseError(QStringLiteral("Некорректный XMP: line %1: nested too deeply")
                                            .arg(reader.lineNumber()));
                // The node is moved into the tree first and the pointer taken to its place there;
                // the local one is gone after this case.
                open.back()->children.push_back(std::move(node));
                open.push_back(&open.back()->children.back());
            }
            break;
        }
        case QXmlStreamReader::EndElement:
            if (!open.empty())
                open.pop_back();
            break;
        case QXmlStreamReader::Characters:
            if (!open.empty()) {
                auto& children = open.back()->children;
                // The reader may report one run of text in several tokens, for instance around a
                // CDATA section. Joined, they make a single text node.
                if (!children.empty() && children.back().kind == XmlNode::Kind::Text)
                    children.back().text += reader.text();
                else
                    children.push_back(text_node(reader.text().toString()));
            }
            break;
        case QXmlStreamReader::Comment:
            // Comments outside the root element are dropped, as the document keeps only the root's
            // tree.
            if (!open.empty()) {
                XmlNode node;
                node.kind = XmlNode::Kind::Comment;
                node.text = reader.text().toString();
                open.back()->children.push_back(std::move(node));
            }
            break;
        case QXmlStreamReader::ProcessingInstruction:
            // This also drops the packet lines before and after the root; serialize_xmp writes its
            // own, so they do not pile up with each write.
            if (!open.empty()) {
                XmlNode node;
                node.kind = XmlNode::Kind::ProcessingInstruction;
                node.name = reader.processingInstructionTarget().toString();
                node.text = reader.processingInstructionData().toString();
                open.back()->children.push_back(std::move(node));
            }
            break;
        // An entity without a known value could not be kept in the tree, and leaving it out would
        // silently lose part of another program's text at the next write.
        case QXmlStreamReader::EntityReference:
            throw XmpParseError(QStringLiteral("Некорректный XMP: line %1, column %2: unresolved entity %3")
                                    .arg(reader.lineNumber())
                                    .arg(reader.columnNumber())
                                    .arg(reader.name().toString()));
        default:
            break;
        }
    }
    // Catches malformed XML, a document cut short and empty input alike.
    if (reader.hasError() || !has_root)
        throw XmpParseError(QStringLiteral("Некорректный XMP: line %1, column %2: %3")
                                .arg(reader.lineNumber())
                                .arg(reader.columnNumber())
                                .arg(reader.hasError() ? reader.errorString() : QStringLiteral("no root element")));
    // The marker as we write it, or as an element where another program rewrote the sidecar.
    for_each_element(document.root, [&](const XmlNode& node) {
        // The value must match exactly, not just be present. The flag later lets
        // update_xmp_document drop the sidecar altogether once nothing is left in it.
        const XmlAttribute* creator = node.attribute(ZARVO_NS_URI, "Creator");
        if ((creator && creator->value == QLatin1String(XMP_CREATOR))
            || (node.is(ZARVO_NS_URI, "Creator") && own_text(node).trimmed() == QLatin1String(XMP_CREATOR)))
            document.created_by_zarvo = true;
    });
    return document;
}

// Rating, label and comment each come from the first description that has one, while keywords are
// gathered from all of them.
XmpFields extract_xmp_fields(const XmpDocument& document)
{
    const QList<const XmlNode*> all = descriptions(document.root);
    QVariant rating;
    QString label;
    QString comment;
    bool have_rating = false;
    bool have_label = false;
    bool have_comment = false;
    QStringList keywords;
    for (const XmlNode* description : all) {
        // The first value found ends the search even if it is no valid rating: "-1" in the first
        // description gives an unrated photo, whatever a later one says.
        if (!have_rating)
            if (const auto value = simple_property(*description, NS_XMP, "Rating")) {
                rating = *value;
                have_rating = true;
            }
        if (!have_label)
            if (const auto value = simple_property(*description, NS_XMP, "Label")) {
                label = *value;
                have_label = true;
            }
        if (!have_comment)
            for (const XmlNode& child : description->children) {
                if (child.kind != XmlNode::Kind::Element || !child.is(NS_DC, "description"))
                    continue;
                const QList<const XmlNode*> items = list_items(child);
                if (items.isEmpty())
                    continue;
                // Prefers the text marked x-default, which is also how append_fields writes the
                // comment. Without one, the first item is taken.
                const XmlNode* chosen = items.first();
                for (const XmlNode* item : items) {
                    const XmlAttribute* lang = item->attribute(NS_XML, "lang");
                    if (lang && lang->value == QLatin1String("x-default")) {
                        chosen = item;
                        break;
                    }
                }
                comment = chosen->inner_text().trimmed();
                have_comment = true;
                break;
            }
        if (const XmlNode* subject = first_child(*description, NS_DC, "subject"))
            for (const XmlNode* item : list_items(*subject))
                keywords.append(item->inner_text().trimmed());
    }
    // Range checks, trimming and the removal of repeats are left to from_dict, which knows the
    // rules.
    return XmpFields::from_dict(QVariantMap {
        { QStringLiteral("rating"), rating },
        { QStringLiteral("color_label"), label },
        { QStringLiteral("comment"), comment },
        { QStringLiteral("keywords"), keywords },
    });
}

// Reads fields and digest in one pass, so both describe the same bytes. The digest is what a
// caller hands to update_sidecar later to show which state it has seen.
XmpReadResult read_sidecar(const QString& path)
{
    const QString sidecar = existing_sidecar_file(resolve_sidecar(path));
    XmpReadResult result;
    result.path = sidecar;
    PieceReader file(sidecar);
    // A missing sidecar is not an error: the result carries only the path where one would be
    // written.
    if (!file.exists())
        return result;
    // Parsed as it is read: a hostile file is refused after its first megabyte, not its last.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The parser pulls its input through here, so each piece is hashed and counted just before it
    // is parsed.
    const auto next = [&] {
        std::optional<QByteArray> piece = file.next();
        if (piece) {
            hash.addData(*piece);
            result.size += piece->size();
        }
        return piece;
    };
    result.fields = extract_xmp_fields(parse_xmp_pieces(next));
    // Sends whatever the parser left unread through the hash. update_sidecar hashes the whole
    // file, and a digest of only part of it would never match.
    while (next()) { }
    result.digest = QString::fromLatin1(hash.result().toHex());
    result.mtime_ns = mtime_ns_of(file.status());
    result.exists = true;
    return result;
}

// --- Writing ---

namespace {
// Declared ahead because update_xmp_document calls it before its definition.
void append_fields(XmlNode& target, const XmpFields& fields, const QList<XmpFaceRegion>& regions);

// Trimmed and unique, in the order of the regions. The comparison is exact, as for keywords, while
// merge_regions ignores case.
QStringList region_names(const QList<XmpFaceRegion>& regions)
{
    QStringList names;
    for (const XmpFaceRegion& region : regions) {
        const QString name = region.name.trimmed();
        if (!name.isEmpty() && !names.contains(name))
            names.append(name);
    }
    return names;
}

// The description that holds the regions, wherever another program put them; else the target.
XmlNode& regions_holder(XmlNode& root, XmlNode& target)
{
    // The first such description wins. Adding to it rather than to the target avoids a second
    // Regions property on the same photo.
    XmlNode* holder = nullptr;
    for_each_element_mutable(root, [&holder](XmlNode& node) {
        if (!holder && node.is(NS_RDF, "Description") && first_child(node, NS_MWG_RS, "Regions"))
            holder = &node;
    });
    return holder ? *holder : target;
}
}

// Works on a copy and touches no file. No value means there should be no sidecar; without fields,
// the existing rating, label, comment and keywords stay, and only regions and their names are
// brought up to date.
std::optional<XmpDocument> update_xmp_document(const std::optional<XmpDocument>& source,
    const std::optional<XmpFields>& fields, const QList<XmpFaceRegion>& regions)
{
    // Without a sidecar and without content there is nothing to create.
    if (!source && (!fields || fields->is_empty()) && regions.isEmpty())
        return std::nullopt;
    XmpDocument document;
    if (source) {
        document = *source;
    } else {
        document.root = element(NS_X, "xmpmeta");
        document.root.children.push_back(element(NS_RDF, "RDF"));
        // Lets the check at the end drop the new document if it turns out to hold nothing, for
        // example when all regions lack a name.
        document.created_by_zarvo = true;
    }

    // One value per property on the resource: another program may have spread the properties
    // over several descriptions (exiftool writes one per namespace).
    for_each_element_mutable(document.root, [&fields](XmlNode& node) {
        if (node.is(NS_RDF, "Description"))
            remove_replaced_properties(node, fields ? &*fields : nullptr);
    });

    // New properties go into the first description. The pointer stays good to the end, because
    // from here on children are added inside the descriptions, not to the list that holds them.
    XmlNode* target = first_element(document.root, NS_RDF, "Description");
    if (!target) {
        XmlNode* rdf = first_element(document.root, NS_RDF, "RDF");
        if (!rdf) {
            // A foreign root without an RDF element gets one, so there is a place for the
            // description.
            document.root.children.push_back(element(NS_RDF, "RDF"));
            rdf = &document.root.children.back();
        }
        XmlNode description = element(NS_RDF, "Description");
        description.set_attribute(NS_RDF, "about", QString());
        rdf->children.push_back(description);
        target = &rdf->children.back();
    }
    // Set only after the removal above, so the document has one marker. created_by_zarvo still
    // tells what the source said, and a foreign sidecar is therefore not dropped below even if it
    // is empty.
    target->set_attribute(ZARVO_NS_URI, "Creator", QLatin1String(XMP_CREATOR));

    // With fields, the old keywords were removed above and the names go into the new list. Without
    // them, the list in the file is extended instead.
    if (fields)
        append_fields(*target, *fields, regions);
    else
        add_keywords(document.root, *target, region_names(regions));
    merge_regions(regions_holder(document.root, *target), regions);

    // Judged over all descriptions, since another one may hold data the target does not.
    bool empty = true;
    for_each_element(document.root, [&](const XmlNode& node) {
        if (node.is(NS_RDF, "Description") && !description_is_empty(node))
            empty = false;
    });
    if (empty && document.created_by_zarvo)
        return std::nullopt;
    return document;
}

namespace {
// Appends without looking for old values, so remove_replaced_properties must have run first. Empty
// fields write nothing, which is how a cleared rating or label disappears from the file.
void append_fields(XmlNode& target, const XmpFields& fields, const QList<XmpFaceRegion>& regions)
{
    QStringList keywords = fields.keywords;
    // People in the written regions become keywords too, after the photo's own and without exact
    // repeats.
    for (const QString& name : region_names(regions))
        if (!keywords.contains(name))
            keywords.append(name);
    if (fields.rating)
        target.children.push_back(text_element(NS_XMP, "Rating", QString::number(*fields.rating)));
    const XmpLabelOutput label = color_label_output(fields.color_label);
    if (!label.text.isEmpty())
        target.children.push_back(text_element(NS_XMP, "Label", label.text));
    if (label.urgency)
        target.children.push_back(text_element(NS_PHOTOSHOP, "Urgency", QString::number(*label.urgency)));
    // Written as a language alternative with one x-default item, the form extract_xmp_fields reads
    // back as the comment.
    if (!fields.comment.isEmpty()) {
        XmlNode item = text_element(NS_RDF, "li", fields.comment);
        item.set_attribute(NS_XML, "lang", QStringLiteral("x-default"));
        XmlNode alternatives = element(NS_RDF, "Alt");
        alternatives.children.push_back(item);
        XmlNode description = element(NS_DC, "description");
        description.children.push_back(alternatives);
        target.children.push_back(description);
    }
    if (!keywords.isEmpty()) {
        XmlNode bag = element(NS_RDF, "Bag");
        for (const QString& keyword : std::as_const(keywords))
            bag.children.push_back(text_element(NS_RDF, "li", keyword));
        XmlNode subject = element(NS_DC, "subject");
        subject.children.push_back(bag);
        target.children.push_back(subject);
    }
}
} // namespace

QByteArray serialize_xmp(const XmpDocument& document)
{
    // The tree holds nothing from outside the root, so the packet lines are put around it here.
    Writer writer(document);
    QString out = QStringLiteral("<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n");
    out += writer.write(document.root);
    out += QLatin1String("\n<?xpacket end=\"w\"?>\n");
    return out.toUtf8();
}

// Replaces, creates or deletes the sidecar. The caller passes the digest it got when reading, or
// no value if there was no file; any difference throws XmpChangedError before anything is written.
XmpWriteResult update_sidecar(const QString& path, const std::optional<XmpFields>& fields,
    const QList<XmpFaceRegion>& regions, const std::optional<QString>& expected_digest)
{
    const QString sidecar = existing_sidecar_file(resolve_sidecar(path));
    const QByteArray native = QFile::encodeName(sidecar);
    struct stat link_status {};
    // The rename at the end would replace the link itself by a regular file and leave its target
    // unchanged.
    if (::lstat(native.constData(), &link_status) == 0 && S_ISLNK(link_status.st_mode))
        throw XmpError(QStringLiteral("%1 is a symbolic link; it is not written").arg(sidecar));
    struct stat status {};
    const std::optional<QByteArray> bytes = read_file(sidecar, &status);
    // An absent file has no digest, so one comparison covers all cases: a changed file, one that
    // has gone, and one that has appeared where none was expected.
    const std::optional<QString> digest = bytes ? std::optional<QString>(hex_digest(*bytes)) : std::nullopt;
    if (digest != expected_digest)
        throw XmpChangedError(QStringLiteral("XMP изменился после чтения; запись остановлена"));
    std::optional<XmpDocument> document;
    if (bytes)
        document = parse_xmp(*bytes);
    const bool marked = document && document->created_by_zarvo;

    XmpWriteResult result;
    result.path = sidecar;
    const std::optional<XmpDocument> updated = update_xmp_document(document, fields, regions);
    // Without given fields, the result reports what the updated document now says, or empty fields
    // if there is none.
    result.fields = fields ? *fields : updated ? extract_xmp_fields(*updated) : XmpFields();
    if (!updated) {
        // Only a file that carried the marker is deleted. If it has gone in the meantime, the aim
        // is reached and that is no error.
        if (bytes && marked && ::unlink(native.constData()) != 0 && errno != ENOENT)
            throw XmpError(system_error(QStringLiteral("Cannot delete"), sidecar, errno));
        return result;
    }

    const QByteArray content = serialize_xmp(*updated);
    const QFileInfo info(sidecar);
    // In the same folder as the sidecar, because a rename is atomic only within one file system.
    // The dot in front and the suffix are what remove_stale_sidecar_temporaries goes by, so both
    // must change together.
    const QString temporary = info.dir().filePath(QLatin1Char('.') + info.fileName() + QLatin1String(XMP_TEMP_SUFFIX));
    const QByteArray temporary_native = QFile::encodeName(temporary);
    // An existing file hands its permission bits on to its replacement. A new one starts from
    // 0666, which the process's umask narrows.
    const mode_t mode = bytes ? (status.st_mode & 07777) : 0666;
    // Written unnamed where the file system allows it: a kill while writing leaves nothing; the
    // hidden name exists only between the link and the rename.
    int fd = ::open(QFile::encodeName(info.path()).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    const bool unnamed = fd >= 0;
    // The umask also narrowed the mode given to open, so the old file's bits are set once more
    // here, exactly.
    if (unnamed && bytes)
        ::fchmod(fd, mode);
    // Not every file system supports unnamed files. The named one is emptied if a leftover exists,
    // and a symbolic link under that name is refused instead of followed.
    if (!unnamed)
        fd = ::open(temporary_native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        throw XmpError(system_error(QStringLiteral("Cannot write"), temporary, errno));
    // The error number is passed as an argument, so it is read before close and unlink can
    // overwrite errno.
    const auto fail = [&](const QString& what, int error) {
        ::close(fd);
        ::unlink(temporary_native.constData());
        throw XmpError(system_error(what, temporary, error));
    };
    qsizetype written = 0;
    // One write may take only part of the data, so the loop goes on from where the last one
    // stopped.
    while (written < content.size()) {
        const ssize_t count = ::write(fd, content.constData() + written, content.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            fail(QStringLiteral("Cannot write"), errno);
        written += count;
    }
    // The data must be on disk before the rename, or a crash could leave the sidecar's name on an
    // empty or partial file. EINVAL means this kind of file cannot be synced, which is accepted.
    if (::fsync(fd) != 0 && errno != EINVAL)
        fail(QStringLiteral("Cannot write"), errno);
    if (unnamed) {
        ::unlink(temporary_native.constData());  // a leftover of a write killed between link and rename
        // Gives the unnamed file its name by way of its descriptor's link under /proc, which
        // linkat must be told to follow. linkat does not replace an existing name, hence the
        // unlink before it.
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
        if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, temporary_native.constData(), AT_SYMLINK_FOLLOW) != 0)
            fail(QStringLiteral("Cannot write"), errno);
    }
    // Some file systems report a failed write only at close. The fail helper is not used here, as
    // it would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary_native.constData());
        throw XmpError(system_error(QStringLiteral("Cannot write"), temporary, error));
    }
    // Readers see either the old sidecar or the complete new one, never a half-written file.
    if (::rename(temporary_native.constData(), native.constData()) != 0) {
        const int error = errno;
        ::unlink(temporary_native.constData());
        throw XmpError(system_error(QStringLiteral("Cannot replace"), sidecar, error));
    }
    struct stat after {};
    // The new content is already in place, so a failure here only leaves the time unset and does
    // not fail the write.
    if (::stat(native.constData(), &after) == 0)
        result.mtime_ns = mtime_ns_of(after);
    // Computed from the bytes just written, so the caller can pass it as the expected digest of
    // its next write without reading the file again.
    result.digest = hex_digest(content);
    result.size = content.size();
    result.exists = true;
    return result;
}

// Clears up after writes that were killed before their rename. Such files start with a dot, so the
// listing has to ask for hidden entries.
void remove_stale_sidecar_temporaries(const QString& folder, qint64 min_age_ms)
{
    const QDir dir(folder);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QFileInfo& entry : dir.entryInfoList({ QStringLiteral(".*") + QLatin1String(XMP_TEMP_SUFFIX) },
             QDir::Files | QDir::Hidden | QDir::System)) {
        // A young file may belong to a write still going on: with a minimum of 60000 ms, one
        // changed 59 seconds ago is left alone. A time in the future gives a negative age and is
        // kept under any minimum of zero or more.
        if (entry.isSymLink() || entry.lastModified().msecsTo(now) < min_age_ms)
            continue;
        // Takes off the leading dot and the temporary suffix, which gives back the sidecar's name.
        // Unless that is a proper sidecar name, the file is not of this program's making and
        // stays.
        const QString target = entry.fileName().mid(1).chopped(int(std::strlen(XMP_TEMP_SUFFIX)));
        if (has_xmp_suffix(target))
            QFile::remove(entry.filePath());
    }
}

// --- Face regions ---

double cosine_similarity(const QVariant& left, const QVariant& right)
{
    // Gives the cosine of the angle between two embeddings, or -1 when they cannot be compared:
    // unreadable, empty or of different length. For (3, 4) and (4, 3) it is 24 / (5 * 5) = 0.96.
    bool left_ok = false;
    bool right_ok = false;
    const std::vector<double> a = vector_of(left, left_ok);
    const std::vector<double> b = vector_of(right, right_ok);
    if (!left_ok || !right_ok || a.empty() || a.size() != b.size())
        return -1;
    double dot = 0;
    double left_norm = 0;
    double right_norm = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        left_norm += a[i] * a[i];
        right_norm += b[i] * b[i];
    }
    // A vector of zeros has no direction, and dividing by its length would give NaN.
    if (left_norm == 0 || right_norm == 0)
        return -1;
    return dot / (std::sqrt(left_norm) * std::sqrt(right_norm));
}

// Turns the faces of a photo into regions for those people the library knows by name. Faces
// without an embedding, a usable box or a match are left out.
QList<XmpFaceRegion> named_face_regions(const PhotoDetail& detail, const QVariantList& face_library, double threshold)
{
    QList<QPair<QString, QVariant>> people;
    for (const QVariant& entry : face_library) {
        const QVariantMap person = entry.toMap();
        const QString name = person.value(QStringLiteral("name")).toString().trimmed();
        // People without a name are dropped at once, as a region could not say who they are.
        if (!name.isEmpty())
            people.append({ name, person.value(QStringLiteral("embedding")) });
    }
    QList<XmpFaceRegion> regions;
    if (people.isEmpty())
        return regions;
    for (const QVariant& value : detail.value(QStringLiteral("faces")).toList()) {
        const QVariantMap face = value.toMap();
        const QVariant embedding = face.value(QStringLiteral("embedding"));
        const QVariantMap box = face_box_map(face.value(QStringLiteral("bbox")));
        if (!embedding.isValid() || embedding.isNull() || box.isEmpty())
            continue;
        // Takes the first person who reaches the threshold, not the closest one, so the order of
        // the library counts. With a threshold of 0.6, someone at 0.65 is chosen before a later
        // entry at 0.9.
        const auto person = std::find_if(people.cbegin(), people.cend(),
            [&](const auto& candidate) { return cosine_similarity(embedding, candidate.second) >= threshold; });
        if (person == people.cend())
            continue;
        const auto x = number_of(box.value(QStringLiteral("x")));
        const auto y = number_of(box.value(QStringLiteral("y")));
        const auto width = number_of(box.value(QStringLiteral("width")));
        const auto height = number_of(box.value(QStringLiteral("height")));
        // All four numbers are needed, and a box without area marks nothing.
        if (!x || !y || !width || !height || *width <= 0 || *height <= 0)
            continue;
        // The box gives its corner, while a region wants its centre: x 0.2 and width 0.1 give
        // 0.25. Nothing here scales the numbers, and region_item labels them normalized, so the
        // box must already be in fractions of the image.
        regions.append({ person->first, *x + *width / 2, *y + *height / 2, *width, *height });
    }
    return regions;
}

} // namespace tsm
