// Sidecar reading and writing: the controlled fields, other programs' sidecars kept intact, the
// digest-guarded atomic rewrite and the face regions.
#include "imaging/xmp.h"
#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

using namespace tsm;

namespace {

// A file that cannot be opened reads as empty, the same as an empty one. Tests that depend on real
// content check for that first.
QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Goes through from_dict, so values given in tests are normalised just like values from elsewhere:
// trimmed, range-checked and freed of duplicates.
XmpFields fields_of(const QVariantMap& map)
{
    return XmpFields::from_dict(map);
}

QString sample_xmp(const QString& name)
{
    return test::sample(QStringLiteral("xmp/") + name);
}

// Every tag exiftool reads from a sidecar, by group and name.
QJsonObject exiftool_tags(const QString& path)
{
    // An outside reader, so the tests do not merely check the writer against its own parser. -G1
    // puts the group in front of each name, -a keeps duplicate tags, and -struct keeps nested
    // structures whole.
    QProcess exiftool;
    exiftool.start(QStringLiteral("exiftool"), { QStringLiteral("-j"), QStringLiteral("-G1"), QStringLiteral("-a"),
                                                    QStringLiteral("-struct"), path });
    if (!exiftool.waitForFinished(30000))
        return {};
    // The JSON is an array with one object per file, and one path was given. A time-out or
    // unreadable output gives an empty object, so a test that compares two results has to check
    // that the first is not empty.
    const QJsonArray all = QJsonDocument::fromJson(exiftool.readAllStandardOutput()).array();
    return all.isEmpty() ? QJsonObject() : all.first().toObject();
}

// Hidden files are listed because the writer's temporaries start with a dot. Folders are left out,
// and the name order makes the result comparable with a fixed list.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// A sidecar carrying the program's marker, the Creator attribute. Once its one field is cleared,
// an update returns no document, where a foreign sidecar would be kept.
const char* const OWN_SIDECAR = R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmlns:zarvo="https://tesmaro.app/ns/xmp/1.0/" zarvo:Creator="Tesmaro"><xmp:Rating>3</xmp:Rating></rdf:Description></rdf:RDF></x:xmpmeta>
<?xpacket end="w"?>
)";

} // namespace

// Just the last suffix is replaced, so a.b.jpg gives a.b.xmp. A RAW file and a JPEG with the same
// stem therefore share one sidecar, and marks written for either apply to both.
TEST(XmpPaths, OneSidecarPerStem)
{
    EXPECT_EQ(sidecar_path("/d/IMG_1.CR3"), "/d/IMG_1.xmp");
    EXPECT_EQ(sidecar_path("/d/IMG_1.JPG"), "/d/IMG_1.xmp");
    EXPECT_EQ(sidecar_path("/d/a.b.jpg"), "/d/a.b.xmp");
    EXPECT_EQ(sidecar_path("/d/noext"), "/d/noext.xmp");
}

TEST(XmpFieldsTest, NormalisesWhatItIsGiven)
{
    struct Case {
        QVariant rating;
        std::optional<int> expected;
    };
    // Ratings from 1 to 5 are kept and anything else becomes no rating. Text is trimmed and must
    // be a whole number, so " 4 " gives 4 and "2.5" gives none, while the number 2.9 is cut down
    // to 2.
    for (const Case& c : { Case { 3, 3 }, Case { " 4 ", 4 }, Case { 0, {} }, Case { -1, {} }, Case { 6, {} },
             Case { "2.5", {} }, Case { 2.9, 2 }, Case { "", {} }, Case { QVariant(), {} }, Case { "x", {} } })
        EXPECT_EQ(fields_of({ { "rating", c.rating } }).rating, c.expected) << c.rating.toString().toStdString();

    const XmpFields fields = fields_of(
        { { "color_label", " RED " }, { "comment", "  hi  " }, { "keywords", QVariantList { " a", "b", "a", "", 7 } } });
    EXPECT_EQ(fields.color_label, "red");
    EXPECT_EQ(fields.comment, "hi");
    // " a" and "a" are one keyword after trimming, the empty entry goes, and the number 7 becomes
    // text. The order of first appearance is kept.
    EXPECT_EQ(fields.keywords, QStringList({ "a", "b", "7" }));
    // Labels outside the recognised colours keep their spelling, while " RED " above was trimmed
    // and put in lower case.
    EXPECT_EQ(fields_of({ { "color_label", "Pink" } }).color_label, "Pink");
    EXPECT_EQ(fields_of({ { "color_label", "Approved" } }).color_label, "Approved");
    EXPECT_EQ(fields_of({ { "keywords", "single" } }).keywords, QStringList { "single" });
    // A value that is no map at all gives empty fields and no error.
    EXPECT_EQ(XmpFields::from_dict(QVariant(5)), XmpFields());
}

