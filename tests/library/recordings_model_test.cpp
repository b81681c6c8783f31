// The recordings window's model under QAbstractItemModelTester, through the proxy that sorts and
// searches it: readings that add, change and drop calls, in batches, and the rows they leave.
#include "library/recordings_model.h"

#include <QAbstractItemModelTester>
#include <QSortFilterProxyModel>

#include <gtest/gtest.h>

namespace {

// Builds an entry in memory; nothing is read from disk. Leaving out the conversation gives a call
// without a card, yet cardPath is filled in all the same. The key is the folder and name without
// an extension, so Call("a", 3) has the key "/calls/a" and the card path "/calls/a.json".
CallEntry Call(const QString& name, int day, const QString& conversation = QString()) {
  CallEntry entry;
  entry.folder = "/calls";
  entry.name = name;
  entry.key = "/calls/" + name;
  entry.cardPath = entry.key + ".json";
  entry.hasCard = !conversation.isEmpty();
  entry.conversation = conversation;
  // Calls differ only in their day, so a test's expected order can be read off the second
  // argument.
  entry.start = QDateTime(QDate(2026, 12, day), QTime(12, 0));
  entry.micFile = entry.key + "-mic.ogg";
  return entry;
}

// Tests feed the source model and mostly read through the proxy, whose row numbers differ from the
// model's. Both testers are members, so they already watch when the constructor's body connects
// and sorts the proxy.
class Model : public testing::Test {
 protected:
  Model() {
    proxy.setSourceModel(&model);
    // Sorting and searching use roles of their own, not the displayed text. The filter column
    // stays at Qt's default of 0, so the search text has to be offered in column 0.
    proxy.setSortRole(RecordingsModel::kStartRole);
    proxy.setFilterRole(RecordingsModel::kSearchTextRole);
    proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
    // One call is enough: the proxy sorts dynamically by default and places rows of later batches
    // itself.
    proxy.sort(RecordingsModel::kDateColumn, Qt::DescendingOrder);
  }
  QStringList Shown() const {
    QStringList names;
    for (int row = 0; row < proxy.rowCount(); ++row)
      names.append(proxy.index(row, RecordingsModel::kConversationColumn).data().toString());
    return names;
  }
  // Checks that rowOf is the inverse of entryAt on the source model. Removing a row shifts those
  // below it, so a stale key lookup would show here.
  void ExpectIndexed() const {
    for (int row = 0; row < model.rowCount(); ++row) EXPECT_EQ(model.rowOf(model.entryAt(row)->key), row);
  }

