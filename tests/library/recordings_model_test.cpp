// The recordings window's model under QAbstractItemModelTester, through the proxy that sorts and
// searches it: readings that add, change and drop calls, in batches, and the rows they leave.
#include "library/recordings_model.h"

#include <QAbstractItemModelTester>
#include <QSortFilterProxyModel>

#include <gtest/gtest.h>

namespace {

CallEntry Call(const QString& name, int day, const QString& conversation = QString()) {
  CallEntry entry;
  entry.folder = "/calls";
  entry.name = name;
  entry.key = "/calls/" + name;
  entry.cardPath = entry.key + ".json";
  entry.hasCard = !conversation.isEmpty();
  entry.conversation = conversation;
  entry.start = QDateTime(QDate(2026, 12, day), QTime(12, 0));
  entry.micFile = entry.key + "-mic.ogg";
  return entry;
}

class Model : public testing::Test {
 protected:
  Model() {
    proxy.setSourceModel(&model);
    proxy.setSortRole(RecordingsModel::kStartRole);
    proxy.setFilterRole(RecordingsModel::kSearchTextRole);
    proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
    proxy.sort(RecordingsModel::kDateColumn, Qt::DescendingOrder);
  }
  QStringList Shown() const {
    QStringList names;
    for (int row = 0; row < proxy.rowCount(); ++row)
      names.append(proxy.index(row, RecordingsModel::kConversationColumn).data().toString());
    return names;
  }
  void ExpectIndexed() const {
    for (int row = 0; row < model.rowCount(); ++row) EXPECT_EQ(model.rowOf(model.entryAt(row)->key), row);
  }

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
  model.addBatch({Call("f", 6, "Finn"), Call("a", 3, "Anna")}, 2);
  model.addBatch({Call("b", 5, "Bea"), Call("c", 1, "Carl")}, 2);
  EXPECT_EQ(changes, 1) << "only the call that changed";
  model.finishReading(2);
  EXPECT_EQ(Shown(), (QStringList{"Finn", "Bea", "Anna", "Carl"}));
  EXPECT_TRUE(anna.isValid()) << "a row found again is the same row";
  EXPECT_EQ(anna.data(RecordingsModel::kKeyRole).toString(), "/calls/a");
  ExpectIndexed();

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
  EXPECT_TRUE(proxy.index(1, 0).data(RecordingsModel::kStarredRole).toBool());
  EXPECT_FALSE(proxy.index(0, 0).data(RecordingsModel::kStarredRole).toBool());

  model.setWholeCallProgress("/calls/b.json", 0.4);
  EXPECT_DOUBLE_EQ(proxy.index(0, RecordingsModel::kConversationColumn).data(RecordingsModel::kWholeCallProgressRole).toDouble(), 0.4);
  model.setWholeCallProgress("/calls/b.json", 1.0);
  EXPECT_FALSE(proxy.index(0, 0).data(RecordingsModel::kWholeCallProgressRole).isValid());
  model.setWholeCallProgress("/elsewhere/z.json", 0.5);  // a call not listed: nothing happens

  model.removeEntry("/calls/b");
  EXPECT_EQ(Shown(), QStringList{"Anna"});
  ExpectIndexed();
}

}  // namespace