TEST(XmpFieldsTest, ExportExpandsCodesAndMovesHashtagsToKeywords)
{
    // Covers both ways to write a code, {client} and @venue, one code without a value, two
    // hashtags and a keyword that is already there.
    const PhotoDetail detail { { "comment", "  {client} shot #portrait at @venue by {nobody}\n#best day " },
        { "keywords", QStringList { "kept" } }, { "rating", 5 }, { "color_label", "blue" } };
    const XmpFields fields = XmpFields::from_detail(detail, { { "client", "Anna #vip" }, { "venue", "Park" } });
    // {client} expands to "Anna #vip", and the hashtag it brought in is stripped again. An unknown
    // code such as {nobody} stays as typed.
    EXPECT_EQ(fields.comment, "Anna shot at Park by {nobody}\nday");
    // Existing keywords come first, then the comment's own hashtags. "vip" is absent: a hashtag
    // that arrives through a code's value does not become a keyword.
    EXPECT_EQ(fields.keywords, QStringList({ "kept", "portrait", "best" }));
    EXPECT_EQ(fields.rating, 5);
    // A hashtag counts even in the middle of a word, as in x#c, and a repeated one is taken once.
    EXPECT_EQ(extract_tags("#a #b #a x#c"), QStringList({ "a", "b", "c" }));
    EXPECT_EQ(expand_comment("=x= \\y\\ {z}", { { "x", "1" }, { "y", "2" }, { "z", "3" } }), "1 2 3");
}

// Output pairs the label text with an urgency number. Blue gives 3 and pink gives 4, a free label
// such as Approved passes through without a number, and a blank one gives empty text, which means
// no label.
TEST(XmpLabels, OutputTable)
{
    EXPECT_EQ(color_label_output("blue").text, "Blue");
    EXPECT_EQ(color_label_output("blue").urgency, 3);
    EXPECT_EQ(color_label_output("pink").urgency, 4);
    EXPECT_EQ(color_label_output("Approved").text, "Approved");
    EXPECT_FALSE(color_label_output("Approved").urgency);
    EXPECT_TRUE(color_label_output("  ").text.isEmpty());
}

// The foreign sidecars read as the reading rules say.
TEST(XmpRead, ForeignSidecars)
{
    struct Case {
        const char* file;
        std::optional<int> rating;
        const char* comment;
        QStringList keywords;
    };
    // One row per sample: rating, comment and keywords. None of the samples has a colour label or
    // the program's marker, and the loop checks that for each.
    const Case cases[] = {
        // A plain-text dc:description has no list item: passed over.
        { "apple_description_subject.xmp", {}, "", { "Krokus", "Blume", "Schöne Wiese" } },
        { "darktable4_nop_mire1.cr2.xmp", 1, "", {} },
        { "exiftool_XMP5_mwg_regions.xmp", {}, "", {} },
        { "lightroom6_ladybug.xmp", 1, "", { "Ladybug" } },
        { "photoshop_rating_subject_description.xmp", 4, "Example file for development",
            { "desk", "coffee", "computer" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const QString path = sample_xmp(QString::fromLatin1(c.file));
        const QByteArray bytes = read_all(path);
        // Guards against a sample that could not be read, since read_all returns empty bytes for
        // it.
        ASSERT_FALSE(bytes.isEmpty());
        const XmpReadResult result = read_sidecar(path);
        EXPECT_TRUE(result.exists);
        EXPECT_EQ(result.fields.rating, c.rating);
        EXPECT_EQ(result.fields.color_label, QString());
        EXPECT_EQ(result.fields.comment, QString::fromUtf8(c.comment));
        EXPECT_EQ(result.fields.keywords, c.keywords);
        EXPECT_EQ(result.size, bytes.size());
        // SHA-256 as hex text: 32 bytes, two digits each. A later update must hand this digest
        // back.
        EXPECT_EQ(result.digest->size(), 64);
        EXPECT_GT(result.mtime_ns, 0);
        EXPECT_FALSE(parse_xmp(bytes).created_by_zarvo);
    }
}

TEST(XmpRead, ExtractionRules)
{
    // Two descriptions that disagree. The first has its rating as an attribute and the second as
    // an element, both list the keyword b, and the German text stands before the default one.
    const QByteArray xml = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"
 xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmlns:dc="http://purl.org/dc/elements/1.1/">
<rdf:Description xmp:Rating="2"><xmp:Label>Red</xmp:Label><dc:subject><rdf:Bag><rdf:li>a</rdf:li><rdf:li>b</rdf:li></rdf:Bag></dc:subject>
<dc:description><rdf:Alt><rdf:li xml:lang="de">Hallo</rdf:li><rdf:li xml:lang="x-default">Hello</rdf:li></rdf:Alt></dc:description></rdf:Description>
<rdf:Description><xmp:Rating>5</xmp:Rating><dc:subject><rdf:Bag><rdf:li>b</rdf:li><rdf:li>c</rdf:li></rdf:Bag></dc:subject></rdf:Description>
</rdf:RDF></x:xmpmeta>)";
    const XmpFields fields = extract_xmp_fields(parse_xmp(xml));
    // The first description wins, so the 5 in the second is passed over.
    EXPECT_EQ(fields.rating, 2);
    EXPECT_EQ(fields.color_label, "red");
    EXPECT_EQ(fields.comment, "Hello");
    // Keywords are gathered from both descriptions, with the shared b kept once.
    EXPECT_EQ(fields.keywords, QStringList({ "a", "b", "c" }));

    // Without an x-default entry the first list item is used. The root element here is a plain r,
    // so reading does not depend on the usual wrapper.
    const QByteArray no_default = R"(<r xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns:dc="http://purl.org/dc/elements/1.1/"><rdf:Description><dc:description><rdf:Alt><rdf:li xml:lang="de">Erst</rdf:li><rdf:li xml:lang="fr">Deux</rdf:li></rdf:Alt></dc:description></rdf:Description></r>)";
    EXPECT_EQ(extract_xmp_fields(parse_xmp(no_default)).comment, "Erst");
}

TEST(XmpRead, MissingAndMalformedSidecars)
{
    QTemporaryDir dir;
    // A missing sidecar is a normal result and not an error: exists is false and there is no
    // digest. That empty digest is what an update expects when it is to create the file.
    const XmpReadResult missing = read_sidecar(dir.filePath("IMG_1.CR3"));
    EXPECT_FALSE(missing.exists);
    EXPECT_FALSE(missing.digest);
    EXPECT_EQ(missing.size, 0);
    EXPECT_EQ(missing.fields, XmpFields());

    test::write_file(dir.filePath("bad.xmp"), "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><unclosed></x:xmpmeta>");
    try {
        read_sidecar(dir.filePath("bad.jpg"));
        FAIL() << "a malformed sidecar was read";
    } catch (const XmpParseError& error) {
        EXPECT_TRUE(error.text().startsWith(QStringLiteral("Некорректный XMP: "))) << error.what();
    }
    // Never rewritten.
    EXPECT_THROW(update_sidecar(dir.filePath("bad.jpg"), fields_of({ { "rating", 2 } }), {}, std::nullopt),
        XmpChangedError);
    // With no digest given, the update above was refused because a file exists. With the right
    // digest it gets past that check and fails on parsing, so the two errors show the order of the
    // steps.
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash(read_all(dir.filePath("bad.xmp")), QCryptographicHash::Sha256).toHex());
    EXPECT_THROW(update_sidecar(dir.filePath("bad.jpg"), fields_of({ { "rating", 2 } }), {}, digest), XmpParseError);
    EXPECT_EQ(read_all(dir.filePath("bad.xmp")), "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><unclosed></x:xmpmeta>");
    // Neither attempt may leave a temporary file behind.
    EXPECT_EQ(entries(dir.path()), QStringList { "bad.xmp" });
}

