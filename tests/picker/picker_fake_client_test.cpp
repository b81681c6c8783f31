// The picker and the attachment handler against a client that fails on purpose, and with display names
// that the simulated client cannot carry (control characters). The fake journals every query, so a
// test can also see what was asked, in which order.
#include "picker_window.h"

#include "recording/call_state.h"
#include "support/phonesim_process.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QMessageBox>
#include <QScrollBar>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <utility>

namespace {

struct FakeCallData {
  std::int32_t id = 0;
  QString partner;
  QStringList participants;
};

// What the fake client holds, shared by all the objects it hands out.
struct FakeClientState {
  std::vector<FakeCallData> activeCalls;
  std::vector<std::string> journal;
  std::string failingQuery;  // the query that raises an error, at its failingOccurrence-th time
  int failingOccurrence = 1;

  // Runs once, at the next query of that name, before it answers: what a window event arriving while
  // the client is being asked would do.
  std::string interruptedQuery;
  std::function<void()> interruption;

  void Query(const std::string& what) {
    journal.push_back(what);
    if (what == interruptedQuery && interruption) std::exchange(interruption, nullptr)();
    if (what == failingQuery && --failingOccurrence == 0) throw EOleException("the client refused " + what);
  }
  void FailAt(const std::string& query, int occurrence = 1) {
    failingQuery = query;
    failingOccurrence = occurrence;
  }
  int Queried(const std::string& what) const {
    return static_cast<int>(std::count(journal.begin(), journal.end(), what));
  }
};
using FakeState = std::shared_ptr<FakeClientState>;

class FakeParticipant final : public IParticipant {
 public:
  FakeParticipant(FakeState state, QString name) : state_(std::move(state)), name_(std::move(name)) {}
  QString DisplayName() override {
    state_->Query("DisplayName");
    return name_;
  }

 private:
  FakeState state_;
  QString name_;
};

class FakeParticipants final : public IParticipantCollection {
 public:
  FakeParticipants(FakeState state, QStringList names) : state_(std::move(state)), names_(std::move(names)) {}
  int Count() override {
    state_->Query("Participants.Count");
    return static_cast<int>(names_.size());
  }
  IParticipantPtr Item(int index) override {
    state_->Query("Participants.Item(" + std::to_string(index) + ")");
    return std::make_shared<FakeParticipant>(state_, names_.at(index - 1));
  }

 private:
  FakeState state_;
  QStringList names_;
};

class FakeCall final : public ICall {
 public:
  FakeCall(FakeState state, FakeCallData data) : state_(std::move(state)), data_(std::move(data)) {}
  std::int32_t Id() override {
    state_->Query("Id");
    return data_.id;
  }
  TCallStatus Status() override {
    state_->Query("Status");
    return callstatus::InProgress;
  }
  QString PartnerDisplayName() override {
    state_->Query("PartnerDisplayName");
    return data_.partner;
  }
  IParticipantCollectionPtr Participants() override {
    state_->Query("Participants");
    return std::make_shared<FakeParticipants>(state_, data_.participants);
  }
  void SetCaptureMicDevice(TCallIoDeviceType, const QString&) override { state_->Query("SetCaptureMicDevice"); }
  void SetOutputDevice(TCallIoDeviceType, const QString&) override { state_->Query("SetOutputDevice"); }

 private:
  FakeState state_;
  FakeCallData data_;
};

class FakeCalls final : public ICallCollection {
 public:
  explicit FakeCalls(FakeState state) : state_(std::move(state)), calls_(state_->activeCalls) {}
  int Count() override {
    state_->Query("ActiveCalls.Count");
    return static_cast<int>(calls_.size());
  }
  ICallPtr Item(int index) override {
    state_->Query("ActiveCalls.Item(" + std::to_string(index) + ")");
    return std::make_shared<FakeCall>(state_, calls_.at(static_cast<std::size_t>(index - 1)));
  }

 private:
  FakeState state_;
  std::vector<FakeCallData> calls_;
};

class FakeConvert final : public IConvert {
 public:
  explicit FakeConvert(FakeState state) : state_(std::move(state)) {}
  QString AttachmentStatusToText(TAttachmentStatus status) override {
    state_->Query("AttachmentStatusToText");
    static const std::map<TAttachmentStatus, QString> texts = {
        {0, "Success"}, {1, "Pending Authorization"}, {2, "Refused"}, {3, "Not Available"}, {4, "Available"}};
    const auto text = texts.find(status);
    return text == texts.end() ? QStringLiteral("Unknown") : text->second;
  }

