// Names from the person's pattern: each field, unsafe values, long values, the designed names.

#include "qstring_print.h"
#include "library/name_pattern.h"

#include <QDir>

#include <gtest/gtest.h>

namespace {

// The month has two digits, but day, hour, minute and second have one, so a missing leading zero
// would show. The application is left empty on purpose: cases below use it as a field without a
// value.
NameFields Fields() {
  NameFields fields;
  fields.start = QDateTime(QDate(2026, 12, 5), QTime(9, 3, 7));
  fields.callId = 102;
  fields.conversation = QStringLiteral("Alice +Bruno");
  fields.partner = QStringLiteral("Alice");
  fields.participants = {QStringLiteral("Bruno"), QStringLiteral("Chen")};
  return fields;
}

struct PatternCase {
  const char* name;
  const char* pattern;
  // The name without side and extension, which are added for each file later. A {side} at the end
  // is therefore dropped with the separators before it: "{partner} {id} _{side}" gives "Alice
  // 102".
  const char* expected;
};
void PrintTo(const PatternCase& c, std::ostream* out) { *out << c.name; }

class PatternTest : public testing::TestWithParam<PatternCase> {};

TEST_P(PatternTest, GivesTheName) {
  EXPECT_EQ(NameFromPattern(QString::fromUtf8(GetParam().pattern), Fields()).toStdString(), GetParam().expected);
}

// A {side} in the middle becomes empty and leaves "Alice--102", and an unknown field stays as
// written. Folder parts that are empty or only dots vanish and a leading dot is removed:
// "../../{partner}/./.x/{id}" gives "Alice/x/102". Where no file name is left, the designed one
// steps in, so "{yyyy}/" gives "2026/20261205090307-102".
INSTANTIATE_TEST_SUITE_P(
    Names, PatternTest,
    testing::Values(PatternCase{"Empty", "", "20261205090307-102"},
                    PatternCase{"Designed", "{yyyy}{mm}{dd}{hh}{nn}{ss}-{id}-{side}", "20261205090307-102"},
                    PatternCase{"EveryField", "{yyyy}.{mm}.{dd} {hh}:{nn}:{ss} {id} {conversation} {partner} {participants} [{application}]-{side}",
                                "2026.12.05 09:03:07 102 Alice +Bruno Alice Bruno, Chen []"},
                    PatternCase{"SubFolders", "{yyyy}-{mm}/{partner} {yyyy}{mm}{dd}-{hh}{nn}-{side}", "2026-12/Alice 20261205-0903"},
                    PatternCase{"NoSide", "{partner}", "Alice"},
                    PatternCase{"SideAfterABlank", "{partner} {id} _{side}", "Alice 102"},
                    PatternCase{"SideInTheMiddle", "{partner}-{side}-{id}", "Alice--102"},
                    PatternCase{"NotAField", "{partner} {nope}", "Alice {nope}"},
                    PatternCase{"NoEscapeThroughThePattern", "../../{partner}/./.x/{id}", "Alice/x/102"},
                    PatternCase{"AbsolutePatternStaysInside", "/etc/{partner}", "etc/Alice"},
                    PatternCase{"EmptyFolderPart", "{application}/{partner}", "Alice"},
                    PatternCase{"EmptyName", "{application}", "20261205090307-102"},
                    PatternCase{"FolderOnly", "{yyyy}/", "2026/20261205090307-102"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FieldCase {
  const char* name;
  QString value;
  // What SafeNameField alone makes of the value; the whole name is checked by rules instead, not
  // by a fixed text.
  QString expected;
};
void PrintTo(const FieldCase& c, std::ostream* out) { *out << c.name; }

class UnsafeFieldTest : public testing::TestWithParam<FieldCase> {};

// Through {partner} in a folder part and in the name: the field never makes a folder, a hidden file or
// a way out.
TEST_P(UnsafeFieldTest, IsMadeSafe) {
  NameFields fields = Fields();
  fields.partner = GetParam().value;
  EXPECT_EQ(SafeNameField(GetParam().value), GetParam().expected);
  // An empty field, as from "..", leaves nothing for the folder or for the name. The folder part
  // then has to drop out, which is why the check below allows one slash at most and does not
  // demand one.
  const QString name = NameFromPattern(QStringLiteral("{partner}/{partner}-{side}"), fields);
  for (const QString& part : name.split(u'/')) {
    EXPECT_FALSE(part.isEmpty()) << name.toStdString();
    EXPECT_FALSE(part.startsWith(u'.')) << name.toStdString();
    // Counted in UTF-8 bytes, as file systems do; 255 is the usual limit for one name. The 24
    // bytes left free hold what is added later, such as a counter "-2" and "-transcript.txt" with
    // its 15 bytes.
    EXPECT_LE(part.toUtf8().size(), 255 - 24);
  }
  EXPECT_LE(name.count(u'/'), 1) << name.toStdString();
  EXPECT_FALSE(name.contains(QStringLiteral(".."))) << name.toStdString();
}

// Slashes become dashes, then leading dots go and double dots shrink to one: "../x" turns into
// "..-x" and then "-x", and "a/b/../c" into "a-b-.-c". Control and direction characters become
// blanks, also at the end. Other letters stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Fields, UnsafeFieldTest,
    testing::Values(FieldCase{"ParentFolder", QStringLiteral("../x"), QStringLiteral("-x")},
                    FieldCase{"DotsOnly", QStringLiteral(".."), QString()},
                    FieldCase{"Hidden", QStringLiteral(".hidden"), QStringLiteral("hidden")},
                    FieldCase{"Slashes", QStringLiteral("a/b/../c"), QStringLiteral("a-b-.-c")},
                    FieldCase{"ControlCharacters", QStringLiteral("a\nb\tc\x1b[31md\x7f"), QStringLiteral("a b c [31md ")},
                    FieldCase{"Bidirectional", QStringLiteral("x\u202Egpj.exe"), QStringLiteral("x gpj.exe")},
                    FieldCase{"Unicode", QStringLiteral("Zoë 陈伟"), QStringLiteral("Zoë 陈伟")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NameFieldTest, ALongFieldIsCutAt120BytesBetweenCharacters) {
  // Characters of 1, 2, 3 and 4 bytes in UTF-8. Even the shortest text, 300 times "a", is well
  // over the limit.
  for (const QString& unit : {QStringLiteral("a"), QStringLiteral("é"), QStringLiteral("陈"), QStringLiteral("😀")}) {
    SCOPED_TRACE(unit.toStdString());
    const QString safe = SafeNameField(unit.repeated(300));
    const QByteArray utf8 = safe.toUtf8();
    EXPECT_LE(utf8.size(), names::kMostFieldBytes);
    // A cut between characters can leave at most 3 bytes unused, when a character of 4 bytes no
    // longer fits. Anything shorter has lost more than needed.
    EXPECT_GT(utf8.size(), names::kMostFieldBytes - 4);
    // Half of a surrogate pair has no UTF-8 form and would not come back the same.
    EXPECT_EQ(QString::fromUtf8(utf8), safe);
    // Sizes are in UTF-16 units, of which the emoji takes two: 120 bytes are 30 emoji or 60 units,
    // and 60 / 2 gives the 30 repeats.
    EXPECT_EQ(safe, unit.repeated(safe.size() / unit.size())) << "no character cut in half";
  }
}

// Cutting each field is not enough: three fields of 120 bytes and two blanks make 362, while 231
// are allowed, so the name as a whole has to be shortened too.
TEST(NameFieldTest, AllFieldsAtTheirLongestStillMakeAFileName) {
  NameFields fields = Fields();
  fields.conversation = fields.partner = QString(300, u'x');
  fields.participants = {QString(300, u'y')};
  const QString name = NameFromPattern(QStringLiteral("{conversation} {partner} {participants}-{side}"), fields);
  EXPECT_LE(name.toUtf8().size(), 255 - 24);
  EXPECT_FALSE(name.contains(u'/'));
}

}  // namespace

// The recorder names its files from the pattern: sub-folders made private, the two sides distinct, a
// name that is taken gets a counter for both files and the card, files already there stay as they were.
#include "library_fixture.h"
#include "support/audio_analysis.h"

#include <fstream>
#include <sys/stat.h>
#include <vector>

namespace {

struct RecordedNameCase {
  const char* name;
  const char* pattern;
  const char* expectedBase;  // relative to the data directory, with "<start>" for yyyymmddhhnnss
};
void PrintTo(const RecordedNameCase& c, std::ostream* out) { *out << c.name; }

class RecordedNameTest : public LibraryFixture, public testing::WithParamInterface<RecordedNameCase> {};

TEST_P(RecordedNameTest, FilesAndCardFollowThePattern) {
  // Set before Start(), so the first recording already follows the pattern.
  settings.setValue(settings::namePattern, QString::fromUtf8(GetParam().pattern));
  Start();
  // The partner's name carries path characters on purpose. "../Anna/.x" has to arrive in the file
  // names as "-Anna-.x", without making a folder of its own.
  phonesim->send("call 17 ROUTING ../Anna/.x");  // known by name before it is recorded
  ASSERT_TRUE(pumpUntil([&] { return window->Skype()->ActiveCalls()->Count() == 1; }, kGenerous));
  // The name arrives after the call itself. A recording started earlier would fill {partner}
  // without it.
  ASSERT_TRUE(pumpUntil([&] { return !window->Skype()->ActiveCalls()->Item(1)->PartnerDisplayName().isEmpty(); }, kGenerous));
  // Uses the start reported by the recording, not the test's own clock, so a change of second in
  // between does no harm.
  auto baseAt = [&](const QDateTime& time) {
    return QString::fromStdString(harness.DataDir()) +
           QString::fromUtf8(GetParam().expectedBase).replace(QStringLiteral("<start>"), time.toString(QStringLiteral("yyyyMMddHHmmss")));
  };
  window->StartRecording(window->Skype()->ActiveCalls()->Item(1));
  // No events are pumped in between: recordingStarted has to be emitted before StartRecording
  // returns.
  ASSERT_EQ(started.size(), 1u) << harness.LastLogLine();
  EXPECT_EQ(started[0].micFile, baseAt(started[0].start) + QStringLiteral("-mic.ogg"));
  EXPECT_EQ(started[0].recFile, baseAt(started[0].start) + QStringLiteral("-rec.ogg"));
  EXPECT_EQ(CardPathOf(started[0]), baseAt(started[0].start) + QStringLiteral(".json"));
  window->StopRecording(window->FindCallState(17));
  // Every folder the pattern made between the data directory and the files is private.
  for (QString folder = QFileInfo(started[0].micFile).absolutePath(); folder.size() + 1 > int(harness.DataDir().size());
       folder = QFileInfo(folder).absolutePath()) {
    // The walk goes upwards from the files' folder. DataDir() ends with a slash and absolutePath()
    // does not, hence the + 1 in the condition: the walk stops at the data directory itself, which
    // is not checked. A pattern without sub-folders has no round at all.
    struct stat status {};
    ASSERT_EQ(::stat(folder.toLocal8Bit().constData(), &status), 0) << folder.toStdString();
    EXPECT_EQ(status.st_mode & 0777, 0700u) << folder.toStdString();
  }

  // What the next recording would be called in each of the next seconds is taken already (its mic file; a
  // pattern without the time names every recording alike, and the first one's file takes the name).
  const QDateTime now = QDateTime::currentDateTime();
  std::vector<QString> earlier;
  // The second in which the next recording starts is not known yet, so 20 are covered. Names that
  // exist are passed over, to leave the first recording's file alone; a pattern without the time
  // then adds nothing to the list.
  for (int s = 0; s < 20; ++s)
    if (const QString taken = baseAt(now.addSecs(s)) + QStringLiteral("-mic.ogg"); !QFile::exists(taken)) {
      std::ofstream(taken.toStdString()) << "earlier";
      earlier.push_back(taken);
    }
  window->StartRecording(window->Skype()->ActiveCalls()->Item(1));
  ASSERT_EQ(started.size(), 2u) << harness.LastLogLine();
  // The counter begins at 2. Only the mic file's name was taken, but the rec file and the card
  // must get the same counter, or the call's files would no longer share a base.
  const QString base = baseAt(started[1].start) + QStringLiteral("-2");
  EXPECT_EQ(started[1].micFile, base + QStringLiteral("-mic.ogg"));
  EXPECT_EQ(started[1].recFile, base + QStringLiteral("-rec.ogg"));
  EXPECT_EQ(CardPathOf(started[1]), base + QStringLiteral(".json"));
  window->StopRecording(window->FindCallState(17));
  // The path with the counter is new, so both writes belong to this second recording.
  ASSERT_TRUE(AwaitCardWrites(base + QStringLiteral(".json"), 2));
  EXPECT_TRUE(ReadCard(base + QStringLiteral(".json")));
  // A taken name must lead to another name, never to writing over the file that has it.
  for (const QString& taken : earlier) EXPECT_EQ(ReadFileBytes(taken.toStdString()), "earlier") << taken.toStdString();
}

// The empty pattern stands for the designed name, here with the call's id 17. In the second case
// the blank before {side} is dropped with it, so the base ends in "17".
INSTANTIATE_TEST_SUITE_P(
    Recorded, RecordedNameTest,
    testing::Values(RecordedNameCase{"Designed", "", "<start>-17"},
                    RecordedNameCase{"PartnerInSubFolders", "by partner/{partner}/{yyyy}{mm}{dd}{hh}{nn}{ss} {id} {side}",
                                     "by partner/-Anna-.x/<start> 17"},
                    RecordedNameCase{"NoSide", "{partner} {id}", "-Anna-.x 17"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