// A file of empty elements within the byte cap is refused before it fills memory.
TEST(XmpRead, MillionsOfNodesAreRefused)
{
    QByteArray bytes = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description>)";
    bytes.reserve(8 * 1024 * 1024);
    // Each element takes 4 bytes, so 6 MiB holds about 1.5 million of them. The limit under test
    // is thus the number of nodes and not the size of the file.
    while (bytes.size() < 6 * 1024 * 1024)
        bytes += "<a/>";
    bytes += "</rdf:Description></rdf:RDF></x:xmpmeta>";
    try {
        parse_xmp(bytes);
        FAIL() << "a file of a million nodes was taken in";
    } catch (const XmpParseError& error) {
        EXPECT_TRUE(error.text().startsWith(QStringLiteral("Некорректный XMP: "))) << error.what();
    }
    // A real sidecar's size passes.
    QByteArray real = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description>)";
    // 5000 elements, each followed by a line break that may count as a text node too, still have
    // to parse.
    for (int i = 0; i < 5000; ++i)
        real += "<a/>\n";
    real += "</rdf:Description></rdf:RDF></x:xmpmeta>";
    EXPECT_NO_THROW(parse_xmp(real));
}

TEST(XmpWrite, NewSidecarAndClearing)
{
    QTemporaryDir dir;
    const QString photo = dir.filePath("IMG_1.CR3");
    // No fields, no faces and no existing file: nothing is created, and the result carries no
    // digest.
    const XmpWriteResult nothing = update_sidecar(photo, XmpFields(), {}, std::nullopt);
    EXPECT_FALSE(nothing.digest);
    EXPECT_TRUE(entries(dir.path()).isEmpty());

    // The comment holds <, & and quotes, so it comes back unchanged only if writing escapes them
    // and reading undoes that.
    const XmpWriteResult written
        = update_sidecar(photo, fields_of({ { "rating", 4 }, { "color_label", "blue" }, { "comment", "a < b & \"c\"" } }), {},
            std::nullopt);
    const QByteArray bytes = read_all(dir.filePath("IMG_1.xmp"));
    EXPECT_TRUE(bytes.startsWith("<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"));
    EXPECT_TRUE(bytes.endsWith("\n<?xpacket end=\"w\"?>\n"));
    // The digest and size returned must describe the bytes on disk. The caller uses this digest as
    // its expectation for the next update, as the clearing step below does.
    EXPECT_EQ(*written.digest, QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
    EXPECT_EQ(written.size, bytes.size());
    const XmpDocument document = parse_xmp(bytes);
    EXPECT_TRUE(document.created_by_zarvo);
    EXPECT_EQ(read_sidecar(photo).fields.comment, "a < b & \"c\"");

    const QJsonObject tags = exiftool_tags(dir.filePath("IMG_1.xmp"));
    // Read back by exiftool. The label blue is stored as "Blue" together with urgency 3, following
    // the output table.
    EXPECT_EQ(tags.value("XMP-xmp:Rating").toInt(), 4);
    EXPECT_EQ(tags.value("XMP-xmp:Label").toString(), "Blue");
    EXPECT_EQ(tags.value("XMP-photoshop:Urgency").toInt(), 3);

    // A wrong expectation writes nothing.
    EXPECT_THROW(update_sidecar(photo, XmpFields(), {}, std::nullopt), XmpChangedError);
    // A digest of the right length that does not match. The call above covers the other case,
    // where no file was expected but one is there.
    EXPECT_THROW(update_sidecar(photo, XmpFields(), {}, QString(64, QLatin1Char('0'))), XmpChangedError);
    EXPECT_EQ(read_all(dir.filePath("IMG_1.xmp")), bytes);

    // Clearing every field of the program's own sidecar removes it.
    const XmpWriteResult cleared = update_sidecar(photo, XmpFields(), {}, written.digest);
    // An empty digest reports that no sidecar exists any more.
    EXPECT_FALSE(cleared.digest);
    EXPECT_TRUE(entries(dir.path()).isEmpty());
}

TEST(XmpWrite, ForeignSidecarsKeepEverythingElse)
{
    const QStringList names = QDir(test::sample("xmp")).entryList({ "*.xmp" }, QDir::Files, QDir::Name);
    // Pins the number of samples. With an empty folder the loop would not run and the test would
    // pass without checking anything.
    ASSERT_EQ(names.size(), 5);
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        QTemporaryDir dir;
        const QString copy = dir.filePath(name);
        ASSERT_TRUE(QFile::copy(sample_xmp(name), copy));
        // A path that already ends in .xmp is its own sidecar path, so the copy can be passed
        // directly.
        const XmpReadResult before = read_sidecar(copy);
        const XmpFields fields = fields_of({ { "rating", 2 }, { "color_label", "purple" }, { "comment", "Neu" },
            { "keywords", QStringList { "k1" } } });
        update_sidecar(copy, fields, {}, before.digest);
        EXPECT_EQ(read_sidecar(copy).fields, fields);

        QJsonObject original = exiftool_tags(sample_xmp(name));
        QJsonObject rewritten = exiftool_tags(copy);
        // If exiftool gave nothing, both objects would be empty and the comparisons below would
        // pass without meaning.
        ASSERT_FALSE(original.isEmpty());
        // The fields the program controls, the file system's values and the marker are expected to
        // differ. Whatever remains belongs to the other program.
        for (const char* owned : { "XMP-xmp:Rating", "XMP-xmp:Label", "XMP-photoshop:Urgency", "XMP-dc:Description",
                 "XMP-dc:Subject", "SourceFile", "System:FileName", "System:Directory", "System:FileModifyDate",
                 "System:FileAccessDate", "System:FileInodeChangeDate", "System:FilePermissions", "System:FileSize",
                 "XMP-zarvo:Creator" }) {
            original.remove(owned);
            rewritten.remove(owned);
        }
        // Compared in both directions: this loop finds tags that were lost or changed, and the
        // next one finds tags that were added.
        for (auto it = original.begin(); it != original.end(); ++it)
            EXPECT_EQ(rewritten.value(it.key()), it.value()) << it.key().toStdString();
        for (auto it = rewritten.begin(); it != rewritten.end(); ++it)
            EXPECT_TRUE(original.contains(it.key())) << "new tag " << it.key().toStdString();
    }
}