  // The order of these members matters: the testers are destroyed first, then the proxy, then the
  // model they all refer to.
  RecordingsModel model;
  QSortFilterProxyModel proxy;
  QAbstractItemModelTester modelTester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
  QAbstractItemModelTester proxyTester{&proxy, QAbstractItemModelTester::FailureReportingMode::Fatal};
};

TEST_F(Model, ReadingsAddChangeAndDropCallsNewestFirst) {
  model.addBatch({Call("a", 3, "Anna"), Call("b", 5)}, 1);
  model.addBatch({Call("c", 1, "Carl"), Call("d", 4, "Dora"), Call("e", 2)}, 1);
  model.finishReading(1);
  EXPECT_EQ(Shown(), (QStringList{"b", "Dora", "Anna", "e", "Carl"}));

  // The next reading: "b" got a card, "d" and "e" are gone, "f" is new.
  QPersistentModelIndex anna = proxy.index(2, 0);
  int changes = 0;
  QObject::connect(&model, &QAbstractItemModel::dataChanged, [&] { ++changes; });
  // The 2 marks the batch as part of the second reading. "f" is inserted, which is no dataChanged,
  // and "a" comes back equal, so only "b" with its new conversation may raise the count.
  model.addBatch({Call("f", 6, "Finn"), Call("a", 3, "Anna")}, 2);
  model.addBatch({Call("b", 5, "Bea"), Call("c", 1, "Carl")}, 2);
  EXPECT_EQ(changes, 1) << "only the call that changed";
  model.finishReading(2);
  EXPECT_EQ(Shown(), (QStringList{"Finn", "Bea", "Anna", "Carl"}));
  EXPECT_TRUE(anna.isValid()) << "a row found again is the same row";
  EXPECT_EQ(anna.data(RecordingsModel::kKeyRole).toString(), "/calls/a");
  ExpectIndexed();

  // No batch carried the number 3, so every row is left over from an earlier reading and is
  // dropped.
  model.finishReading(3);  // a reading that found nothing: the folder went
  EXPECT_EQ(model.rowCount(), 0);
}

TEST_F(Model, SearchMatchesConversationDateAndFileNames) {
  CallEntry withApp = Call("20261203120000-9", 3, "Anna +Bruno");
  withApp.application = "Chromium";
  model.addBatch({withApp, Call("20261205120000-2", 5), Call("x", 4, "Dora")}, 1);
  struct Case {
    const char* text;
    QStringList shown;
  };
  // Each text reaches a different part of the search text: "CHROM" the application in another
  // case, "x-mic.ogg" the file name. "2026-12-05" can match only through the date, as the name
  // "20261205120000-2" has no such hyphens.
  const Case cases[] = {{"", {"20261205120000-2", "Dora", "Anna +Bruno"}},
                        {"bruno", {"Anna +Bruno"}},
                        {"CHROM", {"Anna +Bruno"}},
                        {"2026-12-05", {"20261205120000-2"}},
                        {"x-mic.ogg", {"Dora"}},
                        {"nobody", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    proxy.setFilterFixedString(c.text);
    EXPECT_EQ(Shown(), c.shown);
  }
}

TEST_F(Model, StarAndWholeCallProgressChangeTheirRowInPlace) {
  model.addBatch({Call("a", 3, "Anna"), Call("b", 4, "Bea")}, 1);
  CallEntry starred = *model.entryAt(0);
  starred.starred = true;
  model.updateEntry(starred);
  // Anna is source row 0 but proxy row 1, because Bea's call is a day newer.
  EXPECT_TRUE(proxy.index(1, 0).data(RecordingsModel::kStarredRole).toBool());
  EXPECT_FALSE(proxy.index(0, 0).data(RecordingsModel::kStarredRole).toBool());

  model.setWholeCallProgress("/calls/b.json", 0.4);
  EXPECT_DOUBLE_EQ(proxy.index(0, RecordingsModel::kConversationColumn).data(RecordingsModel::kWholeCallProgressRole).toDouble(), 0.4);
  // Progress is addressed by card path, not by key. At 1.0 the role returns no value at all,
  // rather than 1.0.
  model.setWholeCallProgress("/calls/b.json", 1.0);
  EXPECT_FALSE(proxy.index(0, 0).data(RecordingsModel::kWholeCallProgressRole).isValid());
  model.setWholeCallProgress("/elsewhere/z.json", 0.5);  // a call not listed: nothing happens

  model.removeEntry("/calls/b");
  EXPECT_EQ(Shown(), QStringList{"Anna"});
  ExpectIndexed();
}

// What the transcripts tell of a call shows in its row alone; a failure stays over a reading that finds
// no transcript, and what was told ends once a reading finds the call's transcript files.
TEST_F(Model, ATranscriptsStateChangesItsRowAloneUntilAReadingFindsTheTranscript) {
  using State = RecordingsModel::TranscriptState;
  model.addBatch({Call("a", 3, "Anna"), Call("b", 4, "Bea"), Call("c", 5, "Carl")}, 1);
  model.finishReading(1);
  QList<std::pair<int, int>> changedRows;
  QObject::connect(&model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& from, const QModelIndex& to) {
    changedRows.append({from.row(), to.row()});
  });
  // Looks the row up by key at each call, since readings may move it. An invalid value means the
  // row has nothing to say.
  const auto status = [&](const QString& name) {
    return model.index(model.rowOf("/calls/" + name), RecordingsModel::kConversationColumn).data(RecordingsModel::kTranscriptStatusRole);
  };
  struct Step {
    State state;
    const char* why;
    const char* shown;
  };
  const Step steps[] = {{State::Waiting, "", "Waiting to transcribe"},
                        {State::Running, "", "Transcribing\u2026"},
                        {State::Failed, "b-mic.ogg cannot be decoded", "Transcript failed: b-mic.ogg cannot be decoded"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.shown);
    changedRows.clear();
    model.setTranscriptState("/calls//b.json", step.state, step.why);  // however the path is written
    // Exactly one signal is expected, with its first and last row both b's, so no neighbour is
    // repainted.
    EXPECT_EQ(changedRows, (QList<std::pair<int, int>>{{model.rowOf("/calls/b"), model.rowOf("/calls/b")}}));
    EXPECT_EQ(status("b").toString(), QString::fromUtf8(step.shown));
    EXPECT_EQ(model.index(model.rowOf("/calls/b"), 0).data(RecordingsModel::kTranscriptStateRole).value<State>(), step.state);
  }
  EXPECT_TRUE(model.index(model.rowOf("/calls/b"), 0).data(Qt::ToolTipRole).toString().endsWith("cannot be decoded"));
  EXPECT_FALSE(status("a").isValid());

  // A reading that finds no transcript keeps the failure; "c" is made meanwhile.
  model.setTranscriptState("/calls/c.json", State::Done);
  EXPECT_FALSE(status("c").isValid()) << "a transcript made is shown by its reading, not by a word";
  model.addBatch({Call("a", 3, "Anna"), Call("b", 4, "Bea"), Call("c", 5, "Carl")}, 2);
  model.finishReading(2);
  EXPECT_TRUE(status("b").toString().startsWith("Transcript failed"));
  // Done has no status text but is still held as a state, because the entry from reading 2 lists
  // no transcript files.
  EXPECT_TRUE(model.index(model.rowOf("/calls/c"), 0).data(RecordingsModel::kTranscriptStateRole).isValid());
  // Asked again, then made: the reading that finds its files ends what was told, in place.
  model.setTranscriptState("/calls/b.json", State::Waiting);
  CallEntry transcribed = Call("b", 4, "Bea");
  transcribed.transcriptFiles = {"/calls/b-transcript.txt"};
  CallEntry cTranscribed = Call("c", 5, "Carl");
  cTranscribed.transcriptFiles = {"/calls/c-transcript.txt"};
  model.addBatch({Call("a", 3, "Anna"), transcribed, cTranscribed}, 3);
  model.finishReading(3);
  EXPECT_FALSE(status("b").isValid());
  EXPECT_FALSE(model.index(model.rowOf("/calls/c"), 0).data(RecordingsModel::kTranscriptStateRole).isValid());
  // A call gone takes what was told of it along.
  model.setTranscriptState("/calls/a.json", State::Failed, "no transcriber");
  // Only "b" is in reading 4, so finishing it drops "a" together with its failure.
  model.addBatch({transcribed}, 4);
  model.finishReading(4);
  // "a" returns under the same key as a new row. The check comes before finishReading, as a
  // batch's rows are there at once.
  model.addBatch({Call("a", 3, "Anna"), transcribed}, 5);
  EXPECT_FALSE(status("a").isValid());
  ExpectIndexed();
}

}  // namespace