 private:
  FakeState state_;
};

class FakeSkype final : public ISkype {
 public:
  explicit FakeSkype(FakeState state) : state_(std::move(state)) {}
  void Attach(int protocol, bool wait) override {
    state_->Query("Attach(" + std::to_string(protocol) + (wait ? ", true)" : ", false)"));
  }
  IConvertPtr Convert() override {
    state_->Query("Convert");
    return std::make_shared<FakeConvert>(state_);
  }
  ICallCollectionPtr ActiveCalls() override {
    state_->Query("ActiveCalls");
    return std::make_shared<FakeCalls>(state_);
  }

 private:
  FakeState state_;
};

class PickerWithFakeClient : public testing::Test {
 protected:
  PickerWithFakeClient()
      : recorder([state = client](QObject*) { return std::make_unique<FakeSkype>(state); }),
        window(*recorder.window) {
    window.trmListUpdate->stop();  // the tests rebuild when they mean to
  }
  ICallPtr CallOf(const FakeCallData& data) { return std::make_shared<FakeCall>(client, data); }

  FakeState client = std::make_shared<FakeClientState>();
  PickerWindow recorder;
  TfmTalvanne& window;
};

TEST_F(PickerWithFakeClient, TheLabelAsksForTheParticipantsFirstAndThePartnerLast) {
  client->journal.clear();
  EXPECT_EQ(window.GetConversationText(CallOf({1, "Anna", {"Ben", "Carl"}})), "Anna + Ben Carl");
  EXPECT_EQ(client->journal, (std::vector<std::string>{"Participants", "Participants.Count",
                                                       "Participants.Item(1)", "DisplayName",
                                                       "Participants.Item(2)", "DisplayName",
                                                       "PartnerDisplayName"}));
}

struct DisplayNameCase {
  const char* what;
  QString partner;
  QStringList participants;
  QString label;    // as the recordings list gets it: unchanged
  QString rowText;  // as the picker shows it, on one line
};
void PrintTo(const DisplayNameCase& c, std::ostream* out) { *out << c.what; }

class PickerRowText : public PickerWithFakeClient, public testing::WithParamInterface<DisplayNameCase> {};

TEST_P(PickerRowText, ShowsTheLabelAsOneLineOfPlainText) {
  const DisplayNameCase& c = GetParam();
  client->activeCalls = {{41, "Anna", {}}, {42, c.partner, c.participants}};
  window.RefreshActiveCalls();
  ASSERT_EQ(window.clbActiveCalls->count(), 2);
  EXPECT_EQ(QString::fromStdString(window.GetConversationText(CallOf(client->activeCalls[1]))), c.label);
  const QListWidgetItem* row = window.clbActiveCalls->item(1);
  EXPECT_EQ(row->text(), c.rowText);
  EXPECT_EQ(row->data(Qt::UserRole).toInt(), 42);

  window.show();
  window.clbActiveCalls->doItemsLayout();
  EXPECT_EQ(window.clbActiveCalls->visualItemRect(row).height(),
            window.clbActiveCalls->visualItemRect(window.clbActiveCalls->item(0)).height())
      << "one line, as high as a plain row";
}

const QString LongName(100000, QLatin1Char('x'));
const QString RightToLeft = QString::fromUtf8("\u05D0\u05E0\u05D4 \u05D1\u05DF");  // Hebrew, no controls

INSTANTIATE_TEST_SUITE_P(
    Names, PickerRowText,
    testing::Values(
        DisplayNameCase{"markup", "<b>Anna</b> &amp;", {"<img src=x>"}, "<b>Anna</b> &amp; + <img src=x>",
                        "<b>Anna</b> &amp; + <img src=x>"},
        DisplayNameCase{"newline and tab", "Anna\nBen", {"C\tD"}, "Anna\nBen + C\tD",
                        QString::fromUtf8("Anna\u240ABen + C\u2409D")},
        DisplayNameCase{"carriage return, DEL and C1", "A\rB\x7F", {QString::fromUtf8("x\u0085y")},
                        QString::fromUtf8("A\rB\x7F + x\u0085y"), QString::fromUtf8("A\u240DB\u2421 + x\uFFFDy")},
        DisplayNameCase{"line and paragraph separators", QString::fromUtf8("A\u2028B\u2029C"), {},
                        QString::fromUtf8("A\u2028B\u2029C"), QString::fromUtf8("A\uFFFDB\uFFFDC")},
        DisplayNameCase{"right to left", RightToLeft, {"Ben"}, RightToLeft + " + Ben", RightToLeft + " + Ben"},
        DisplayNameCase{"direction overrides", QString::fromUtf8("A\u202EB\u2067C"), {QString::fromUtf8("\u202AD")},
                        QString::fromUtf8("A\u202EB\u2067C + \u202AD"),
                        QString::fromUtf8("A\uFFFDB\uFFFDC + \uFFFDD")},
        DisplayNameCase{"100,000 characters", LongName, {""}, LongName + " + ", LongName + " + "}),
    [](const testing::TestParamInfo<DisplayNameCase>& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

TEST_F(PickerWithFakeClient, RowsAreThirteenPixelsHighAsDesigned) {
  client->activeCalls = {{1, "Anna", {}}, {2, "Ben", {"Carl"}}};
  window.RefreshActiveCalls();
  window.show();
  window.clbActiveCalls->doItemsLayout();
  for (int k = 0; k < 2; ++k) EXPECT_EQ(window.clbActiveCalls->visualItemRect(window.clbActiveCalls->item(k)).height(), 13);
}

TEST_F(PickerWithFakeClient, TheRowTheUserIsOnAndTheScrollPositionStayAcrossRebuilds) {
  for (std::int32_t id = 1; id <= 30; ++id) client->activeCalls.push_back({id, "Caller " + QString::number(id), {}});
  window.show();
  window.RefreshActiveCalls();
  QListWidget* list = window.clbActiveCalls;
  list->setCurrentRow(24);
  list->doItemsLayout();
  QScrollBar* scroll = list->verticalScrollBar();
  ASSERT_GT(scroll->maximum(), 0) << "more rows than the list shows";
  scroll->setValue(scroll->maximum());
  const int scrolled = scroll->value();

  window.RefreshActiveCalls();
  EXPECT_EQ(list->currentRow(), 24);
  EXPECT_TRUE(list->currentItem()->isSelected());
  EXPECT_EQ(scroll->value(), scrolled);

  // The call moves up a row: its row stays the current one. Once it has gone, no row is.
  client->activeCalls.erase(client->activeCalls.begin());
  window.RefreshActiveCalls();
  ASSERT_NE(list->currentItem(), nullptr);
  EXPECT_EQ(list->currentItem()->data(Qt::UserRole).toInt(), 25);
  client->activeCalls.erase(client->activeCalls.begin() + 23);
  window.RefreshActiveCalls();
  EXPECT_EQ(list->currentItem(), nullptr);
}

TEST_F(PickerWithFakeClient, AFailingRebuildKeepsTheRowsAppendedSoFar) {
  client->activeCalls = {{1, "Anna", {}}, {2, "Ben", {}}, {3, "Carl", {}}};
  window.RefreshActiveCalls();
  recorder.Tick(1);
  recorder.Tick(2);
  recorder.Tick(3);

  client->FailAt("ActiveCalls.Item(2)");
  EXPECT_THROW(window.RefreshActiveCalls(), EOleException);
  EXPECT_EQ(recorder.Rows(), (std::vector<PickerRow>{{"Anna", 1, true}}));

  // The next rebuild runs (nothing is left marked busy) and knows only the tick it can read.
  window.RefreshActiveCalls();
  EXPECT_EQ(recorder.Rows(), (std::vector<PickerRow>{{"Anna", 1, true}, {"Ben", 2, false}, {"Carl", 3, false}}));
}

TEST_F(PickerWithFakeClient, ARowWhoseLabelFailsIsNotAppended) {
  client->activeCalls = {{1, "Anna", {}}, {2, "Ben", {"Carl"}}};
  client->FailAt("DisplayName");
  EXPECT_THROW(window.RefreshActiveCalls(), EOleException);
  EXPECT_EQ(recorder.Rows(), (std::vector<PickerRow>{{"Anna", 1, false}}));
}

TEST_F(PickerWithFakeClient, NoRebuildStartsInsideARebuild) {
  client->activeCalls = {{1, "Anna", {}}, {2, "Ben", {}}};
  window.RefreshActiveCalls();
  recorder.Tick(1);
  recorder.Tick(2);
  client->interruptedQuery = "ActiveCalls.Item(2)";
  client->interruption = [this] { window.trmListUpdateTimer(); };
  window.RefreshActiveCalls();
  EXPECT_FALSE(client->interruption) << "the tick came";
  EXPECT_EQ(recorder.Rows(), (std::vector<PickerRow>{{"Anna", 1, true}, {"Ben", 2, true}}));
}

TEST_F(PickerWithFakeClient, NoRebuildStartsInsideRecordChecked) {
  client->activeCalls = {{1, "Anna", {}}, {2, "Ben", {}}};
  window.RefreshActiveCalls();
  recorder.Tick(2);
  client->interruptedQuery = "ActiveCalls.Count";
  client->interruption = [this] {
    client->activeCalls[0].partner = "Anna Maria";  // a rebuild now would show it
    window.trmListUpdateTimer();
  };
  window.btnRecordSelectedClick();
  EXPECT_FALSE(client->interruption) << "the tick came";
  EXPECT_EQ(recorder.Rows(), (std::vector<PickerRow>{{"Anna", 1, false}, {"Ben", 2, false}}));
  ASSERT_EQ(window.Calls().Count(), 1);
  EXPECT_EQ(window.Calls()[0]->Call->Id(), 2);
}

TEST_F(PickerWithFakeClient, TheTimerTickRebuildsThePicker) {
  client->activeCalls = {{7, "Anna", {"Ben"}}};
  window.trmListUpdateTimer();
  EXPECT_EQ(recorder.Rows(), (std::vector<PickerRow>{{"Anna + Ben", 7, false}}));
  client->activeCalls.clear();
  window.trmListUpdateTimer();
  EXPECT_TRUE(recorder.Rows().empty());
}

TEST_F(PickerWithFakeClient, AFailingRecordCheckedKeepsWhatItDidBeforeTheError) {
  client->activeCalls = {{1, "Anna", {}}, {2, "Ben", {}}};
  window.RefreshActiveCalls();
  recorder.Tick(1);
  recorder.Tick(2);

  client->FailAt("ActiveCalls.Count", 2);  // the reading for the second ticked row
  EXPECT_THROW(window.btnRecordSelectedClick(), EOleException);
  EXPECT_EQ(window.Calls().Count(), 1);
  EXPECT_EQ(recorder.Rows(), (std::vector<PickerRow>{{"Anna", 1, false}, {"Ben", 2, true}}));
}

TEST_F(PickerWithFakeClient, AFailingStartKeepsTheTickAndWritesNoInProgressLine) {
  client->activeCalls = {{1, "Anna", {}}};
  window.RefreshActiveCalls();
  recorder.Tick(1);
  client->FailAt("SetCaptureMicDevice");
  EXPECT_ANY_THROW(window.btnRecordSelectedClick());
  EXPECT_EQ(recorder.Rows(), (std::vector<PickerRow>{{"Anna", 1, true}}));

  client->FailAt("SetCaptureMicDevice");
  EXPECT_ANY_THROW(window.SkypeCallStatus(window.Skype(), CallOf({3, "Carl", {}}), callstatus::InProgress));
  const auto lines = recorder.Log();
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "Call 3 in progress"), lines.end());
}

struct AttachmentCase {
  TAttachmentStatus status;
  std::string line;
  bool attachRequested;
  bool panelEnabled;
};
void PrintTo(const AttachmentCase& c, std::ostream* out) { *out << "status " << c.status; }

class AttachmentStatusTable : public PickerWithFakeClient, public testing::WithParamInterface<AttachmentCase> {};

TEST_P(AttachmentStatusTable, LogsThenActsThenSetsThePanel) {
  const AttachmentCase& c = GetParam();
  client->activeCalls = {{9, "Anna", {}}};
  for (bool panelBefore : {false, true}) {
    window.pnMain->setEnabled(panelBefore);
    window.clbActiveCalls->clear();
    client->journal.clear();
    const std::size_t lines = recorder.Log().size();

    window.SkypeAttachmentStatus(window.Skype(), c.status);

    EXPECT_EQ(recorder.Log().size(), lines + 1);
    EXPECT_EQ(recorder.Log().back(), c.line);
    EXPECT_EQ(client->Queried("Attach(7, false)"), c.attachRequested ? 1 : 0);
    EXPECT_EQ(recorder.RowIds(), c.status == attachment::Success ? std::vector<std::int32_t>{9}
                                                                  : std::vector<std::int32_t>{});
    EXPECT_EQ(window.pnMain->isEnabled(), c.panelEnabled) << "enabled before: " << panelBefore;
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, AttachmentStatusTable,
                         testing::Values(AttachmentCase{0, "Attatchment status: Success", false, true},
                                         AttachmentCase{1, "Attatchment status: Pending Authorization", false, false},
                                         AttachmentCase{2, "Attatchment status: Refused", false, false},
                                         AttachmentCase{3, "Attatchment status: Not Available", false, false},
                                         AttachmentCase{4, "Attatchment status: Available", true, false},
                                         AttachmentCase{attachment::Unknown, "Attatchment status: Unknown", false,
                                                        false}));

TEST_F(PickerWithFakeClient, WithoutTheStatusTextTheAttachmentEventChangesNothing) {
  for (const char* failing : {"Convert", "AttachmentStatusToText"}) {
    for (bool panelBefore : {false, true}) {
      window.pnMain->setEnabled(panelBefore);
      client->journal.clear();
      const auto lines = recorder.Log();
      client->FailAt(failing);
      EXPECT_THROW(window.SkypeAttachmentStatus(window.Skype(), attachment::Available), EOleException);
      EXPECT_EQ(recorder.Log(), lines);
      EXPECT_EQ(client->Queried("Attach(7, false)"), 0);
      EXPECT_EQ(window.pnMain->isEnabled(), panelBefore) << failing;
    }
  }
}

TEST_F(PickerWithFakeClient, FinishedStopsTheRecordingFoundByIdNotByObject) {
  client->activeCalls = {{1, "Anna", {}}, {2, "Ben", {}}};
  window.RefreshActiveCalls();
  recorder.Tick(1);
  recorder.Tick(2);
  window.btnRecordSelectedClick();
  ASSERT_EQ(window.Calls().Count(), 2);

  window.SkypeCallStatus(window.Skype(), CallOf({2, "Ben", {}}), callstatus::Finished);
  const auto lines = recorder.Log();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Call 2 finished."), lines.end());
  ASSERT_EQ(window.Calls().Count(), 1);
  EXPECT_EQ(window.Calls()[0]->Call->Id(), 1);
}

}  // namespace

namespace {

// A failing step of the attachment handler, and whether the panel is enabled after it.
struct AttachmentFailureCase {
  TAttachmentStatus status;
  const char* failingQuery;
  bool panelEnabled;
};
void PrintTo(const AttachmentFailureCase& c, std::ostream* out) {
  *out << "status " << c.status << ", failing " << c.failingQuery;
}

class AttachmentFailureTable : public PickerWithFakeClient,
                               public testing::WithParamInterface<AttachmentFailureCase> {};

TEST_P(AttachmentFailureTable, ThePanelFollowsTheStatusWhenARequestAfterTheLogLineFails) {
  const AttachmentFailureCase& c = GetParam();
  client->activeCalls = {{9, "Anna", {}}, {10, "Ben", {}}};
  for (bool panelBefore : {false, true}) {
    window.pnMain->setEnabled(panelBefore);
    client->FailAt(c.failingQuery);
    EXPECT_THROW(window.SkypeAttachmentStatus(window.Skype(), c.status), EOleException);
    EXPECT_EQ(window.pnMain->isEnabled(), c.panelEnabled) << "enabled before: " << panelBefore;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, AttachmentFailureTable,
    testing::Values(AttachmentFailureCase{attachment::Success, "ActiveCalls.Count", true},
                    AttachmentFailureCase{attachment::Success, "ActiveCalls.Item(2)", true},  // a call that ended
                    AttachmentFailureCase{attachment::Success, "PartnerDisplayName", true},
                    AttachmentFailureCase{attachment::Available, "Attach(7, false)", false}));

// The message boxes of a window, open ones only.
std::vector<QMessageBox*> OpenReports(TfmTalvanne& window) {
  std::vector<QMessageBox*> open;
  for (QMessageBox* box : window.findChildren<QMessageBox*>())
    if (box->isVisible()) open.push_back(box);
  return open;
}

// A window with the fake client, its timer running and its errors shown in its own message boxes,
// which nobody closes unless the test does.
class ErrorReportWhileTicking : public testing::Test {
 protected:
  ErrorReportWhileTicking()
      : recorder([state = client](QObject*) { return std::make_unique<FakeSkype>(state); },
                 PickerWindow::Reports::InMessageBoxes),
        window(*recorder.window) {
    client->activeCalls = {{1, "Anna", {}}};
    window.show();
  }

  // Rebuilds of the picker (one client query of the count each) during the next `ms` milliseconds.
  int RebuildsDuring(int ms) {
    const int before = client->Queried("ActiveCalls.Count");
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return client->Queried("ActiveCalls.Count") - before;
  }

  FakeState client = std::make_shared<FakeClientState>();
  PickerWindow recorder;
  TfmTalvanne& window;
};

TEST_F(ErrorReportWhileTicking, OneFailingReplyLeavesTheBoxOpenAndTheTicksGoingOn) {
  ASSERT_TRUE(pumpUntil([&] { return recorder.RowIds() == std::vector<std::int32_t>{1}; }, 5000));
  client->FailAt("ActiveCalls.Count");
  ASSERT_TRUE(pumpUntil([&] { return OpenReports(window).size() == 1; }, 5000));
  EXPECT_EQ(OpenReports(window)[0]->text().toStdString(), "the client refused ActiveCalls.Count");

  // A second of ticks with the box open: the refresh goes on at its rate (ten a second; fewer only on a
  // machine this busy), and the picker shows the calls that come and go meanwhile.
  client->activeCalls = {{1, "Anna", {}}, {2, "Ben", {}}};
  const int rebuilds = RebuildsDuring(1000);
  std::printf("[ figure ] picker rebuilds in one second with the error box open: %d\n", rebuilds);
  EXPECT_GE(rebuilds, 5);
  EXPECT_EQ(recorder.RowIds(), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(OpenReports(window).size(), 1u);

  OpenReports(window)[0]->accept();
  EXPECT_GE(RebuildsDuring(300), 1);
  EXPECT_TRUE(OpenReports(window).empty());
}

TEST_F(ErrorReportWhileTicking, ASecondErrorWhileTheBoxIsOpenIsShownWhenItCloses) {
  client->FailAt("ActiveCalls.Count");
  ASSERT_TRUE(pumpUntil([&] { return OpenReports(window).size() == 1; }, 5000));
  client->FailAt("PartnerDisplayName");
  ASSERT_TRUE(pumpUntil([&] { return client->failingOccurrence <= 0; }, 5000));
  RebuildsDuring(300);
  ASSERT_EQ(OpenReports(window).size(), 1u) << "one box at a time";
  EXPECT_EQ(OpenReports(window)[0]->text().toStdString(), "the client refused ActiveCalls.Count");

  OpenReports(window)[0]->accept();
  ASSERT_TRUE(pumpUntil([&] { return OpenReports(window).size() == 1; }, 5000));
  EXPECT_EQ(OpenReports(window)[0]->text().toStdString(), "the client refused PartnerDisplayName");
  EXPECT_EQ(OpenReports(window)[0]->windowTitle().toStdString(), "Talvanne");
  EXPECT_EQ(OpenReports(window)[0]->icon(), QMessageBox::Critical);
  OpenReports(window)[0]->accept();
  RebuildsDuring(300);
  EXPECT_TRUE(OpenReports(window).empty());
}

TEST_F(ErrorReportWhileTicking, AFloodOfErrorsWhileTheBoxIsOpenWaitsInABoundedQueue) {
  window.Guard([] { throw std::runtime_error("error 0"); });
  ASSERT_TRUE(pumpUntil([&] { return OpenReports(window).size() == 1; }, 5000));
  for (int k = 1; k <= 300; ++k) window.Guard([k] { throw std::runtime_error("error " + std::to_string(k)); });
  int shown = 0;
  std::string last;
  while (pumpUntil([&] { return OpenReports(window).size() == 1; }, 1000)) {
    ASSERT_EQ(OpenReports(window).size(), 1u);
    last = OpenReports(window)[0]->text().toStdString();
    OpenReports(window)[0]->accept();
    ++shown;
  }
  EXPECT_EQ(shown, 101) << "the one open, and a hundred waiting; the rest only go to standard error";
  EXPECT_EQ(last, "error 100");
  EXPECT_GE(RebuildsDuring(300), 1);
}

TEST_F(ErrorReportWhileTicking, TheWindowClosesWithABoxOpenAndErrorsWaiting) {
  for (int k = 0; k < 3; ++k) window.Guard([k] { throw std::runtime_error("error " + std::to_string(k)); });
  ASSERT_TRUE(pumpUntil([&] { return OpenReports(window).size() == 1; }, 5000));
  recorder.window.reset();
  RunEventLoopFor(200);  // what was queued for the window goes nowhere
}

}  // namespace