TEST(XmpWrite, AttributeRatingMovesIntoTheFirstDescription)
{
    // Controlled fields are scattered on purpose: the rating is an attribute, urgency and label
    // are elements, and a second description holds another label. Foreign attributes, an element,
    // a comment and a processing instruction stand between them.
    const QByteArray xml = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><!-- keep me --><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns:my="urn:my" xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmlns:photoshop="http://ns.adobe.com/photoshop/1.0/"><rdf:Description rdf:about="" my:z="1" xmp:Rating="1" my:a="2"><?app data?><my:thing>t</my:thing><photoshop:Urgency>1</photoshop:Urgency><xmp:Label>Red</xmp:Label></rdf:Description><rdf:Description xmp:Label="Green"/></rdf:RDF></x:xmpmeta>)";
    const auto updated = update_xmp_document(parse_xmp(xml), fields_of({ { "rating", 5 }, { "color_label", "Approved" } }), {});
    ASSERT_TRUE(updated);
    const QString out = QString::fromUtf8(serialize_xmp(*updated));
    EXPECT_TRUE(out.contains("<!-- keep me -->"));
    EXPECT_TRUE(out.contains("<?app data?>"));
    EXPECT_TRUE(out.contains(R"(<rdf:Description rdf:about="" my:z="1" my:a="2" zarvo:Creator="Tesmaro"><?app data?><my:thing>t</my:thing><xmp:Rating>5</xmp:Rating><xmp:Label>Approved</xmp:Label></rdf:Description>)"))
        << out.toStdString();
    // The second description held nothing but the old label. The label goes, and the emptied
    // element stays.
    EXPECT_TRUE(out.contains("<rdf:Description/>")) << out.toStdString();
    // Approved has no urgency, so the old number has to go. Left in place, it would contradict the
    // new label.
    EXPECT_FALSE(out.contains("Urgency"));
    EXPECT_TRUE(out.contains(R"(xmlns:my="urn:my")"));
    // A foreign sidecar cleared of every field is kept, with the marker.
    const QByteArray foreign = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns:xmp="http://ns.adobe.com/xap/1.0/"><rdf:Description rdf:about="" xmp:Rating="3"/></rdf:RDF></x:xmpmeta>)";
    const auto kept = update_xmp_document(parse_xmp(foreign), XmpFields(), {});
    // Cleared fields on a foreign sidecar still give a document, while the program's own sidecar
    // gives none, as the last check of this test shows.
    ASSERT_TRUE(kept);
    EXPECT_TRUE(QString::fromUtf8(serialize_xmp(*kept)).contains(R"(zarvo:Creator="Tesmaro")"));
    EXPECT_FALSE(update_xmp_document(parse_xmp(QByteArray(OWN_SIDECAR)), XmpFields(), {}));
}

TEST(XmpWrite, NoFieldsKeepsTheSidecarsOwnMarks)
{
    QTemporaryDir dir;
    const QString copy = dir.filePath("p.xmp");
    ASSERT_TRUE(QFile::copy(sample_xmp("photoshop_rating_subject_description.xmp"), copy));
    // The digest from this read is the proof that the file has not changed when the update writes
    // it.
    const XmpReadResult before = read_sidecar(copy);
    const XmpWriteResult result
        = update_sidecar(copy, std::nullopt, { { "Anna", 0.5, 0.5, 0.1, 0.1 } }, before.digest);
    // The person's name joins the sidecar's own keywords; the rest is as it was.
    XmpFields expected = before.fields;
    // Absent fields mean "leave the marks alone", unlike an empty XmpFields, which clears them. So
    // the rating, comment and keywords stay, and the face's name is added at the end.
    expected.keywords.append(QStringLiteral("Anna"));
    EXPECT_EQ(result.fields, expected);
    EXPECT_EQ(read_sidecar(copy).fields, expected);
    EXPECT_TRUE(read_all(copy).contains("<mwg-rs:Name>Anna</mwg-rs:Name>"));
}

// A photo never marked here: the names of the people found go into the sidecar's keywords too,
// into the list another program made or a new one.
TEST(XmpWrite, PeopleNamesReachTheKeywordsOfAnUnmarkedPhoto)
{
    // The rating of -1 reads as no rating, and the keyword list sits in the second description.
    // The update has to extend that list where it stands.
    const QByteArray with_subject = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:xmp="http://ns.adobe.com/xap/1.0/"><rdf:Description xmp:Rating="-1"/><rdf:Description><dc:subject><rdf:Bag><rdf:li>Urlaub</rdf:li><rdf:li>Anna</rdf:li></rdf:Bag></dc:subject></rdf:Description></rdf:RDF></x:xmpmeta>)";
    // Anna is already a keyword and must not be doubled. Bob is new and goes to the end.
    const QList<XmpFaceRegion> people { { "Anna", 0.5, 0.5, 0.1, 0.1 }, { "Bob", 0.2, 0.2, 0.1, 0.1 } };
    QString out = QString::fromUtf8(serialize_xmp(*update_xmp_document(parse_xmp(with_subject), std::nullopt, people)));
    EXPECT_TRUE(out.contains("<dc:subject><rdf:Bag><rdf:li>Urlaub</rdf:li><rdf:li>Anna</rdf:li><rdf:li>Bob</rdf:li></rdf:Bag></dc:subject>"))
        << out.toStdString();
    // With no fields given, even a rating the reader would discard is written back as it was.
    EXPECT_TRUE(out.contains(R"(xmp:Rating="-1")")) << out.toStdString();
    // With no document to start from, a new one is built, and the names form its keyword list.
    out = QString::fromUtf8(serialize_xmp(*update_xmp_document(std::nullopt, std::nullopt, people)));
    EXPECT_TRUE(out.contains("<dc:subject><rdf:Bag><rdf:li>Anna</rdf:li><rdf:li>Bob</rdf:li></rdf:Bag></dc:subject>"))
        << out.toStdString();
}

// Some programs write the description as plain text, which the reader does not take in: a
// rating written here leaves it exactly as it was; a comment written here replaces it.
TEST(XmpWrite, PlainDescriptionOfAnotherProgramStaysUntilACommentReplacesIt)
{
    const QByteArray element = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:description>Tulpen am See</dc:description></rdf:Description></rdf:RDF></x:xmpmeta>)";
    const QByteArray attribute = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/" dc:description="Tulpen am See"/></rdf:RDF></x:xmpmeta>)";
    // The same plain text as an element and as an attribute. Both forms must survive a rating and
    // give way to a comment.
    for (const QByteArray& source : { element, attribute }) {
        QTemporaryDir dir;
        const QString path = dir.filePath("IMG_1.xmp");
        test::write_file(path, source);
        const XmpReadResult before = read_sidecar(path);
        EXPECT_EQ(before.fields.comment, QString());
        // The fields hold no comment, which would normally clear the description. The plain text
        // is invisible to the reader, so clearing it would lose text the user was never shown.
        update_sidecar(path, fields_of({ { "rating", 5 } }), {}, before.digest);
        QJsonObject tags = exiftool_tags(path);
        EXPECT_EQ(tags.value("XMP-dc:Description").toString(), QStringLiteral("Tulpen am See")) << source.data();
        EXPECT_EQ(tags.value("XMP-xmp:Rating").toInt(), 5);
        EXPECT_TRUE(read_all(path).contains("Tulpen am See"));

        // The digest is read again because the first update changed the file, and the old one
        // would be refused.
        update_sidecar(path, fields_of({ { "rating", 5 }, { "comment", "Neu" } }), {}, read_sidecar(path).digest);
        EXPECT_FALSE(read_all(path).contains("Tulpen")) << read_all(path).data();
        EXPECT_EQ(read_sidecar(path).fields.comment, QStringLiteral("Neu"));
        tags = exiftool_tags(path);
        EXPECT_EQ(tags.value("XMP-dc:Description").toString(), QStringLiteral("Neu"));
    }
}

// exiftool writes one description per namespace and keeps the program's marker as an element:
// after our next write every property still stands once, so exiftool edits the file again
// without being told to ignore minor errors, and the marker still lets a cleared sidecar go.
TEST(XmpWrite, AfterAnExiftoolEditEveryPropertyStandsOnce)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("IMG_1.xmp");
    const QList<XmpFaceRegion> anna { { "Anna", 0.5, 0.5, 0.1, 0.1 } };
    // Starts from a sidecar the program wrote itself, with the digest left empty because no file
    // exists yet.
    update_sidecar(path, fields_of({ { "rating", 3 }, { "comment", "Ufer" } }), anna, std::nullopt);
    // Returns the exit code with the error text, so a failure can say why. -overwrite_original
    // keeps exiftool from leaving a backup copy next to the file.
    const auto exiftool = [&](const QString& assignment) {
        QProcess process;
        process.start(QStringLiteral("exiftool"), { QStringLiteral("-overwrite_original"), assignment, path });
        process.waitForFinished(30000);
        return std::make_pair(process.exitCode(), QString::fromUtf8(process.readAllStandardError()));
    };
    ASSERT_EQ(exiftool(QStringLiteral("-XMP-xmp:Rating=2")).first, 0);
    ASSERT_TRUE(read_sidecar(path).exists);

    // exiftool has rewritten the file, so the digest must come from a fresh read.
    update_sidecar(path, fields_of({ { "rating", 5 }, { "comment", "Ufer" } }), anna, read_sidecar(path).digest);
    const QString xml = QString::fromUtf8(read_all(path));
    // A count of one also shows the form: as an element the name would appear twice, in its
    // opening and closing tags. The marker is therefore an attribute again.
    EXPECT_EQ(xml.count(QStringLiteral("Creator")), 1) << xml.toStdString();
    EXPECT_EQ(xml.count(QStringLiteral("<mwg-rs:Name>Anna</mwg-rs:Name>")), 1) << xml.toStdString();
    EXPECT_EQ(xml.count(QStringLiteral("Regions")), 2) << xml.toStdString();  // one element: open and close
    const auto [code, errors] = exiftool(QStringLiteral("-XMP-xmp:Rating=4"));
    EXPECT_EQ(code, 0) << errors.toStdString();
    EXPECT_EQ(read_sidecar(path).fields.rating, 4);

    // Written here first: cleared of everything, it goes.
    const XmpReadResult edited = read_sidecar(path);
    // This clears a file exiftool edited last, so it is removed only if the marker was still
    // recognised.
    update_sidecar(path, XmpFields(), {}, edited.digest);
    EXPECT_FALSE(QFileInfo::exists(path)) << read_all(path).data();
}

TEST(XmpWrite, MultilingualDescriptionBecomesOneDefault)
{
    // Two languages without a default, and a keyword list from elsewhere. Both are replaced, since
    // the update sets a comment and a keyword.
    const QByteArray xml = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns:dc="http://purl.org/dc/elements/1.1/"><rdf:Description><dc:description><rdf:Alt><rdf:li xml:lang="de">A</rdf:li><rdf:li xml:lang="fr">B</rdf:li></rdf:Alt></dc:description><dc:subject><rdf:Bag><rdf:li>other</rdf:li></rdf:Bag></dc:subject></rdf:Description></rdf:RDF></x:xmpmeta>)";
    const auto updated = update_xmp_document(parse_xmp(xml), fields_of({ { "comment", "C" }, { "keywords", "k" } }),
        { { "Bob", 0.5, 0.5, 0.2, 0.2 } });
    const QString out = QString::fromUtf8(serialize_xmp(*updated));
    EXPECT_TRUE(out.contains(R"(<dc:description><rdf:Alt><rdf:li xml:lang="x-default">C</rdf:li></rdf:Alt></dc:description>)"))
        << out.toStdString();
    // The given keywords replace the old list, so "other" is gone. The face's name is added after
    // them.
    EXPECT_TRUE(out.contains(R"(<dc:subject><rdf:Bag><rdf:li>k</rdf:li><rdf:li>Bob</rdf:li></rdf:Bag></dc:subject>)"));
    EXPECT_FALSE(out.contains(">A<"));
    EXPECT_FALSE(out.contains("other"));
}

TEST(XmpWrite, FaceRegions)
{
    // " anna " is the same person as "Anna" once trimmed and compared without case. She gets one
    // region, the first, at x = 0.25, so three entries give two names.
    const QList<XmpFaceRegion> two_of_anna { { "Anna", 0.25, 0.5, 0.1, 0.2 }, { " anna ", 0.75, 0.5, 0.1, 0.2 },
        { "Carl", 0.1, 0.1, 0.05, 0.05 } };
    auto document = update_xmp_document(std::nullopt, XmpFields(), two_of_anna);
    ASSERT_TRUE(document);
    QString out = QString::fromUtf8(serialize_xmp(*document));
    EXPECT_EQ(out.count("<mwg-rs:Name>"), 2) << out.toStdString();
    // Numbers are written with six decimals. The Managed attribute marks the item as the program's
    // own, which is how a later update can tell it from a foreign region.
    EXPECT_TRUE(out.contains(R"(<rdf:li rdf:parseType="Resource" zarvo:Managed="true"><mwg-rs:Name>Anna</mwg-rs:Name><mwg-rs:Type>Face</mwg-rs:Type><mwg-rs:Area stArea:x="0.250000" stArea:y="0.500000" stArea:w="0.100000" stArea:h="0.200000" stArea:unit="normalized"/></rdf:li>)"))
        << out.toStdString();

    // A foreign region of Carl stays; the program adds none for him; removing all named faces
    // removes the program's items only.
    const QByteArray with_foreign = serialize_xmp(*document).replace(
        "<rdf:Bag><rdf:li rdf:parseType", "<rdf:Bag><rdf:li><mwg-rs:Name>Carl</mwg-rs:Name></rdf:li><rdf:li rdf:parseType");
    // The document now has an unmarked Carl ahead of the program's own items.
    document = update_xmp_document(parse_xmp(with_foreign), XmpFields(), two_of_anna);
    out = QString::fromUtf8(serialize_xmp(*document));
    // One Carl is left: the foreign item stays, and the program's own gives way to it instead of
    // naming him twice.
    EXPECT_EQ(out.count("<mwg-rs:Name>Carl</mwg-rs:Name>"), 1) << out.toStdString();
    EXPECT_TRUE(out.contains("<rdf:li>Carl</rdf:li>"));  // still a keyword
    // No fields and no faces. The program's marker is in the document, yet it is not dropped,
    // because the foreign region still has to be kept.
    document = update_xmp_document(parse_xmp(serialize_xmp(*document)), XmpFields(), {});
    out = QString::fromUtf8(serialize_xmp(*document));
    EXPECT_FALSE(out.contains("Anna"));
    EXPECT_TRUE(out.contains("<mwg-rs:Name>Carl</mwg-rs:Name>"));

    // Another program's layout is written back unchanged, with the names in dc:subject only.
    const QByteArray mwg = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns:mwg-rs="http://www.metadataworkinggroup.com/schemas/regions/"><rdf:Description><mwg-rs:Regions rdf:parseType="Resource"><mwg-rs:RegionList><rdf:Bag><rdf:li rdf:parseType="Resource"><mwg-rs:Name>Eve</mwg-rs:Name></rdf:li></rdf:Bag></mwg-rs:RegionList></mwg-rs:Regions></rdf:Description></rdf:RDF></x:xmpmeta>)";
    const auto foreign = update_xmp_document(parse_xmp(mwg), XmpFields(), { { "Dora", 0.5, 0.5, 0.1, 0.1 } });
    out = QString::fromUtf8(serialize_xmp(*foreign));
    EXPECT_FALSE(out.contains("<mwg-rs:Name>Dora"));
    EXPECT_TRUE(out.contains("<rdf:li>Dora</rdf:li>"));
    EXPECT_TRUE(out.contains(R"(<mwg-rs:Regions rdf:parseType="Resource"><mwg-rs:RegionList><rdf:Bag><rdf:li rdf:parseType="Resource"><mwg-rs:Name>Eve</mwg-rs:Name></rdf:li></rdf:Bag></mwg-rs:RegionList></mwg-rs:Regions>)"))
        << out.toStdString();
}

TEST(XmpWrite, NamedFaceRegionsFromTheLibrary)
{
    // The unnamed entry matches the test face perfectly but has to be skipped. Of the named ones,
    // Anna comes first and Bob is the closer match.
    const QVariantList library { QVariantMap { { "name", " " }, { "embedding", QVariantList { 1.0, 0.0 } } },
        QVariantMap { { "name", "Anna" }, { "embedding", QVariantList { 1.0, 0.1 } } },
        QVariantMap { { "name", "Bob" }, { "embedding", QVariantList { 1.0, 0.0 } } } };
    const auto face = [](QVariantList embedding, QVariant box) {
        return QVariantMap { { "embedding", embedding }, { "bbox", box } };
    };
    const QVariantMap box { { "x", 0.1 }, { "y", 0.2 }, { "width", 0.2 }, { "height", 0.4 } };
    // Four faces, of which one counts. The second resembles nobody, with a similarity of about 0.1
    // to Anna and 0 to Bob. The third has text in place of a box, and the fourth has a box of zero
    // width.
    const PhotoDetail detail { { "faces",
        QVariantList { face({ 1.0, 0.0 }, box), face({ 0.0, 1.0 }, box), face({ 1.0, 0.0 }, "nope"),
            face({ 1.0, 0.0 }, QVariantMap { { "x", 0.1 }, { "y", 0.2 }, { "width", 0 }, { "height", 0.4 } }) } } };
    const QList<XmpFaceRegion> regions = named_face_regions(detail, library);
    ASSERT_EQ(regions.size(), 1);
    // Anna's similarity is 1 / sqrt(1.01), about 0.995, against Bob's 1. Library order decides, so
    // reordering the library can change the name written.
    EXPECT_EQ(regions[0].name, "Anna");  // the first above the threshold, not the most similar
    // Boxes give a corner and regions a centre: 0.1 + 0.2 / 2 = 0.2 across and 0.2 + 0.4 / 2 = 0.4
    // down.
    EXPECT_DOUBLE_EQ(regions[0].x, 0.2);
    EXPECT_DOUBLE_EQ(regions[0].y, 0.4);
    // A zero vector has no direction, and vectors of different length cannot be compared. Both
    // give -1, the lowest similarity, in place of a division by zero or an error.
    EXPECT_EQ(cosine_similarity(QVariantList { 0.0 }, QVariantList { 1.0 }), -1);
    EXPECT_EQ(cosine_similarity(QVariantList { 1.0 }, QVariantList { 1.0, 2.0 }), -1);
}

// Another program wrote "IMG_1.XMP": that file is read and rewritten, never doubled by "IMG_1.xmp".
TEST(XmpWrite, UpperCaseSuffixIsTheSidecar)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QFile::copy(sample_xmp("lightroom6_ladybug.xmp"), dir.filePath("IMG_1.XMP")));
    // QFile::copy carries the sample's permissions over, and those may be read-only.
    QFile(dir.filePath("IMG_1.XMP")).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    const XmpReadResult before = read_sidecar(dir.filePath("IMG_1.CR3"));
    EXPECT_TRUE(before.exists);
    EXPECT_EQ(before.fields.rating, 1);
    // Reading went through the CR3 and writing goes through the JPG. Both share the stem, so they
    // must arrive at the same upper-case file.
    update_sidecar(dir.filePath("IMG_1.JPG"), fields_of({ { "rating", 5 } }), {}, before.digest);
    EXPECT_EQ(entries(dir.path()), QStringList { "IMG_1.XMP" });
    // Asking for the lower-case name finds the upper-case file as well.
    EXPECT_EQ(read_sidecar(dir.filePath("IMG_1.xmp")).fields.rating, 5);
}

TEST(XmpWrite, FailedWriteLeavesTheOldSidecarAndNoTemporary)
{
    QTemporaryDir dir;
    const QString photo = dir.filePath("a.jpg");
    const XmpWriteResult first = update_sidecar(photo, fields_of({ { "rating", 1 } }), {}, std::nullopt);
    const QByteArray old = read_all(dir.filePath("a.xmp"));
    // The temporary's name is taken by a folder: the write fails before the rename.
    ASSERT_TRUE(QDir(dir.path()).mkdir(".a.xmp.zarvo-tmp"));
    // The digest is correct, so the refusal comes from the write itself and not from the check for
    // changes.
    EXPECT_THROW(update_sidecar(photo, fields_of({ { "rating", 2 } }), {}, first.digest), XmpError);
    // The name has to be free again, because the next part puts a leftover file there.
    ASSERT_TRUE(QDir(dir.path()).rmdir(".a.xmp.zarvo-tmp"));
    EXPECT_EQ(read_all(dir.filePath("a.xmp")), old);
    EXPECT_EQ(entries(dir.path()), QStringList { "a.xmp" });

    // A temporary left by a killed write goes at the next scan.
    test::write_file(dir.filePath(".a.xmp.zarvo-tmp"), "partial");
    // This name contains the temporary's suffix but does not end in it, so the clean-up must leave
    // it alone.
    test::write_file(dir.filePath(".notes.zarvo-tmp.txt"), "other");
    // The 0 lets a temporary written a moment ago count as stale.
    remove_stale_sidecar_temporaries(dir.path(), 0);
    EXPECT_EQ(entries(dir.path()), QStringList({ ".notes.zarvo-tmp.txt", "a.xmp" }));
}

TEST(XmpWrite, RoundTripIsStable)
{
    // The first pass adds the marker and moves the rating into place. The second starts from that
    // output with the same rating and must give identical bytes, so repeated saves neither pile up
    // elements nor change the digest.
    const QByteArray first = serialize_xmp(*update_xmp_document(
        parse_xmp(read_all(sample_xmp("darktable4_nop_mire1.cr2.xmp"))), fields_of({ { "rating", 3 } }), {}));
    const QByteArray second = serialize_xmp(*update_xmp_document(parse_xmp(first), fields_of({ { "rating", 3 } }), {}));
    EXPECT_EQ(first, second);
}
